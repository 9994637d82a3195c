#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::base {

// A stable sort that stays in bounds for any comparison, also one that is no
// strict weak order (address comparisons that order IPv4 addresses by their
// bytes and everything else by text are not transitive: 10.0.0.9 <
// 10.0.0.10 < 10.0.0.1x < 10.0.0.9), where std::stable_sort's behaviour is
// undefined. `less(a, b)` says that a goes before b; equal items keep their
// order. Bottom-up merge sort over indices, so that items move once.
template <typename T, typename Less>
void StableSortAnyOrder(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  std::vector<size_t> idx(n), tmp(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(items[idx[j]], items[idx[i]]) ? idx[j++] : idx[i++];
      while (i < mid) tmp[k++] = idx[i++];
      while (j < hi) tmp[k++] = idx[j++];
    }
    idx.swap(tmp);
  }
  std::vector<T> sorted;
  sorted.reserve(n);
  for (size_t i : idx) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace corvane::base

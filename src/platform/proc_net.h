#pragma once

// Reading the kernel's /proc/net tables (arp, route): internal to platform,
// shared by neigh.cpp and route.cpp.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"

namespace corvane::platform::detail {

// The rows of a table's text, in order: each line of at least minFields
// fields (runs of ASCII white space between them) for which
// parse(fields, row) fills a Row and returns true. Lines it refuses (the
// header, garbage) and shorter lines are passed over; the last line needs no
// newline.
template <typename Row, typename Parse>
std::vector<Row> ParseRows(std::string_view text, size_t minFields, Parse parse) {
  std::vector<Row> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = base::FieldsASCII(line);
    if (f.size() < minFields) continue;
    Row row;
    if (parse(f, row)) out.push_back(std::move(row));
  }
  return out;
}

// A whole field of digits of `base` (no sign, no prefix) that fits 32 bits.
inline bool ParseUint32(std::string_view s, int base, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace corvane::platform::detail

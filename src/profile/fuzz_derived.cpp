// libFuzzer target: EvalDerived on arbitrary text (the server writes these
// expressions) must never crash, overflow or recurse without bound, and
// must agree with itself under parentheses and negation (built by
// scripts/fuzz.sh).

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <algorithm>

#include "profile/detail.h"
#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::profile::CounterTable;
  using corvane::profile::EvalDerived;
  static const CounterTable values = {{"TOTAL", 1000}, {"MONO", 400}, {"MAX", INT64_MAX}, {"MIN", INT64_MIN},
                                      {"Z", 0},        {"N", -1},     {"_a1", 7}};
  std::string expr(reinterpret_cast<const char*>(data), size);
  auto v = EvalDerived(expr, values);
  if (EvalDerived(expr, values) != v) std::abort();  // deterministic
  if (!v) return 0;
  // Wrapping adds two levels of nesting; keep clear of the depth limit.
  size_t nesting = std::count(expr.begin(), expr.end(), '(') + std::count(expr.begin(), expr.end(), '-');
  if (nesting + 3 >= corvane::profile::detail::Parser::kMaxDepth) return 0;
  // A valid expression stays valid, with the same value, in parentheses,
  // and its negation fails only where int64 has no negative of the value.
  if (EvalDerived("(" + expr + ")", values) != v) std::abort();
  auto neg = EvalDerived("-(" + expr + ")", values);
  if (*v == INT64_MIN ? neg.has_value() : neg != -*v) std::abort();
  return 0;
}

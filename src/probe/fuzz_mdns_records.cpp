// libFuzzer target: collectMDNSRecords on arbitrary datagrams must never
// read outside them, and what it keeps must follow its rules (built by
// scripts/fuzz.sh). The input is cut into two datagrams at its first byte,
// so that records of one reply meet what an earlier one left.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/text.h"
#include "probe/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::probe::detail;
  // Exact-size copies, so that a read one byte past either end is caught.
  size_t cut = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
  auto first = std::make_unique<char[]>(cut);
  auto second = std::make_unique<char[]>(size - cut);
  std::copy(data, data + cut, first.get());
  std::copy(data + cut, data + size, second.get());

  MDNSRecords r;
  collectMDNSRecords(std::string_view(first.get(), cut), r);
  collectMDNSRecords(std::string_view(second.get(), size - cut), r);
  for (const auto& [key, value] : r.TXT) {
    if (key.empty() || key != corvane::base::ToLowerASCII(key)) std::abort();
    if (corvane::base::TrimSpace(key) != key || corvane::base::TrimSpace(value) != value) std::abort();
  }
  if (!r.Instance.empty() && corvane::base::TrimSpace(r.Instance) != r.Instance) std::abort();
  auto id = identityFromMDNS(r);
  if (!id.Source.empty() || id.Markers) std::abort();
  return 0;
}

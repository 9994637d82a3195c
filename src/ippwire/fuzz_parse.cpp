// libFuzzer target: ParseResponse on arbitrary bytes must never read outside
// its input and must keep its few promises (built by scripts/fuzz.sh).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ippwire/ippwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::ippwire;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  std::string_view in(buf.get(), size);

  auto r = ParseResponse(in);
  if (size < 8) {
    if (r || !corvane::base::Is(r.error(), ErrShortResponse)) std::abort();
    return 0;
  }
  if (!r) std::abort();
  for (const auto& [tag, group] : r->Groups) {
    if (tag >= 0x10 || tag == kEndOfAttributesTag) std::abort();
    for (const auto& [name, values] : group) {
      if (name.empty() || values.empty()) std::abort();
      // Every name and value came out of the input, so none is longer.
      if (name.size() > size) std::abort();
      for (const auto& v : values) {
        if (v.size() > size) std::abort();
      }
    }
  }
  return 0;
}

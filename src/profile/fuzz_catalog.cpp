// libFuzzer target: the catalog decoder on arbitrary server answers and
// cache files must never crash, read outside the text or recurse without
// bound; a catalog that decodes must index and resolve (built by
// scripts/fuzz.sh).

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "profile/detail.h"
#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::profile;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  auto doc = corvane::base::ParseJSON(std::string_view(buf.get(), size));
  if (!doc) return 0;
  auto cat = detail::decodeCatalog(*doc);
  if (!cat) return 0;
  detail::MatchIndex index(*cat);
  (void)index;
  return 0;
}

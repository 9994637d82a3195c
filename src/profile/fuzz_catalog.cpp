// libFuzzer target: the catalog decoder on arbitrary server answers and
// cache files must never crash, read outside the text or recurse without
// bound; a catalog that decodes must index and resolve (built by
// scripts/fuzz.sh).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "profile/detail.h"
#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::profile;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  const std::string_view text(buf.get(), size);
  // The streamed decoder the store uses, on answers and cache files.
  std::string etag;
  (void)detail::parseCatalog(text, size_t{64} << 20);
  (void)detail::parseCacheFile(text, etag, size_t{64} << 20);
  auto doc = corvane::base::ParseJSON(text);
  if (!doc) return 0;
  auto cat = detail::decodeCatalog(*doc);
  if (!cat) return 0;
  detail::MatchIndex index(*cat);
  (void)index;
  return 0;
}

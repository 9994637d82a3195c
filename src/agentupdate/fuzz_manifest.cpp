// libFuzzer target: the manifest decoder on arbitrary bytes never crashes,
// and a document it accepts decodes the same way twice (built by
// scripts/fuzz.sh).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "agentupdate/agentupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::agentupdate;
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  std::string_view in(buf.get(), size);

  Manifest a;
  auto err = decodeManifest(in, a);
  Manifest b = a;
  auto again = decodeManifest(in, b);
  if (static_cast<bool>(err) != static_cast<bool>(again)) std::abort();
  if (a.Version != b.Version || !(a.Service == b.Service) || !(a.Tray == b.Tray) || a.Update != b.Update) std::abort();
  for (const auto* s : {&a.Version, &a.Service.SHA256, &a.Service.URL, &a.Tray.Filename}) {
    if (s->size() > size) std::abort();
  }
  (void)componentNeedsReplace(&a.Service, "/nonexistent/corvane-fuzz");
  (void)artifactFileName(a.Service.Filename);
  return 0;
}

// libFuzzer target: config.json's loader on arbitrary file contents must
// never crash or recurse without bound, and a configuration it accepts
// must save and load again (built by scripts/fuzz.sh).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

// A private folder for the files of this run.
const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/corvane-fuzz-config-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder() + "/config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cfg = corvane::config::Load(path);
  if (!cfg) return 0;
  const std::string again = folder() + "/again.json";
  if (corvane::config::Save(again, *cfg)) std::abort();
  if (!corvane::config::Load(again)) std::abort();
  return 0;
}

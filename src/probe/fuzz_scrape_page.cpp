// libFuzzer target: scrapePage on arbitrary page text must never read
// outside it and must return only what it promises (built by
// scripts/fuzz.sh).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "probe/detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::probe::detail;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());

  auto id = scrapePage(std::string_view(buf.get(), size), "/p");
  if (!id) return 0;
  if (id->Source != "ews:/p" || !worthKeeping(*id) || id->Markers || !id->State.empty()) std::abort();
  if (!id->Serial.empty() && !isPlausibleSerial(id->Serial)) std::abort();
  // Scraping is a function of the page alone.
  if (scrapePage(std::string_view(buf.get(), size), "/p") != id) std::abort();
  return 0;
}

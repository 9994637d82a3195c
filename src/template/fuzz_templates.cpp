// libFuzzer target: the template decoders on arbitrary server answers must
// never crash, read outside the text or recurse without bound (built by
// scripts/fuzz.sh).

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::tmpl;
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  auto doc = corvane::base::ParseJSON(std::string_view(buf.get(), size));
  if (!doc) return 0;
  (void)ParseTemplates(*doc);
  (void)ParseTemplate(*doc);
  return 0;
}

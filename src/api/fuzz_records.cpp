// libFuzzer target: every record decoder of the local API on arbitrary
// request bodies (and the tray's view of the replies) must never crash,
// read outside the body or recurse without bound, and what decodes must
// encode again and decode to a record once more (built by scripts/fuzz.sh).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "api/records.h"
#include "base/json.h"

namespace {

template <typename T>
void check(std::string_view body) {
  auto v = corvane::api::Decode<T>(body);
  if (!v) return;
  if constexpr (requires { corvane::api::ToJSON(*v); }) {
    const std::string again = corvane::base::DumpJSON(corvane::api::ToJSON(*v));
    if (!corvane::api::Decode<T>(again)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::api;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  const std::string_view body(buf.get(), size);
  check<AddPrinterRequest>(body);
  check<NicknameRequest>(body);
  check<IgnoreRequest>(body);
  check<LocalActionRequest>(body);
  check<SupportRequestBody>(body);
  check<Status>(body);
  check<std::vector<Printer>>(body);
  check<ScanStatus>(body);
  check<MachineInfo>(body);
  check<UpdateInfo>(body);
  check<std::vector<LogEntry>>(body);
  check<FleetInfo>(body);
  check<AddPrinterResult>(body);
  check<SupportResult>(body);
  return 0;
}

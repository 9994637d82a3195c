// libFuzzer target: every reply the tray's API client decodes, from
// arbitrary bytes, must decode or fail cleanly, never crash or read outside
// the input (built by scripts/fuzz.sh).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "api/client.h"
#include "base/text.h"

namespace {

template <typename T>
void get(std::string_view body) {
  auto r = corvane::api::Decode<T>(body);
  (void)r.ok();
}

template <typename T>
void posted(std::string_view body) {
  auto r = corvane::api::detail::DecodePostReply<T>(body);
  (void)r.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::api;
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  std::string_view body(buf.get(), size);

  get<Status>(body);
  get<std::vector<Printer>>(body);
  get<MachineInfo>(body);
  get<UpdateInfo>(body);
  get<std::vector<LogEntry>>(body);
  get<ScanStatus>(body);
  get<FleetInfo>(body);
  posted<Ack>(body);
  posted<AddPrinterResult>(body);
  posted<SupportResult>(body);
  auto f = detail::DecodeFailureBody(body);
  // A blank reply to a JSON POST is the empty record, never an error.
  auto ack = detail::DecodePostReply<Ack>(body);
  if (!ack && corvane::base::TrimSpace(body).empty()) std::abort();
  (void)f.ok();
  return 0;
}

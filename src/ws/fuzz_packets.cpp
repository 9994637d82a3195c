// libFuzzer target: the reader rules, acknowledgement bodies, raw JSON
// arrays and the namespace answer on arbitrary frames must never read
// outside them, and what they return must hold together (built by
// scripts/fuzz.sh).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ws/internal.h"

namespace {

using namespace corvane::ws::detail;

constexpr std::string_view kNS = "/pm-agents";

void check(bool ok) {
  if (!ok) std::abort();
}

bool isJSON(std::string_view s) { return nlohmann::json::accept(s); }

// The elements of a decoded array, written back into one, decode to the
// same bytes: the element boundaries were found where the JSON has them.
void checkElements(const std::vector<std::string>& elems) {
  std::string joined = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    check(!elems[i].empty() && isJSON(elems[i]));
    if (i) joined += ',';
    joined += elems[i];
  }
  joined += ']';
  auto again = decodeRawArray(joined);
  check(again.ok() && *again == elems);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  std::copy(data, data + size, buf.get());
  const std::string_view frame(buf.get(), size);

  auto in = parseFrame(frame, kNS);
  switch (in.kind) {
    case Inbound::Kind::Ignore:
      break;
    case Inbound::Kind::Ping:
      check(frame == "2");
      break;
    case Inbound::Kind::Event: {
      check(frame.substr(0, 2) == "42");
      check(in.data.empty() || isJSON(in.data));
      // What was read goes back out as the same event.
      const std::string pkt = "42/pm-agents," + buildArray(in.name, in.data.empty() ? "null" : in.data);
      auto again = parseFrame(pkt, kNS);
      check(again.kind == Inbound::Kind::Event && again.name == in.name);
      check(again.data == (in.data.empty() ? "null" : in.data));
      break;
    }
    case Inbound::Kind::Ack:
      check(frame.substr(0, 2) == "43");
      check(in.data.empty() || isJSON(in.data));
      check(frame.find(std::to_string(in.id)) != std::string_view::npos);
      break;
    case Inbound::Kind::MalformedEvent:
    case Inbound::Kind::MalformedAck:
      check(frame.size() >= in.body.size() && frame.substr(frame.size() - in.body.size()) == in.body);
      break;
  }

  if (auto elems = decodeRawArray(frame)) checkElements(*elems);
  if (auto ack = parseAck(frame)) checkElements(ack->values);
  if (readNamespaceAnswer(frame, kNS) == NamespaceAnswer::Confirmed) check(frame.substr(0, 13) == "40/pm-agents,");
  return 0;
}

#pragma once

// Helpers of the probe tests: identities and markers print as their JSON
// in failures, and scripted printers answer from HTTP fixtures with
// hand-built IPP messages.

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "probe/probe.h"
#include "testing/http/httpfixture.h"

namespace corvane::probe {

inline void PrintTo(const Identity& id, std::ostream* os) {
  nlohmann::ordered_json j = id;
  *os << base::DumpJSON(j);
}

inline void PrintTo(const Marker& m, std::ostream* os) {
  nlohmann::ordered_json j = m;
  *os << base::DumpJSON(j);
}

namespace testutil {

// The context of the tests' probes: never cancelled, so that each probe
// ends by its own time-out.
inline const base::Context kCtx;

// The names the tests of fixture-served printers all use.
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;

// A value record of the IPP encoding.
inline std::string Record(uint8_t tag, std::string_view name, std::string_view value) {
  std::string s(1, static_cast<char>(tag));
  s.push_back(static_cast<char>(name.size() >> 8));
  s.push_back(static_cast<char>(name.size() & 0xff));
  s += name;
  s.push_back(static_cast<char>(value.size() >> 8));
  s.push_back(static_cast<char>(value.size() & 0xff));
  s += value;
  return s;
}

// An IPP answer with the given status and printer-attributes records.
inline std::string Answer(uint16_t status, const std::string& printerAttrs) {
  std::string s = {0x02, 0x00, static_cast<char>(status >> 8), static_cast<char>(status & 0xff), 0, 0, 0, 1, 0x01};
  s += Record(0x47, "attributes-charset", "utf-8");
  s += Record(0x48, "attributes-natural-language", "en");
  s += '\x04';
  s += printerAttrs;
  s += '\x03';
  return s;
}

inline testing::HttpReply IppReply(std::string body) {
  return testing::HttpReply{200, {{"Content-Type", "application/ipp"}}, std::move(body)};
}

}  // namespace testutil

}  // namespace corvane::probe

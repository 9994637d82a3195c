#pragma once

// Helpers of the collector's tests: raw-value tables from testdata/raw.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "collector/collector.h"
#include "testing/logcapture.h"

namespace corvane::collector::testutil {

// The context of the tests' reads: never cancelled, so that each read ends
// by its own time-outs.
inline const base::Context kCtx;

// testdata/raw/<name>.json: one JSON object of OID to value text.
inline RawValues LoadRaw(const std::string& name) {
  RawValues raw;
  auto text = base::ReadFile(std::string(COLLECTOR_TESTDATA) + "/raw/" + name + ".json");
  EXPECT_TRUE(text) << text.error();
  if (!text) return raw;
  auto j = base::ParseJSON(*text);
  EXPECT_TRUE(j) << j.error();
  if (!j) return raw;
  for (const auto& [k, v] : j->items()) raw[k] = v.get<std::string>();
  return raw;
}

// Log lines as "<prefix> <message>", without the time stamp.
inline std::vector<std::string> Messages(const base::MemorySink& sink) { return testing::LogMessages(sink, true); }

// The supplies table OID with a column and an index: Cell(9, "1.1").
inline std::string Cell(int column, const std::string& index) {
  return "1.3.6.1.2.1.43.11.1.1." + std::to_string(column) + "." + index;
}

}  // namespace corvane::collector::testutil

namespace corvane::tmpl {
// Readable rows in gtest's failure messages.
inline void PrintTo(const ConsumableReading& c, std::ostream* os) {
  *os << "{" << c.Key << ", " << c.Name << ", " << c.Type << ", " << c.LevelPct << "}";
}
inline void PrintTo(const CounterReading& c, std::ostream* os) {
  *os << "{" << c.Key << ", " << c.Name << ", " << c.Value << ", " << c.Unit << "}";
}
}  // namespace corvane::tmpl

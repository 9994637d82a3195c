// The collection driver against hostile printers (the tests' scripted SNMP
// agent, testing/snmp/fake_snmp_agent.py): a supplies table of 20,000 rows,
// and supplies, colorant and life-count columns that never end (a new,
// larger OID in every answer). One round read each (time-out 3 s, no
// profile, no template, discovery walk on), then the reading's JSON form.
// Prints per printer the wall time of the read and of the JSON, the values
// and rows the reading carries, the SNMP requests the printer got, and the
// growth of this process's peak resident memory.
//
//   build/<dir>/bench/collector_hostile_bench [rows, default 20000]
//
// Starts each agent itself on 127.0.4.1 (needs root for UDP 161).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "collector/collector.h"
#include "snmpx/snmpx.h"
#include "testing/peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kIP = "127.0.4.1";

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const char* kBase = R"(["1.3.6.1.2.1.1.1.0", "octets", "Hostile Printer 1"],
  ["1.3.6.1.2.1.1.5.0", "octets", "hostile"],
  ["1.3.6.1.2.1.43.5.1.1.17.1", "octets", "HST0001"])";

// A supplies table of n toner rows (columns 4, 5, 6, 8 and 9).
std::string bigTable(int n) {
  std::string mib = std::string("{\"mib\": [") + kBase;
  for (int i = 1; i <= n; ++i) {
    const std::string idx = "1." + std::to_string(i);
    for (const auto& [col, type, value] :
         std::vector<std::tuple<int, const char*, std::string>>{{4, "integer", "3"},
                                                                {5, "integer", "3"},
                                                                {6, "octets", "\"Toner " + idx + "\""},
                                                                {8, "integer", "100"},
                                                                {9, "integer", "50"}}) {
      mib += ", [\"1.3.6.1.2.1.43.11.1.1." + std::to_string(col) + "." + idx + "\", \"" + type + "\", " + value + "]";
    }
  }
  return mib + "]}";
}

std::string endless(const char* column) {
  return std::string("{\"mib\": [") + kBase + R"(, ["1.3.6.1.2.1.43.11.1.1.3.1.1", "integer", 1],
    ["1.3.6.1.2.1.43.11.1.1.5.1.1", "integer", 3], ["1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", 40]],
    "endless": [[")" +
         column + R"(", "integer", 7]]})";
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  corvane::snmpx::Init();
  struct Case {
    std::string name, scenario;
  };
  const std::vector<Case> cases = {
      {std::to_string(rows) + "-row supplies", bigTable(rows)},
      {"endless supplies", endless("1.3.6.1.2.1.43.11.1.1.7.1")},
      {"endless colorant", endless("1.3.6.1.2.1.43.12.1.1.4.1")},
      {"endless life count", endless("1.3.6.1.2.1.43.10.2.1.4.1")},
  };
  std::printf("%-22s %10s %8s %8s %8s %8s %6s %9s %9s\n", "printer", "read ms", "json ms", "json KB", "raw", "full",
              "rows", "requests", "peak +MB");
  for (const auto& c : cases) {
    corvane::testing::FakeSnmpAgent agent(kIP, c.scenario);
    corvane::collector::Collector col(std::make_shared<corvane::base::MemorySink>());
    const long before = peakKiB();
    const auto t0 = Clock::now();
    auto r = col.CollectWithProfile(corvane::base::Context(), kIP, 3s, nullptr, nullptr, false);
    const double readMs = msSince(t0);
    if (!r) {
      std::printf("%-22s no reading: %s\n", c.name.c_str(), r.error().Message().c_str());
      continue;
    }
    const auto t1 = Clock::now();
    const std::string json = corvane::base::DumpJSON(nlohmann::ordered_json(*r));
    const double jsonMs = msSince(t1);
    std::printf("%-22s %10.0f %8.1f %8zu %8zu %8zu %6zu %9zu %9.1f\n", c.name.c_str(), readMs, jsonMs,
                json.size() / 1024, r->RawSnmp.size(), r->RawSnmpFull.size(), r->Consumables.size(),
                agent.Requests().size(), double(peakKiB() - before) / 1024);
  }

  // The JSON form alone of a reading holding the whole table (6 values a
  // row): the time grows with its size, not with its square.
  for (int n : {rows / 4, rows / 2, rows}) {
    corvane::collector::PrinterReading r;
    for (int i = 1; i <= n; ++i) {
      for (int col = 4; col <= 9; ++col) {
        r.RawSnmp["1.3.6.1.2.1.43.11.1.1." + std::to_string(col) + ".1." + std::to_string(i)] = "50";
      }
    }
    const auto t = Clock::now();
    const std::string json = corvane::base::DumpJSON(nlohmann::ordered_json(r));
    std::printf("json of %7zu raw values: %8.1f ms, %zu KB\n", r.RawSnmp.size(), msSince(t), json.size() / 1024);
  }
  return 0;
}

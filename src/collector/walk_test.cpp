// The supplies and colorant walks against the collector's own snmpsim
// (127.0.0.240 and 127.0.0.242, fixture collector_snmpsim) and, for a walk
// that breaks off, a scripted agent on 127.0.0.241.

#include <gtest/gtest.h>

#include <memory>

#include "collector/detail.h"
#include "collector/test_util.h"
#include "testing/peers.h"

namespace corvane::collector::detail {
namespace {

using namespace std::chrono_literals;

using testutil::kCtx;
using Rows = std::vector<tmpl::ConsumableReading>;

// One address per printer: the winning dialect is remembered per address.
constexpr const char* kSnmpsimColour = "127.0.0.240";
constexpr const char* kSnmpsimMono = "127.0.0.242";
constexpr const char* kBreaksOff = "127.0.0.241";

std::unique_ptr<snmpx::Session> Open(const char* ip, snmpx::Dialect d, base::Duration wait = 2s) {
  auto n = snmpx::Negotiate(kCtx, ip, snmpx::Ladder{d}, wait);
  EXPECT_TRUE(n) << "no answer from " << ip << " as " << d.String();
  return n ? std::move(n->session) : nullptr;
}

TEST(CollectSupplies, WalksPrinterTablesIntoRawValuesAndRows) {
  struct Case {
    const char* name;
    const char* ip;
    snmpx::Dialect dialect;
    std::vector<int64_t> toners;
    Rows rows;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"colour laser over v2c",
       kSnmpsimColour,
       {1, "colour"},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}},
       {"1.1", "1.2", "1.3", "1.4", "1.5"}},
      {"mono printer over v1",
       kSnmpsimMono,
       {0, "mono"},
       {62, -1, -1, -1},
       {{"toner_2", "Black Toner Cartridge (High Yield)", "toner", -1},
        {"waste_box_3", "Waste Toner Box", "waste_box", -1},
        {"fuser_10", "Fuser Unit", "fuser", -1}},
       {"1.1", "1.2", "1.3", "1.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Open(c.ip, c.dialect);
    ASSERT_TRUE(session);
    auto sink = std::make_shared<base::MemorySink>();
    base::Logger logger("[collector] ", sink);
    RawValues raw = {{"1.3.6.1.2.1.1.5.0", "kept"}};
    auto rows = collectSupplies(kCtx, logger, *session, raw);
    EXPECT_TRUE(sink->Lines().empty()) << sink->Lines().front();

    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row.index);
    EXPECT_EQ(order, c.order);
    for (const auto& [key, value] : raw) {
      EXPECT_FALSE(key.starts_with(".")) << key;
      EXPECT_TRUE(key.starts_with("1.3.6.1.2.1.43.11.1.1.") || key.starts_with("1.3.6.1.2.1.43.12.1.1.4.") ||
                  key == "1.3.6.1.2.1.1.5.0")
          << key;
    }
    EXPECT_EQ(raw["1.3.6.1.2.1.1.5.0"], "kept");
    EXPECT_EQ(raw["1.3.6.1.2.1.43.11.1.1.9.1.1"], std::to_string(c.toners[0]));
    EXPECT_EQ(raw.count("1.3.6.1.2.1.43.12.1.1.4.1.1"), 1u);

    PrinterReading r;
    applyRawSNMP(r, raw, nullptr, nullptr, rows);
    EXPECT_EQ((std::vector<int64_t>{r.TonerBlack, r.TonerCyan, r.TonerMagenta, r.TonerYellow}), c.toners);
    EXPECT_EQ(r.Consumables, c.rows);
  }
  auto session = Open(kSnmpsimMono, {0, "mono"});
  ASSERT_TRUE(session);
  RawValues raw;
  collectSupplies(kCtx, base::Logger("[collector] ", std::make_shared<base::MemorySink>()), *session, raw);
  EXPECT_EQ(raw["1.3.6.1.2.1.43.11.1.1.9.1.2"], "-3");
  EXPECT_EQ(raw["1.3.6.1.2.1.43.11.1.1.6.1.10"], "Fuser Unit");
  EXPECT_EQ(raw["1.3.6.1.2.1.43.12.1.1.4.1.1"], "preto");
}

TEST(CollectSupplies, WalkThatBreaksOffGivesNoRowsButKeepsItsCells) {
  // The agent stops answering in the middle of the supplies table.
  // v1, so that the walk asks for one object at a time.
  testing::FakeSnmpAgent agent(kBreaksOff, R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"], ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999"],
            ["1.3.6.1.2.1.1.3.0", "timeticks", 1],
            ["1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", 40], ["1.3.6.1.2.1.43.11.1.1.9.1.2", "integer", 50],
            ["1.3.6.1.2.1.43.12.1.1.4.1.1", "octets", "black"]],
    "rules": [{"pdu": "getnext", "first_oid": "1.3.6.1.2.1.43.11.1.1.9.1.1", "reply": "drop"}]})");
  auto session = Open(kBreaksOff, {0, "public"}, 300ms);
  ASSERT_TRUE(session);
  auto sink = std::make_shared<base::MemorySink>();
  RawValues raw;
  auto rows = collectSupplies(kCtx, base::Logger("[collector] ", sink), *session, raw);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(raw, (RawValues{{"1.3.6.1.2.1.43.11.1.1.9.1.1", "40"}}));
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[collector] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" supplies walk failed: snmpx: walk .1.3.6.1.2.1.43.11.1.1: no SNMP response"))
      << lines[0];
}

}  // namespace
}  // namespace corvane::collector::detail

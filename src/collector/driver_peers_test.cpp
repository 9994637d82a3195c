// Whole reads against the collector's snmpsim printers (fixture
// collector_snmpsim, testdata/snmpsim.sh), scripted agents for a profile's
// quirks and a walk that breaks off, and an address where nothing answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/text.h"
#include "collector/collector.h"
#include "collector/test_util.h"
#include "snmpx/snmpx.h"
#include "testing/peers.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::kCtx;

constexpr const char* kNothing = "127.0.0.247";
constexpr const char* kScripted = "127.0.0.248";
constexpr const char* kBreaksOff = "127.0.0.249";
constexpr const char* kStalls = "127.0.0.250";

constexpr const char* kLaser = "127.0.0.243";
constexpr const char* kMono = "127.0.0.244";
constexpr const char* kLargeMIB = "127.0.0.245";

TEST(CollectPeers, ColourLaserRoundReadWithDiscoveryWalk) {
  struct Case {
    const char* name;
    int walkMax;
    bool skipWalk;
    size_t walked;  // values of the discovery walk; 0: no walk
    bool truncated;
    const char* walkLine;
  };
  const Case cases[] = {
      {"first read", 3000, false, 116, false, "[collector] collect: walk captured 116 OIDs from 127.0.0.243"},
      {"capped walk", 50, false, 50, true,
       "[collector] collect: walk captured 50 OIDs (TRUNCATED at cap 50) from 127.0.0.243"},
      {"walked already", 3000, true, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::MemorySink>();
    Collector col(sink);
    col.WalkMaxOIDs = c.walkMax;
    auto r = col.CollectWithProfile(kCtx, kLaser, 3s, nullptr, nullptr, c.skipWalk);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IP, kLaser);
    EXPECT_EQ((std::vector<int64_t>{r->TotalPages, r->MonoPages, r->ColorPages}),
              (std::vector<int64_t>{20500, 14200, 6300}));
    EXPECT_EQ((std::vector<int64_t>{r->TonerBlack, r->TonerCyan, r->TonerMagenta, r->TonerYellow}),
              (std::vector<int64_t>{81, 45, 12, 67}));
    EXPECT_EQ(r->PrinterStatus, "idle");
    EXPECT_EQ(r->SerialNumber, "ACM7001234");
    EXPECT_EQ(r->Model, "ACME ColorPrint 700cdn");
    EXPECT_EQ(r->Hostname, "acme-cp700");
    EXPECT_EQ(r->IdentitySource, "snmp");
    EXPECT_EQ(r->SysDescr, "ACME ColorPrint 700cdn; FW 7.1");
    EXPECT_EQ(r->SysObjectID, ".1.3.6.1.4.1.99999.1.700");
    ASSERT_EQ(r->Consumables.size(), 1u);
    EXPECT_EQ(r->Consumables[0].LevelPct, 77);
    EXPECT_EQ(r->RawSnmp.at("1.3.6.1.2.1.43.11.1.1.6.1.5"), "Imaging Drum Unit");
    EXPECT_EQ(r->RawSnmpFull.size(), c.walked);
    EXPECT_EQ(r->RawSnmpFullTruncated, c.truncated);

    const auto lines = testutil::Messages(*sink);
    EXPECT_THAT(lines, Contains("[collector] SNMP ok: ip=127.0.0.243 dialect=v2c/public pages=20500 tonerK=81% "
                                "consumables=1 counters=0"));
    const auto announced =
        std::count(lines.begin(), lines.end(),
                   "[collector] collect: no template for 127.0.0.243 — running full SNMP walk for OID discovery");
    EXPECT_EQ(announced, c.skipWalk ? 0 : 1);
    if (c.walkLine != nullptr) {
      EXPECT_THAT(lines, Contains(c.walkLine));
    }
  }
}

TEST(CollectPeers, TemplateOrProfileMeansNoDiscoveryWalk) {
  tmpl::Template t;
  t.ID = "acme-cp700";
  t.Consumables = {{.Key = "drum",
                    .Name = "Drum",
                    .Type = "drum",
                    .OID = ".1.3.6.1.2.1.43.11.1.1.9.1.5",
                    .MaxOID = ".1.3.6.1.2.1.43.11.1.1.8.1.5"}};
  t.Counters = {{.Key = "colour", .Name = "Colour pages", .OID = ".1.3.6.1.2.1.43.10.2.1.4.1.3"}};
  const profile::Resolved p;
  Collector col(std::make_shared<base::MemorySink>());
  auto withTemplate = col.CollectWithProfile(kCtx, kLaser, 3s, nullptr, &t, false);
  ASSERT_TRUE(withTemplate);
  EXPECT_TRUE(withTemplate->RawSnmpFull.empty());
  EXPECT_THAT(withTemplate->Consumables, Contains(tmpl::ConsumableReading{"drum", "Drum", "drum", 77}));
  ASSERT_EQ(withTemplate->Counters.size(), 1u);
  EXPECT_EQ(withTemplate->Counters[0].Value, 6300);

  auto withProfile = col.CollectWithProfile(kCtx, kLaser, 3s, &p, nullptr, false);
  ASSERT_TRUE(withProfile);
  EXPECT_TRUE(withProfile->RawSnmpFull.empty());
  EXPECT_EQ(withProfile->TotalPages, 20500);
}

TEST(CollectPeers, LargeMIBWalkStopsAtTheCap) {
  auto sink = std::make_shared<base::MemorySink>();
  Collector col(sink);
  auto r = col.CollectWithProfile(kCtx, kLargeMIB, 3s, nullptr, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RawSnmpFull.size(), 3000u);
  EXPECT_TRUE(r->RawSnmpFullTruncated);
  // In OID order: the first 2,884 generated rows follow the laser's 116.
  EXPECT_EQ(r->RawSnmpFull.count("1.3.6.1.4.1.99999.5.1.2884"), 1u);
  EXPECT_EQ(r->RawSnmpFull.count("1.3.6.1.4.1.99999.5.1.2885"), 0u);
  EXPECT_THAT(testutil::Messages(*sink),
              Contains("[collector] collect: walk captured 3000 OIDs (TRUNCATED at cap 3000) from 127.0.0.245"));
}

TEST(CollectPeers, SerialFromTheSystemDescription) {
  auto sink = std::make_shared<base::MemorySink>();
  Collector col(sink);
  auto r = col.CollectWithProfile(kCtx, kMono, 3s, nullptr, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SerialNumber, "MNP45678");
  EXPECT_EQ(r->Model, "ACME LaserPrint 450dn");
  EXPECT_EQ(r->TotalPages, 48213);
  EXPECT_EQ(r->MonoPages, -1);
  EXPECT_EQ(r->TonerBlack, 58);
  EXPECT_EQ(r->TonerCyan, -1);
  EXPECT_EQ(r->RawSnmpFull.size(), 20u);
  EXPECT_FALSE(r->RawSnmpFullTruncated);
  EXPECT_THAT(testutil::Messages(*sink),
              Contains("[collector] collect: serial extracted from sysDescr: ip=127.0.0.244 serial=\"MNP45678\""));
}

TEST(CollectPeers, NothingAnswersGivesNoneAndSaysSo) {
  auto sink = std::make_shared<base::MemorySink>();
  Collector c(sink);
  auto r = c.CollectWithProfile(kCtx, kNothing, 300ms, nullptr, nullptr, false);
  EXPECT_TRUE(base::Is(r.error(), ErrNoAnswer)) << r.error();
  const auto lines = testutil::Messages(*sink);
  EXPECT_THAT(lines, Contains("[collector] SNMP negotiation failed: ip=127.0.0.247 tried=v2c/public, v1/public, "
                              "v2c/private, v1/private"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[collector] collect: 127.0.0.247 não respondeu (sem SNMP, sem HTTP, sem IPP/mDNS)");

  // Only addresses are read: a name is never looked up or contacted.
  sink->Clear();
  EXPECT_FALSE(c.CollectWithProfile(kCtx, "localhost", 300ms, nullptr, nullptr, false));
  EXPECT_EQ(testutil::Messages(*sink).back(),
            "[collector] collect: localhost não respondeu (sem SNMP, sem HTTP, sem IPP/mDNS)");
}

// A printer known to the catalog: model, serial and maker come from vendor
// objects named by its profile; its agent drops the first two tries of the
// first GET, which only the profile's three tries survive.
constexpr const char* kProfiledAgent = R"({
  "dialects": ["v2c/public"],
  "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME LaserPrint 300; FW 3.2.1"],
          ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999.1.300"],
          ["1.3.6.1.2.1.1.3.0", "timeticks", 100],
          ["1.3.6.1.2.1.1.5.0", "octets", "acme-300"],
          ["1.3.6.1.2.1.25.3.5.1.1.1", "integer", 4],
          ["1.3.6.1.2.1.43.10.2.1.4.1.1", "counter32", 1234],
          ["1.3.6.1.2.1.43.11.1.1.3.1.1", "integer", 1],
          ["1.3.6.1.2.1.43.11.1.1.4.1.1", "integer", 3],
          ["1.3.6.1.2.1.43.11.1.1.5.1.1", "integer", 3],
          ["1.3.6.1.2.1.43.11.1.1.6.1.1", "octets", "Black Toner"],
          ["1.3.6.1.2.1.43.11.1.1.8.1.1", "integer", 200],
          ["1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", 110],
          ["1.3.6.1.2.1.43.12.1.1.4.1.1", "octets", "black"],
          ["1.3.6.1.4.1.99999.3.1.0", "octets", "LP-300X"],
          ["1.3.6.1.4.1.99999.3.2.0", "octets", "XK4432109"],
          ["1.3.6.1.4.1.99999.3.3.0", "octets", "Acme"]],
  "rules": [{"pdu": "get", "first_oid": "1.3.6.1.2.1.1.1.0", "times": 2, "reply": "drop",
             "oids": ["1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.25.3.2.1.3.1",
                      "1.3.6.1.2.1.25.3.2.1.3.2", "1.3.6.1.2.1.43.5.1.1.16.1", "1.3.6.1.4.1.1248.1.1.3.1.3.0",
                      "1.3.6.1.4.1.1248.1.1.2.1.1.0", "1.3.6.1.4.1.1248.1.1.2.1.7.0",
                      "1.3.6.1.2.1.43.10.2.1.4.1.1"]}]})";

profile::Resolved AcmeProfile() {
  profile::Resolved p;
  p.ModelID = "acme-lp300";
  p.CatalogVersion = 7;
  p.Selector.SysDescrRegex = R"(FW (?P<firmware>[0-9.]+))";
  p.Quirks = {
      .SNMPDialect = "V2C", .MaxOIDsPerRequest = 10, .SkipIPP = true, .SkipMDNS = true, .TimeoutMs = 300, .Retries = 2};
  p.Identity.Model = {{.OID = "1.3.6.1.4.1.99999.3.1.0"}};
  p.Identity.Serial = {{.OID = "1.3.6.1.4.1.99999.3.2.0"}};
  p.Identity.Manufacturer = {{.OID = "1.3.6.1.4.1.99999.3.3.0"}};
  return p;
}

TEST(CollectPeers, ProfileQuirksAndIdentitySources) {
  testing::FakeSnmpAgent agent(kScripted, kProfiledAgent);
  auto sink = std::make_shared<base::MemorySink>();
  Collector c(sink);
  const profile::Resolved p = AcmeProfile();
  auto r = c.CollectWithProfile(kCtx, kScripted, 2s, &p, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Manufacturer, "Acme");
  EXPECT_EQ(r->Model, "Acme LP-300X");
  EXPECT_EQ(r->SerialNumber, "XK4432109");
  EXPECT_EQ(r->IdentitySource, "snmp") << "model and serial known: no probe runs";
  EXPECT_EQ(r->Hostname, "acme-300");
  EXPECT_EQ(r->Firmware, "3.2.1");
  EXPECT_EQ(r->CatalogModelID, "acme-lp300");
  EXPECT_EQ(r->CatalogVersion, 7);
  EXPECT_EQ(r->PrinterStatus, "printing");
  EXPECT_EQ(r->TotalPages, 1234);
  EXPECT_EQ(r->TonerBlack, 55);
  EXPECT_EQ(r->SysObjectID, ".1.3.6.1.4.1.99999.1.300");
  EXPECT_EQ(r->SysDescr, "ACME LaserPrint 300; FW 3.2.1");
  EXPECT_TRUE(r->RawSnmpFull.empty()) << "a profile means no discovery walk";
  EXPECT_EQ(r->RawSnmp.at("1.3.6.1.4.1.99999.3.1.0"), "LP-300X");

  // Ten objects per GET; the first chunk sent three times (two dropped).
  int firstChunk = 0, gets = 0;
  bool askedProfileOids = false;
  for (const auto& line : agent.Requests()) {
    auto f = base::FieldsASCII(line);
    ASSERT_GE(f.size(), 4u) << line;
    if (f[0] != "get") continue;
    ++gets;
    const size_t n = std::count(f[3].begin(), f[3].end(), ',') + 1;
    EXPECT_LE(n, 10u) << line;
    if (n == 10 && f[3].starts_with("1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.2.0,1.3.6.1.2.1.1.5.0")) ++firstChunk;
    if (f[3].find("1.3.6.1.4.1.99999.3.3.0") != std::string::npos) askedProfileOids = true;
  }
  EXPECT_EQ(firstChunk, 3);
  EXPECT_TRUE(askedProfileOids);
  EXPECT_GE(gets, 6);  // negotiation, three tries, two more chunks
  EXPECT_THAT(testutil::Messages(*sink),
              Contains(HasSubstr("SNMP ok: ip=127.0.0.248 dialect=v2c/public pages=1234 tonerK=55% "
                                 "consumables=0 counters=0")));
}

TEST(WalkSNMP, CommunityRootCapAndFailures) {
  struct Case {
    const char* name;
    const char* ip;
    const char* community;
    const char* root;
    int cap;
    std::optional<size_t> values;  // none: no table
    bool truncated;
  };
  // The first case runs before any winner is remembered for the address:
  // later walks there try the remembered dialect first, whatever community
  // they name.
  const Case cases[] = {
      {"unknown community", "127.0.0.240", "nobody", "", 10, std::nullopt, false},
      {"supply descriptions", "127.0.0.240", "colour", "1.3.6.1.2.1.43.11.1.1.6", 0, 5, false},
      {"cap reached", "127.0.0.240", "colour", "1.3.6.1.2.1.43.11.1.1", 7, 7, true},
      {"cap equal to the table", "127.0.0.240", "colour", "1.3.6.1.2.1.43.11.1.1.6", 5, 5, false},
      {"v1 agent", "127.0.0.242", "mono", "1.3.6.1.2.1.43.12.1.1.4", 3000, 1, false},
      {"nothing there", kNothing, "", "", 10, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = *WalkSNMP(kCtx, c.ip, c.community, c.root, 500ms, c.cap);
    ASSERT_EQ(w.Values.has_value(), c.values.has_value());
    if (w.Values) {
      EXPECT_EQ(w.Values->size(), *c.values);
      for (const auto& [oid, value] : *w.Values) EXPECT_FALSE(oid.starts_with(".")) << oid;
    }
    EXPECT_EQ(w.Truncated, c.truncated);
  }
  auto w = *WalkSNMP(kCtx, "127.0.0.240", "colour", "1.3.6.1.2.1.43.11.1.1.6", 500ms, 0);
  ASSERT_TRUE(w.Values);
  EXPECT_EQ(w.Values->at("1.3.6.1.2.1.43.11.1.1.6.1.5"), "Imaging Drum Unit");
}

TEST(WalkSNMP, WalkThatBreaksOffKeepsWhatItGot) {
  // v1 asks one object at a time: the agent goes silent at the third.
  testing::FakeSnmpAgent agent(kBreaksOff, R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"], ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999"],
            ["1.3.6.1.2.1.1.3.0", "timeticks", 1], ["1.3.6.1.2.1.1.5.0", "octets", "acme"]],
    "rules": [{"pdu": "getnext", "first_oid": "1.3.6.1.2.1.1.2.0", "reply": "drop"},
              {"pdu": "getnext", "first_oid": "1.3.6.1.2.1.1.9", "reply": "drop"}]})");
  auto partial = *WalkSNMP(kCtx, kBreaksOff, "public", "1.3.6.1.2.1.1", 200ms, 100);
  ASSERT_TRUE(partial.Values);
  EXPECT_EQ(*partial.Values, (RawValues{{"1.3.6.1.2.1.1.1.0", "ACME"}, {"1.3.6.1.2.1.1.2.0", ".1.3.6.1.4.1.99999"}}));
  EXPECT_FALSE(partial.Truncated);

  auto none = *WalkSNMP(kCtx, kBreaksOff, "public", "1.3.6.1.2.1.1.9", 200ms, 100);
  EXPECT_FALSE(none.Values) << "an error before the first value gives no table";
}

// A read whose discovery walk stalls halfway (the agent drops its second
// request, each try waiting 6 × 10 s) ends as soon as its context is
// cancelled, with the context's error.
TEST(CollectPeers, ACancelledReadEndsMidWalkWithTheContextsError) {
  std::string mib = R"(["1.3.6.1.2.1.1.1.0", "octets", "ACME LaserPrint 10"])";
  for (int i = 1; i <= 40; ++i) mib += R"(, ["1.3.6.1.4.1.99999.5.)" + std::to_string(i) + R"(.0", "integer", 1])";
  // The walk from 1.3.6.1 gets sysDescr and .5.1-.5.19 first; it goes on from .5.19.
  const std::string stalled = "getbulk v2c public 1.3.6.1.4.1.99999.5.19.0 nr=0 mr=20";
  testing::FakeSnmpAgent agent(kStalls, R"({"dialects": ["v2c/public"], "mib": [)" + mib + R"(],
    "rules": [{"pdu": "getbulk", "first_oid": "1.3.6.1.4.1.99999.5.19.0", "reply": "drop"}]})");
  Collector c(std::make_shared<base::MemorySink>());
  const auto ctx = base::Context::WithCancel(kCtx);
  base::Result<PrinterReading> r = ErrNoAnswer;
  std::jthread read([&] { r = c.CollectWithProfile(ctx, kStalls, 10s, nullptr, nullptr, false); });
  bool walkedHalfway = false;
  std::vector<std::string> seen;
  while (!walkedHalfway) {
    seen = agent.Requests();
    walkedHalfway = std::find(seen.begin(), seen.end(), stalled) != seen.end();
    std::this_thread::sleep_for(5ms);
  }
  const auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  read.join();
  const auto took = std::chrono::steady_clock::now() - cancelled;
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error();
  // Generous for a loaded machine; a read that waited for its time-out would
  // take a minute.
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(agent.Requests().back(), stalled) << "nothing sent after the cancel";
}

constexpr const char* kEndless = "127.0.0.236";
constexpr const char* kEndlessSlow = "127.0.0.237";

// A printer with one black toner, whose scenario adds a column that never
// ends (a new, larger OID in every answer).
std::string endlessPrinter(const std::string& column, const std::string& more = "") {
  return R"({"dialects": ["v2c/public"], "mib": [
    ["1.3.6.1.2.1.1.1.0", "octets", "Hostile Printer 1"],
    ["1.3.6.1.2.1.43.5.1.1.17.1", "octets", "HST0001"],
    ["1.3.6.1.2.1.43.11.1.1.3.1.1", "integer", 1], ["1.3.6.1.2.1.43.11.1.1.5.1.1", "integer", 3],
    ["1.3.6.1.2.1.43.11.1.1.8.1.1", "integer", 100], ["1.3.6.1.2.1.43.11.1.1.9.1.1", "integer", 40]],
    "endless": [[")" +
         column + R"(", "octets", "black"]])" + more + "}";
}

size_t bulksBelow(const std::vector<std::string>& requests, const std::string& column) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const std::string& r) { return r.starts_with("getbulk v2c public " + column + "."); });
}

// Each table walk stops at its value cap; the read goes on and ends with
// what the other steps got.
TEST(CollectPeers, TablesThatNeverEndStopAtTheirCap) {
  struct Case {
    const char* name;
    const char* column;
    const char* line;  // logged for the walk that stopped; "" for none
    int64_t tonerBlack, totalPages;
  };
  const Case cases[] = {
      {"supplies", "1.3.6.1.2.1.43.11.1.1.7.1",
       "[collector] supplies walk failed: snmpx: walk 1.3.6.1.2.1.43.11.1.1: stopped at 3000 values", 40, -1},
      {"colorant", "1.3.6.1.2.1.43.12.1.1.4.1",
       "[collector] colorant walk failed: snmpx: walk 1.3.6.1.2.1.43.12.1.1.4: stopped at 3000 values", 40, -1},
      {"life counts", "1.3.6.1.2.1.43.10.2.1.4.1", "", -1, -1},  // a toner without a colour name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSnmpAgent agent(kEndless, endlessPrinter(c.column));
    auto sink = std::make_shared<base::MemorySink>();
    Collector col(sink);
    auto r = col.CollectWithProfile(kCtx, kEndless, 3s, nullptr, nullptr, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SerialNumber, "HST0001");
    EXPECT_EQ(r->TonerBlack, c.tonerBlack);
    EXPECT_EQ(r->TotalPages, c.totalPages);
    EXPECT_LE(r->RawSnmp.size(), 3010u);
    const auto lines = testutil::Messages(*sink);
    if (*c.line) {
      EXPECT_THAT(lines, Contains(c.line));
    }
    EXPECT_THAT(lines, Contains(HasSubstr("[collector] SNMP ok: ip=127.0.0.236")));
    // 3000 values in bulks of 20, and the one that went past the cap.
    EXPECT_LE(bulksBelow(agent.Requests(), c.column), 152u);
  }
}

// A printer that answers every request slowly, with a column that never
// ends: the read's SNMP work ends at its time limit (15 time-outs) and the
// read returns with what it got.
TEST(CollectPeers, ASlowEndlessPrinterEndsAtTheReadsTimeLimit) {
  testing::FakeSnmpAgent agent(kEndlessSlow, endlessPrinter("1.3.6.1.2.1.43.11.1.1.7.1", R"(, "delay_ms": 300)"));
  auto sink = std::make_shared<base::MemorySink>();
  Collector col(sink);
  auto r = col.CollectWithProfile(kCtx, kEndlessSlow, 1s, nullptr, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SerialNumber, "HST0001");
  EXPECT_TRUE(r->RawSnmpFull.empty());
  const auto lines = testutil::Messages(*sink);
  EXPECT_THAT(lines, Contains("[collector] supplies walk failed: context deadline exceeded"));
  EXPECT_THAT(lines, Contains("[collector] collect: SNMP read of 127.0.0.237 cut short at its time limit (15000 ms)"));
  // Well below the 3000 values the cap would allow.
  EXPECT_LT(bulksBelow(agent.Requests(), "1.3.6.1.2.1.43.11.1.1.7.1"), 100u);
}

}  // namespace
}  // namespace corvane::collector

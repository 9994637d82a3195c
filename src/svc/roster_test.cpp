// The known-printer roster, printer health and the forgetting rule; the
// scan state and walked marks; seeding from printers.json.

#include <gtest/gtest.h>

#include "base/json.h"
#include "svc/test_util.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;

const base::Time T0 = LocalTime(2024, 5, 1, 8, 0);

TEST(Roster, ForgetsOnlyWhenThreeFailuresAndTwentyFourHoursBothHold) {
  struct Case {
    const char* name;
    bool readOnce;                         // one success at T0 before the failures
    std::vector<base::Duration> failures;  // times of the failures after T0
    bool forgottenAtLast;
    bool stillKnown;
  };
  const Case cases[] = {
      {"third failure at 24 h after the success", true, {1h, 2h, 24h}, true, false},
      {"third failure at 23 h 59 m is kept", true, {1h, 2h, 23h + 59min}, false, true},
      {"fourth failure 23 h after the success is kept", true, {1h, 2h, 3h, 23h}, false, true},
      {"fourth failure past 24 h forgets", true, {1h, 2h, 3h, 25h}, true, false},
      {"two failures past 24 h are kept", true, {25h, 26h}, false, true},
      {"never read: measured from knownSince", false, {1h, 2h, 24h}, true, false},
      {"never read, 23 h after knownSince", false, {1h, 2h, 23h}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBed bed(T0);
    Agent& a = bed.Make();
    Access::add(a, "10.0.0.5", "ACME", T0);
    if (c.readOnce) Access::success(a, "10.0.0.5", T0);
    bool last = false;
    for (auto d : c.failures) last = Access::failure(a, "10.0.0.5", T0.Add(d));
    EXPECT_EQ(last, c.forgottenAtLast);
    EXPECT_EQ(Access::roster(a).count("10.0.0.5") == 1, c.stillKnown);
    EXPECT_EQ(a.GetKnownPrinterHealth().count("10.0.0.5") == 1, c.stillKnown);
  }
}

TEST(Roster, ForgettingLogsTheLastSuccessOrNuncaLidaAndDropsMarkAndReading) {
  struct Case {
    const char* name;
    bool readOnce;
    std::string wantInLine;
  };
  const Case cases[] = {
      {"read once", true, "desde " + T0.RFC3339() + " (último sucesso)"},
      {"never read", false, "desde nunca lida (último sucesso)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBed bed(T0);
    Agent& a = bed.Make();
    Access::add(a, "10.0.0.7", "", T0);
    if (c.readOnce) Access::success(a, "10.0.0.7", T0);
    Access::markWalked(a, "10.0.0.7");
    collector::PrinterReading r;
    r.IP = "10.0.0.7";
    Access::storeReading(a, r);
    for (auto d : {1h, 2h, 30h}) Access::failure(a, "10.0.0.7", T0.Add(d));
    EXPECT_EQ(CountLines(Access::logs(a), "impressora 10.0.0.7 esquecida: 3 falhas consecutivas " + c.wantInLine +
                                              " — sai da coleta local até uma varredura a ver ou o agente reiniciar"),
              1);
    EXPECT_FALSE(Access::wasWalked(a, "10.0.0.7"));
    EXPECT_FALSE(a.GetLastPrinterReadings().has_value());
    // The store keeps the entry's raised failure count (none here: never stored).
    EXPECT_FALSE(Access::store(a).GetIdentity("10.0.0.7").has_value());
  }
}

TEST(Roster, AFailureWithoutHealthCreatesItWithCountOne) {
  AgentBed bed(T0);
  Agent& a = bed.Make();
  EXPECT_FALSE(Access::failure(a, "10.0.0.9", T0));
  auto h = a.GetKnownPrinterHealth();
  ASSERT_EQ(h.count("10.0.0.9"), 1u);
  EXPECT_EQ(h["10.0.0.9"], (KnownPrinterHealth{1, base::Time(), T0}));
  EXPECT_EQ(Access::roster(a).count("10.0.0.9"), 0u);  // health without a roster entry
}

TEST(Roster, DescriptionsFollowTheRulesOfEachAddingOperation) {
  struct Case {
    const char* name;
    std::string held;  // "" = address known with an empty description; "-" = absent
    std::string given;
    std::string wantMerge, wantReporting, wantAdd;
  };
  const Case cases[] = {
      {"absent, given", "-", "HP", "HP", "HP", "HP"},
      {"empty held, given", "", "HP", "HP", "HP", ""},
      {"held, empty given", "Brother", "", "Brother", "Brother", "Brother"},
      {"held, other given", "Brother", "HP", "HP", "Brother", "Brother"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBed bed(T0);
    Agent& a = bed.Make();
    auto prime = [&](Agent& ag) {
      if (c.held != "-") Access::add(ag, "10.0.0.2", c.held, T0);
    };
    prime(a);
    Access::merge(a, {{"10.0.0.2", c.given}}, T0);
    EXPECT_EQ(Access::roster(a)["10.0.0.2"], c.wantMerge);

    AgentBed bed2(T0);
    Agent& b = bed2.Make();
    prime(b);
    auto [desc, fresh] = Access::addReporting(b, "10.0.0.2", c.given, T0);
    EXPECT_EQ(desc, c.wantReporting);
    EXPECT_EQ(fresh, c.held == "-");

    AgentBed bed3(T0);
    Agent& d = bed3.Make();
    prime(d);
    Access::add(d, "10.0.0.2", c.given, T0);
    EXPECT_EQ(Access::roster(d)["10.0.0.2"], c.wantAdd);
  }
}

constexpr const char* kTwoFailingPrinters = R"({"printers": {
  "10.0.0.20": {"ip": "10.0.0.20", "macAddresses": ["00:17:c8:a1:b2:c4"], "sysDescr": "ACME 4000",
                "firstSeenAt": "2024-01-01T00:00:00Z", "lastSeenAt": "2024-04-30T10:00:00Z",
                "consecutiveFailures": 2, "lastSuccessAt": "2024-04-30T10:00:00Z"},
  "10.0.0.21": {"ip": "10.0.0.21", "macAddresses": [], "serialNumber": "SN21",
                "firstSeenAt": "2024-01-01T00:00:00Z", "lastSeenAt": "2024-04-30T10:00:00Z",
                "consecutiveFailures": 1, "lastSuccessAt": "0001-01-01T00:00:00Z"},
  "10.0.0.22": {"ip": "10.0.0.22", "macAddresses": [], "firstSeenAt": "2024-01-01T00:00:00Z",
                "lastSeenAt": "2024-04-30T10:00:00Z", "lastSuccessAt": "0001-01-01T00:00:00Z"},
  "": {"ip": "", "macAddresses": ["00:17:c8:a1:b2:99"], "firstSeenAt": "2024-01-01T00:00:00Z",
       "lastSeenAt": "2024-04-30T10:00:00Z", "lastSuccessAt": "0001-01-01T00:00:00Z"}
}})";

TEST(Roster, SeedingTakesIdentifiedEntriesWithTheirHealthAndSkipsAnEmptyAddress) {
  AgentBed bed(T0);
  bed.WritePrinters(kTwoFailingPrinters);
  Agent& a = bed.Make();
  auto roster = Access::roster(a);
  EXPECT_EQ(roster, (std::map<std::string, std::string>{{"10.0.0.20", "ACME 4000"}, {"10.0.0.21", ""}}));
  auto h = a.GetKnownPrinterHealth();
  EXPECT_EQ(h["10.0.0.20"], (KnownPrinterHealth{2, base::Time::Parse("2024-04-30T10:00:00Z").value(), T0}));
  // No last success: the store's last-seen time stands in.
  EXPECT_EQ(h["10.0.0.21"].LastSuccessAt, base::Time::Parse("2024-04-30T10:00:00Z").value());
  EXPECT_EQ(CountLines(Access::logs(a),
                       "printerstore: 2 impressora(s) semeada(s) na lista de coleta a partir de printers.json"),
            1);
  // Seeding again adds nothing new.
  EXPECT_EQ(Access::seed(a, T0), 0);

  // With a count of 2 seeded and 24 h since the last success, one failure forgets.
  EXPECT_TRUE(Access::failure(a, "10.0.0.20", base::Time::Parse("2024-05-01T10:00:00Z").value()));
  EXPECT_EQ(Access::store(a).GetIdentity("10.0.0.20")->ConsecutiveFailures, 3);
}

TEST(Roster, AScanReadmitsFailingPrintersAndSavesTheStoreOncePerSubnet) {
  AgentBed bed(T0);
  bed.WritePrinters(kTwoFailingPrinters);
  Agent& a = bed.Make();
  const auto before = base::ReadFile(bed.Path("printers.json")).value();
  const int fresh = Access::merge(a, {{"10.0.0.20", ""}, {"10.0.0.21", "ACME 21"}, {"10.0.0.30", "New"}}, T0);
  EXPECT_EQ(fresh, 1);
  auto h = a.GetKnownPrinterHealth();
  EXPECT_EQ(h["10.0.0.20"].ConsecutiveFailures, 0);
  EXPECT_EQ(h["10.0.0.21"].ConsecutiveFailures, 0);
  EXPECT_EQ(Access::store(a).GetIdentity("10.0.0.20")->ConsecutiveFailures, 0);
  const auto logs = Access::logs(a);
  EXPECT_EQ(
      CountLines(logs, "scan: impressora 10.0.0.20 readmitida — a varredura voltou a vê-la após 2 falha(s) de coleta"),
      1);
  EXPECT_EQ(CountLines(logs, "readmitida"), 2);
  // The file on disk now holds the cleared counts (one save for the subnet).
  auto saved = base::ParseJSON(base::ReadFile(bed.Path("printers.json")).value()).value();
  EXPECT_NE(before, base::ReadFile(bed.Path("printers.json")).value());
  EXPECT_FALSE(saved["printers"]["10.0.0.20"].contains("consecutiveFailures"));
  EXPECT_FALSE(saved["printers"]["10.0.0.21"].contains("consecutiveFailures"));
}

TEST(ScanState, FollowsOneScanAndRefusesASecondWhileItRuns) {
  AgentBed bed(T0);
  Agent& a = bed.Make();
  api::ScanStatus idle = a.ScanStatus();
  EXPECT_EQ(idle, api::ScanStatus{});
  EXPECT_EQ(api::ToJSON(idle)["subnets"], nlohmann::ordered_json::array());

  ASSERT_FALSE(Access::tryStartScan(a, "tray", T0));
  Access::setScanSubnets(a, {"10.0.0.0/24", "10.1.0.0/24"});
  Access::subnetDone(a, 3, 2, 1);
  auto refused = Access::tryStartScan(a, "initial", T0.Add(1s));
  EXPECT_TRUE(base::Is(refused, api::ErrScanRunning));
  EXPECT_EQ(refused.Message(), "varredura já em curso");
  Access::subnetDone(a, 0, 0, 0);
  Access::finishScan(a, T0.Add(2s), "");

  api::ScanStatus want;
  want.StartedAt = T0;
  want.FinishedAt = T0.Add(2s);
  want.Subnets = {"10.0.0.0/24", "10.1.0.0/24"};
  want.SubnetsDone = 2;
  want.Hosts = 3;
  want.Printers = 2;
  want.NewPrinters = 1;
  want.Source = "tray";
  EXPECT_EQ(a.ScanStatus(), want);

  // The next scan starts from a clean state.
  ASSERT_FALSE(Access::tryStartScan(a, "server", T0.Add(3s)));
  auto s = a.ScanStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.Subnets.empty());
  EXPECT_EQ(s.SubnetsDone, 0);
  EXPECT_TRUE(s.FinishedAt.IsZero());
  Access::finishScan(a, T0.Add(4s), "nenhuma sub-rede local adequada para varrer");
  EXPECT_EQ(a.ScanStatus().Error, "nenhuma sub-rede local adequada para varrer");
}

TEST(DescribeHost, ExplainsAHostThatIsNotAPrinter) {
  const std::string eighty(80, 'a');
  // 79 ASCII bytes and a two-byte letter: the cut may not split it.
  const std::string accented = std::string(79, 'b') + "é" + "tail";
  struct Case {
    const char* name;
    std::optional<scanner::DiscoveredHost> host;
    std::string want;
  };
  const Case cases[] = {
      {"no host", std::nullopt, ""},
      {"sysDescr", scanner::DiscoveredHost{.IP = "x", .SnmpSysDescr = "Linux nas"}, " (Linux nas)"},
      {"exactly 80 bytes", scanner::DiscoveredHost{.IP = "x", .SnmpSysDescr = eighty}, " (" + eighty + ")"},
      {"81 bytes", scanner::DiscoveredHost{.IP = "x", .SnmpSysDescr = eighty + "z"}, " (" + eighty + "…)"},
      {"cut at a UTF-8 boundary", scanner::DiscoveredHost{.IP = "x", .SnmpSysDescr = accented},
       " (" + std::string(79, 'b') + "…)"},
      {"open ports only", scanner::DiscoveredHost{.IP = "x", .OpenPorts = {80}}, " (só portas TCP abertas, sem SNMP)"},
      {"nothing", scanner::DiscoveredHost{.IP = "x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeHost(c.host ? &*c.host : nullptr), c.want);
  }
}

TEST(ForgetPrinterLocal, ClearsEverythingAndLogsOnlyWhenSomethingWasHeld) {
  AgentBed bed(T0);
  bed.WritePrinters(kTwoFailingPrinters);
  Agent& a = bed.Make();
  const std::string line =
      "forget-local: ip=10.0.0.20 esquecido nesta máquina (pedido local; o servidor não foi avisado)";
  Access::markWalked(a, "10.0.0.20");
  collector::PrinterReading r;
  r.IP = "10.0.0.20";
  Access::storeReading(a, r);
  EXPECT_TRUE(a.ForgetPrinterLocal("10.0.0.20"));
  EXPECT_EQ(Access::roster(a).count("10.0.0.20"), 0u);
  EXPECT_EQ(a.GetKnownPrinterHealth().count("10.0.0.20"), 0u);
  EXPECT_FALSE(Access::store(a).GetIdentity("10.0.0.20"));
  EXPECT_FALSE(Access::wasWalked(a, "10.0.0.20"));
  EXPECT_FALSE(a.GetLastPrinterReadings());
  auto saved = base::ParseJSON(base::ReadFile(bed.Path("printers.json")).value()).value();
  EXPECT_FALSE(saved["printers"].contains("10.0.0.20"));
  EXPECT_EQ(CountLines(Access::logs(a), line), 1);

  // Known to neither: false, no line, but the mark and the reading go all the same.
  Access::markWalked(a, "10.0.0.99");
  r.IP = "10.0.0.99";
  Access::storeReading(a, r);
  EXPECT_FALSE(a.ForgetPrinterLocal("10.0.0.99"));
  EXPECT_FALSE(Access::wasWalked(a, "10.0.0.99"));
  EXPECT_FALSE(a.GetLastPrinterReadings());
  EXPECT_EQ(CountLines(Access::logs(a), "forget-local"), 1);
}

}  // namespace
}  // namespace corvane::svc

// Collection rounds, identity checks, scans and device actions against a
// simulated customer site: each test runs alone in a namespace pair built by
// testing/netns/netns.sh (this process in the agent namespace,
// 10.203.0.2/24), with the printers of testing/site/site.sh (two simulated
// printers of different makes on links of their own, a host with only port
// 9100 open, an address where nothing listens) or its action targets, and the
// stand-in management server on loopback recording every event.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "svc/test_util.h"
#include "testing/http/httpfixture.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/netns.h"
#include "testing/peers.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kAcme = "10.203.0.3";
constexpr const char* kBrother = "10.203.0.4";
constexpr const char* kSilent = "10.203.0.9";
constexpr const char* kAcmeMAC = "00:17:c8:a1:b2:c3";
constexpr const char* kBrotherMAC = "00:80:77:31:01:07";
// The toner level (prtMarkerSuppliesLevel) of the Brother's only supply.
constexpr const char* kBrotherTonerOID = "1.3.6.1.2.1.43.11.1.1.9.1.1";

// Known from an earlier run of the agent: the ACME, seen behind another
// gateway, and the silent address.
constexpr const char* kSeeded = R"({"printers": {
  "10.203.0.3": {"ip": "10.203.0.3", "macAddresses": ["00:17:c8:a1:b2:c3"], "serialNumber": "ACM7001234",
                 "sysDescr": "ACME ColorPrint 700cdn", "firstSeenAt": "2024-01-01T00:00:00Z",
                 "lastSeenAt": "2024-04-30T10:00:00Z", "lastGatewayMAC": "02:00:00:00:00:77",
                 "lastSuccessAt": "2024-04-30T10:00:00Z"},
  "10.203.0.9": {"ip": "10.203.0.9", "macAddresses": ["00:1b:a9:00:00:09"], "serialNumber": "SILENT9",
                 "sysDescr": "Brother MFC-L2750DW series", "firstSeenAt": "2024-01-01T00:00:00Z",
                 "lastSeenAt": "2024-04-30T10:00:00Z", "lastSuccessAt": "2024-04-30T10:00:00Z"}
}})";

const std::vector<std::string> kAlwaysKeys = {
    "instanceId", "ip",           "totalPages",  "monoPages",     "colorPages",   "tonerBlack",
    "tonerCyan",  "tonerMagenta", "tonerYellow", "printerStatus", "serialNumber", "rawSnmp"};

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = testing::HarnessNetns();
    if (ns.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    ASSERT_TRUE(testing::InsideNetns(ns, "cvt-site-svc-"));
    auto s = testing::MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    bed.cfg.ServerURL = server->URL();
    bed.opts.host.interfaces = nullptr;  // the namespace's own: 10.203.0.0/24
    // Fractions of a second, so that time texts show theirs.
    bed.clock->Advance(250ms);
  }
  void TearDown() override {
    // The agent's log tells what the site did when a check failed.
    if (bed.agent && HasFailure())
      for (const auto& l : Access::logs(*bed.agent)) std::fprintf(stderr, "%s\n", l.c_str());
    bed.agent.reset();
    if (planted) Site::Run("stop");
  }

  static std::string Script() { return "bash " SITE_DIR "/site.sh"; }
  // site.sh with the site's folder and args; false when it failed.
  bool Run(const std::string& args) {
    const std::string log = peers.File("site.log");
    const std::string cmd = Script() + " " + args.substr(0, args.find(' ')) + " " + peers.Path() +
                            (args.find(' ') == std::string::npos ? "" : args.substr(args.find(' '))) + " >" + log +
                            " 2>&1 || (cat " + log + "; false)";
    return std::system(cmd.c_str()) == 0;
  }
  bool Plant(const std::string& layout) {
    planted = true;
    return Run("start " + layout);
  }

  // The started agent, linked to the server.
  Agent& Started() {
    Agent& a = bed.Make();
    EXPECT_FALSE(a.Start());
    for (int i = 0; i < 2400 && !(server->Live() == 1 && Access::connected(a)); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(Access::connected(a));
    EXPECT_TRUE(bed.clock->Settle(1));  // the main loop waits for its first tick
    return a;
  }

  // The next heartbeat (the main loop's tick on the fake clock); it comes
  // after every event queued before it.
  json Heartbeat() {
    const int n = static_cast<int>(server->Events("agent:heartbeat").size()) + 1;
    bed.clock->Advance(30s);
    EXPECT_FALSE(server->WaitEvents("agent:heartbeat", n, 10s));
    EXPECT_TRUE(bed.clock->Settle(1));
    auto beats = server->Events("agent:heartbeat");
    return beats.size() >= static_cast<size_t>(n) ? beats[n - 1].data : json();
  }

  std::vector<json> Readings(const std::string& ip = "") {
    std::vector<json> out;
    for (auto& e : server->Events("agent:printer:reading")) {
      if (ip.empty() || e.data["ip"] == ip) out.push_back(e.data);
    }
    return out;
  }

  testing::TempDir peers{"corvane-svc-site", 0755};
  bool planted = false;
  AgentBed bed;
  std::unique_ptr<testing::MgmtServer> server;
};

TEST_F(Site, RoundsSendOnlyWhatChangedAndTheHeartbeatCarriesTheirCounts) {
  ASSERT_TRUE(Plant("printers"));
  bed.WritePrinters(kSeeded);
  Agent& a = Started();
  Access::merge(a, {{kBrother, "Brother HL-L6400DW series"}}, bed.clock->Now());
  ASSERT_EQ(Access::roster(a).size(), 3u);

  // First round: both printers sent with their whole MIB, the silent one
  // counted against its health.
  Access::runCollect(a);
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 2, 10s));
  auto beat = Heartbeat();
  ASSERT_EQ(Readings().size(), 2u);
  struct Want {
    const char* ip;
    const char* mac;
    const char* serial;
    int64_t pages, tonerK;
  } wants[] = {{kAcme, kAcmeMAC, "ACM7001234", 20500, 81}, {kBrother, kBrotherMAC, "E73104K5N512345", 48211, 50}};
  for (const auto& w : wants) {
    auto r = Readings(w.ip);
    ASSERT_EQ(r.size(), 1u) << w.ip;
    for (const auto& k : kAlwaysKeys) EXPECT_TRUE(r[0].contains(k)) << w.ip << " " << k;
    EXPECT_EQ(r[0]["instanceId"], "inst-1");
    EXPECT_EQ(r[0]["serialNumber"], w.serial);
    EXPECT_EQ(r[0]["totalPages"], w.pages);
    EXPECT_EQ(r[0]["tonerBlack"], w.tonerK);
    EXPECT_EQ(r[0]["macAddresses"], json::array({w.mac})) << w.ip;
    EXPECT_TRUE(r[0]["rawSnmpFull"].is_object() && !r[0]["rawSnmpFull"].empty()) << w.ip;
    for (const char* never : {"firmware", "sysObjectId", "catalogModelId", "catalogVersion", "collectedAt"}) {
      EXPECT_FALSE(r[0].contains(never)) << never;
    }
    EXPECT_TRUE(Access::wasWalked(a, w.ip));
    auto id = Access::store(a).GetIdentity(w.ip);
    ASSERT_TRUE(id) << w.ip;
    EXPECT_EQ(id->MACAddresses, std::vector<std::string>{w.mac});
  }
  ASSERT_TRUE(beat.contains("collectionStats")) << beat.dump();
  auto stats = beat["collectionStats"];
  EXPECT_EQ(stats["scannedIps"], 3);
  EXPECT_EQ(stats["respondedIps"], 2);
  EXPECT_EQ(stats["snmpTimeouts"], 1);
  EXPECT_EQ(stats["snmpErrors"], 0);
  EXPECT_EQ(stats["devicesRead"], 2);
  EXPECT_FALSE(Heartbeat().contains("collectionStats"));  // carried once
  EXPECT_EQ(a.GetKnownPrinterHealth()[kSilent].ConsecutiveFailures, 1);
  EXPECT_EQ(Access::store(a).GetIdentity(kSilent)->ConsecutiveFailures, 1);
  // Each read of the silent printer waits out every time-out (half a
  // minute): the later rounds go without it.
  ASSERT_TRUE(a.ForgetPrinterLocal(kSilent));
  // The Brother is new; the ACME, confirmed behind a new gateway, makes the
  // agent trust that gateway, on disk too.
  EXPECT_EQ(CountLines(Access::logs(a),
                       "identity learn: ip=10.203.0.4 macs=[00:80:77:31:01:07] "
                       "serial=\"E73104K5N512345\" gateway=02:00:00:00:00:01"),
            1);
  EXPECT_EQ(CountLines(Access::logs(a), "identity learn: ip=10.203.0.3"), 0);
  EXPECT_EQ(Access::config(a).TrustedGatewayMACs, std::vector<std::string>{"02:00:00:00:00:01"});
  auto onDisk = config::Load(bed.Path("config.json"));
  ASSERT_TRUE(onDisk) << onDisk.error();
  EXPECT_EQ(onDisk->TrustedGatewayMACs, std::vector<std::string>{"02:00:00:00:00:01"});

  // Nothing changed: nothing sent, without a walk.
  Access::runCollect(a);
  Heartbeat();
  EXPECT_EQ(Readings().size(), 2u);
  EXPECT_EQ(CountLines(Access::logs(a), "reading skipped (no change): ip=10.203.0.3 pages=20500"), 1);
  EXPECT_EQ(CountLines(Access::logs(a), "reading skipped (no change): ip=10.203.0.4 pages=48211"), 1);
  // The gateway was trusted once.
  EXPECT_EQ(Access::config(a).TrustedGatewayMACs, std::vector<std::string>{"02:00:00:00:00:01"});
  EXPECT_EQ(
      CountLines(Access::logs(a), "auto-trust: new gateway 02:00:00:00:00:01 trusted (printer identity confirmed)"), 1);

  // One toner level changed in the simulator: that printer alone.
  ASSERT_TRUE(Run("set 4 " + std::string(kBrotherTonerOID) + " 2 2000"));
  Access::runCollect(a);
  Heartbeat();
  auto b = Readings(kBrother);
  ASSERT_EQ(Readings().size(), 3u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["tonerBlack"], 25);
  EXPECT_FALSE(b[1].contains("rawSnmpFull"));
  EXPECT_FALSE(b[1].contains("identityChanged"));
  EXPECT_EQ(CountLines(Access::logs(a), "collect round: 3 ip(s), 2 responderam, 1 sem resposta, 0 sem SNMP"), 1);
  EXPECT_EQ(CountLines(Access::logs(a), "collect round: 2 ip(s), 2 responderam, 0 sem resposta, 0 sem SNMP"), 2);
  EXPECT_EQ(CountLines(Access::logs(a), "reading sent: ip=10.203.0.4 pages=48211 tonerK=25% (no template)"), 1);

  // A page count the printer no longer gives: sent every round, even with
  // nothing else changed.
  ASSERT_TRUE(Run("set 4 1.3.6.1.2.1.43.10.2.1.4.1.1 4 none"));
  for (int round = 1; round <= 2; ++round) {
    Access::runCollect(a);
    Heartbeat();
    auto sent = Readings(kBrother);
    ASSERT_EQ(sent.size(), 2u + round);
    EXPECT_EQ(sent.back()["totalPages"], -1);
  }
  EXPECT_EQ(Readings(kAcme).size(), 1u);
}

// A printer on the agent's own address whose supplies column never ends (a
// new, larger OID in every answer), whose mono count is negative and whose
// colour count is digits between control bytes.
constexpr const char* kHostile = "10.203.0.2";
constexpr const char* kEndlessSupplies = R"({"mib": [
  ["1.3.6.1.2.1.1.1.0", "octets", "Hostile Printer 1"],
  ["1.3.6.1.2.1.1.5.0", "octets", "hostile"],
  ["1.3.6.1.2.1.43.10.2.1.4.1.1", "counter32", 777],
  ["1.3.6.1.2.1.43.10.2.1.4.1.2", "integer", -5],
  ["1.3.6.1.2.1.43.10.2.1.4.1.3", "hex", "0132003334023500"]],
  "endless": [["1.3.6.1.2.1.43.11.1.1.9.1", "integer", 40]]})";

TEST_F(Site, AnEndlessTableHoldsNeitherTheRoundNorTheGoodPrinters) {
  ASSERT_TRUE(Plant("printers"));
  testing::FakeSnmpAgent hostile(kHostile, kEndlessSupplies);
  Agent& a = Started();
  Access::merge(a, {{kAcme, "ACME ColorPrint 700cdn"}, {kBrother, "Brother HL-L6400DW series"}, {kHostile, "Hostile"}},
                bed.clock->Now());

  Access::runCollect(a);
  auto beat = Heartbeat();
  ASSERT_TRUE(beat.contains("collectionStats")) << beat.dump();
  EXPECT_EQ(beat["collectionStats"]["scannedIps"], 3);
  EXPECT_EQ(beat["collectionStats"]["respondedIps"], 3);
  EXPECT_EQ(beat["collectionStats"]["devicesRead"], 3);
  EXPECT_EQ(
      CountLines(Access::logs(a), "supplies walk failed: snmpx: walk 1.3.6.1.2.1.43.11.1.1: stopped at 3000 values"),
      1);
  auto h = Readings(kHostile);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["totalPages"], 777);
  EXPECT_EQ(h[0]["monoPages"], -1);
  EXPECT_EQ(h[0]["colorPages"], -1);
  EXPECT_EQ(h[0]["rawSnmp"]["1.3.6.1.2.1.43.10.2.1.4.1.3"], "2345");
  EXPECT_LE(h[0]["rawSnmp"].size(), 3100u);
  EXPECT_EQ(h[0]["rawSnmpFullTruncated"], true);

  // The next round reads every printer again.
  Access::runCollect(a);
  EXPECT_TRUE(Heartbeat().contains("collectionStats"));
  for (const char* line : {"reading skipped (no change): ip=10.203.0.3 pages=20500",
                           "reading skipped (no change): ip=10.203.0.4 pages=48211",
                           "reading skipped (no change): ip=10.203.0.2 pages=777"}) {
    EXPECT_EQ(CountLines(Access::logs(a), line), 1) << line;
  }

  // A reading that could not go while the link was down goes with the next
  // round, though nothing changed since.
  ASSERT_TRUE(Run("set 4 " + std::string(kBrotherTonerOID) + " 2 2000"));
  ASSERT_FALSE(server->Down());
  for (int i = 0; i < 2400 && Access::connected(a); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(Access::connected(a));
  Access::runCollect(a);
  EXPECT_EQ(CountLines(Access::logs(a), "reading not sent: ip=10.203.0.4"), 1);
  ASSERT_FALSE(server->Up());
  for (int i = 0; i < 2400 && !(server->Live() == 1 && Access::connected(a)); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(Access::connected(a));
  Access::runCollect(a);
  Heartbeat();
  auto b = Readings(kBrother);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["tonerBlack"], 25);
  EXPECT_EQ(CountLines(Access::logs(a), "reading sent: ip=10.203.0.4 pages=48211 tonerK=25% (no template)"), 1);
  EXPECT_EQ(Readings(kAcme).size(), 1u);
}

TEST_F(Site, ASwappedPrinterIsReportedOnceAndWalkedAgain) {
  ASSERT_TRUE(Plant("printers"));
  Agent& a = Started();
  Access::merge(a, {{kAcme, "ACME ColorPrint 700cdn"}}, bed.clock->Now());
  Access::runCollect(a);
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 1, 10s));

  // Another printer at the same address: other serial, other MAC.
  ASSERT_TRUE(Run("swap 3 ACM7009999 00:17:c8:00:00:99"));
  Access::runCollect(a);
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 2, 10s));
  auto r = Readings(kAcme)[1];
  EXPECT_EQ(r["identityChanged"], true);
  EXPECT_EQ(r["serialNumber"], "ACM7009999");
  auto prev = r["previousIdentity"];
  EXPECT_EQ(prev["reason"], "serial");
  EXPECT_EQ(prev["previousSerial"], "ACM7001234");
  EXPECT_EQ(prev["previousMacs"], json::array({kAcmeMAC}));
  // RFC 3339 with the fraction and the local offset of the agent's clock.
  EXPECT_EQ(prev["detectedAt"], bed.clock->Now().Local().RFC3339Nano());
  EXPECT_NE(prev["detectedAt"].get<std::string>().find(".25"), std::string::npos);
  EXPECT_FALSE(r.contains("rawSnmpFull"));  // this round skipped the walk
  EXPECT_EQ(Access::store(a).GetIdentity(kAcme)->SerialNumber, "ACM7009999");
  EXPECT_FALSE(Access::wasWalked(a, kAcme));

  // The next round walks it again and sends that walk once.
  Access::runCollect(a);
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 3, 10s));
  auto again = Readings(kAcme)[2];
  EXPECT_FALSE(again.contains("identityChanged"));
  EXPECT_TRUE(again.contains("rawSnmpFull"));
  EXPECT_TRUE(Access::wasWalked(a, kAcme));
  Access::runCollect(a);
  Heartbeat();
  EXPECT_EQ(Readings(kAcme).size(), 3u);

  // Swapped once more, then read by a round and a single read at once:
  // one swap, one identity.
  ASSERT_TRUE(Run("swap 3 ACM7005555 00:17:c8:00:00:55"));
  std::thread round([&] { Access::runCollect(a); });
  std::thread single([&] { EXPECT_TRUE(Access::collectIP(a, kAcme, "")); });
  round.join();
  single.join();
  Heartbeat();
  // The single read always sends; the round's read may find the other's
  // held copy unchanged.
  auto last = Readings(kAcme);
  ASSERT_GE(last.size(), 4u);
  int swaps = 0;
  for (size_t i = 3; i < last.size(); ++i) {
    if (last[i].contains("identityChanged")) {
      ++swaps;
      EXPECT_EQ(last[i]["previousIdentity"]["previousSerial"], "ACM7009999");
    }
  }
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(CountLines(Access::logs(a), "identity swap: ip=10.203.0.3 reason=serial previousSerial=\"ACM7009999\""), 1);
  EXPECT_EQ(Access::store(a).Count(), 1u);
  EXPECT_EQ(Access::store(a).GetIdentity(kAcme)->SerialNumber, "ACM7005555");
}

TEST_F(Site, AServerScanReportsTheSubnetAndCollectsOnce) {
  ASSERT_TRUE(Plant("printers"));
  Agent& a = Started();
  Access::handleCommand(a, R"({"action":"scan_now"})");
  for (int i = 0; i < 12000 && !a.ScanStatus().Running; ++i) std::this_thread::sleep_for(5ms);
  Access::handleCommand(a, R"({"action":"scan_now"})");
  ASSERT_FALSE(server->WaitEvents("agent:scan:result", 1, 60s));
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 2, 30s));
  for (int i = 0; i < 2400 && CountLines(Access::logs(a), "collect round:") == 0; ++i)
    std::this_thread::sleep_for(25ms);

  auto results = server->Events("agent:scan:result");
  ASSERT_EQ(results.size(), 1u);
  auto res = results[0].data;
  EXPECT_EQ(res["instanceId"], "inst-1");
  EXPECT_EQ(res["ipRange"], "10.203.0.0/24");
  EXPECT_EQ(res["collected"], true);
  std::map<std::string, bool> hosts;
  for (const auto& h : res["hosts"]) hosts[h["ip"]] = h["isPrinter"];
  EXPECT_EQ(hosts[kAcme], true);
  EXPECT_EQ(hosts[kBrother], true);
  ASSERT_TRUE(hosts.count("10.203.0.5"));
  EXPECT_EQ(hosts["10.203.0.5"], false);  // port 9100 alone

  const auto logs = Access::logs(a);
  EXPECT_EQ(CountLines(logs, "scan (server) ignorado: varredura já em curso"), 1);
  EXPECT_EQ(CountLines(logs, "starting network scan on [10.203.0.0/24]"), 1);
  EXPECT_EQ(CountLines(logs, "scan result sent: subnet=10.203.0.0/24 hosts="), 1);
  EXPECT_EQ(CountLines(logs, "scan complete: 2 printer(s) discovered, 2 known (0 before)"), 1);
  EXPECT_EQ(CountLines(logs, "collect round: 2 ip(s), 2 responderam"), 1);
  auto st = a.ScanStatus();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Source, "server");
  EXPECT_EQ(st.Printers, 2);
  EXPECT_EQ(st.NewPrinters, 2);
  EXPECT_EQ(st.SubnetsDone, 1);
  EXPECT_EQ(Readings().size(), 2u);
}

// The server's own events: "agent:scan:trigger" without a payload scans the
// site and collects after it; "agent:collect:trigger" starts a round.
TEST_F(Site, TheServersTriggersStartAScanAndARound) {
  ASSERT_TRUE(Plant("printers"));
  Agent& a = Started();
  ASSERT_FALSE(server->Emit("agent:scan:trigger", nullptr));
  ASSERT_FALSE(server->WaitEvents("agent:scan:result", 1, 60s));
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 2, 30s));
  for (int i = 0; i < 2400 && CountLines(Access::logs(a), "collect round:") == 0; ++i)
    std::this_thread::sleep_for(25ms);
  auto res = server->Events("agent:scan:result")[0].data;
  EXPECT_EQ(res["ipRange"], "10.203.0.0/24");
  EXPECT_EQ(res["collected"], true);
  auto st = a.ScanStatus();
  EXPECT_EQ(st.Source, "server");
  EXPECT_EQ(st.Printers, 2);
  EXPECT_EQ(CountLines(Access::logs(a), "collect round: 2 ip(s), 2 responderam"), 1);

  // One toner level changed: the round the server asks for sends that
  // printer alone.
  ASSERT_TRUE(Run("set 4 " + std::string(kBrotherTonerOID) + " 2 2000"));
  ASSERT_FALSE(server->Emit("agent:collect:trigger", nullptr));
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 3, 30s));
  for (int i = 0; i < 2400 && CountLines(Access::logs(a), "collect round:") < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(CountLines(Access::logs(a), "collect round: 2 ip(s), 2 responderam"), 2);
  auto readings = Readings();
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[2]["ip"], kBrother);
  EXPECT_EQ(readings[2]["tonerBlack"], 25);
  EXPECT_EQ(server->Events("agent:scan:result").size(), 1u);
}

TEST_F(Site, AnIPPOnlyPrinterIsSentWithAnEmptyRawTable) {
  // ippeveprinter on 10.203.0.2:631, where no SNMP agent listens; known by
  // its serial, so that the round's identity check confirms it at once.
  ASSERT_TRUE(Plant("actions"));
  bed.WritePrinters(R"({"printers": {"10.203.0.2": {"ip": "10.203.0.2", "serialNumber": "E78451K9N123456",
      "sysDescr": "Brother HL-L8360CDW", "firstSeenAt": "2024-01-01T00:00:00Z",
      "lastSeenAt": "2024-04-30T10:00:00Z", "lastSuccessAt": "2024-04-30T10:00:00Z"}}})");
  Agent& a = Started();
  Access::runCollect(a);
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 1, 30s));
  const auto r = Readings("10.203.0.2");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["identitySource"], "ipp:631/ipp/print");
  EXPECT_EQ(r[0]["totalPages"], -1);
  ASSERT_TRUE(r[0].contains("rawSnmp"));
  EXPECT_EQ(r[0]["rawSnmp"], json::object()) << r[0].dump();
  EXPECT_FALSE(r[0].contains("rawSnmpFull"));
}

TEST_F(Site, DeviceActionsOverHTTPAndIPPReportTheirResults) {
  ASSERT_TRUE(Plant("actions"));
  testing::HttpFixture web("10.203.0.2", 80);
  web.Handle("/hello", [](const testing::HttpRequest&) { return testing::HttpReply{200, {}, "olá"}; });
  Agent& a = Started();
  Access::handleCommand(a, R"({"action":"device_action","data":{"actionId":"act-http","deviceId":"dev-1",
      "ip":"10.203.0.2","timeoutMs":5000,"action":{"key":"ping","name":"Ping","transport":"HTTP",
      "request":{"method":"GET","path":"/hello"}}}})");
  Access::handleCommand(a, R"({"action":"device_action","data":{"actionId":"act-ipp","ip":"10.203.0.2",
      "timeoutMs":10000,"action":{"key":"attrs","name":"Atributos","transport":"IPP",
      "request":{"operation":11}}}})");
  Access::handleCommand(a, R"({"action":"device_action","data":{"ip":"10.203.0.2"}})");
  ASSERT_FALSE(server->WaitEvents("agent:action:result", 3, 30s));
  std::map<std::string, json> byID;
  for (auto& e : server->Events("agent:action:result")) byID[e.data.value("actionId", "")] = e.data;
  ASSERT_EQ(byID.size(), 3u);
  struct {
    const char* id;
    const char* status;
  } wants[] = {{"act-http", "DONE"}, {"act-ipp", "DONE"}, {"", "FAILED"}};
  for (const auto& w : wants) {
    auto r = byID[w.id];
    EXPECT_EQ(r["status"], w.status) << r.dump();
    EXPECT_EQ(r["output"]["instanceId"], "inst-1") << r.dump();
  }
  EXPECT_EQ(byID["act-http"]["deviceId"], "dev-1");
  EXPECT_EQ(byID["act-http"]["ok"], true);
  EXPECT_EQ(web.Requests().size(), 1u);

  // With the link down, the result goes through the fire-and-forget queue
  // once and arrives after the reconnect; the action ran once.
  ASSERT_FALSE(server->Down());
  for (int i = 0; i < 2400 && Access::connected(a); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(Access::connected(a));
  Access::handleCommand(a, R"({"action":"device_action","data":{"actionId":"act-late","ip":"10.203.0.2",
      "timeoutMs":5000,"action":{"transport":"HTTP","request":{"method":"GET","path":"/hello"}}}})");
  for (int i = 0; i < 400 && CountLines(Access::logs(a), "device_action act-late: result not sent") == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(server->Up());
  ASSERT_FALSE(server->WaitEvents("agent:action:result", 4, 30s));
  EXPECT_EQ(CountLines(Access::logs(a),
                       "device_action act-late: result not sent (ws: not connected) — retrying "
                       "fire-and-forget"),
            1);
  EXPECT_EQ(web.Requests().size(), 2u);
}

// More device actions than run at once wait in line without a thread each,
// and one that finds the line full is answered at once: every command gets
// its one result.
TEST_F(Site, EveryDeviceActionGetsOneResultWhenMoreComeThanRun) {
  ASSERT_TRUE(Plant("actions"));
  std::optional<testing::HttpFixture> web(std::in_place, "10.203.0.2", 80);
  web->Handle("/stall", [](const testing::HttpRequest&) {
    testing::HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  // A line of 1 MiB: every running action ends at its time limit (110 s at
  // most), and the default 64 MiB takes longer than that to parse and
  // re-encode in a sanitizer build on a loaded machine.
  bed.opts.actionLine.bytes = size_t{1} << 20;
  Agent& a = Started();
  auto command = [](const std::string& id, int64_t timeoutMs, size_t pad) {
    json data = {{"actionId", id},
                 {"ip", "10.203.0.2"},
                 {"timeoutMs", timeoutMs},
                 {"action", {{"transport", "HTTP"}, {"request", {{"method", "GET"}, {"path", "/stall"}}}}}};
    if (pad > 0) data["pad"] = std::string(pad, 'x');
    return json{{"action", "device_action"}, {"data", data}}.dump();
  };
  // Eight run until the printer goes; once each has taken its command from
  // the line (the printer has all eight requests), two of 400 kB wait and a
  // third passes the line's 1 MiB and is refused at once.
  for (int i = 0; i < 8; ++i) Access::handleCommand(a, command("run-" + std::to_string(i), 110'000, 0));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       web->Requests().size() < 8 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(web->Requests().size(), 8u);
  for (int i = 0; i < 2; ++i) Access::handleCommand(a, command("wait-" + std::to_string(i), 110'000, 400'000));
  Access::handleCommand(a, command("refused", 110'000, 400'000));
  ASSERT_FALSE(server->WaitEvents("agent:action:result", 1, 60s));
  web.reset();  // the running ones fail, then the waiting ones
  ASSERT_FALSE(server->WaitEvents("agent:action:result", 11, 60s));
  const auto events = server->Events("agent:action:result");
  std::map<std::string, json> byID;
  for (const auto& e : events) byID[e.data.value("actionId", "")] = e.data;
  EXPECT_EQ(events.size(), 11u);
  ASSERT_EQ(byID.size(), 11u);
  EXPECT_EQ(events.front().data["actionId"], "refused")
      << "answered before any action ended; the first was " << events.front().data.dump();
  EXPECT_EQ(byID["refused"], (json{{"actionId", "refused"},
                                   {"ok", false},
                                   {"status", "FAILED"},
                                   {"output", {{"instanceId", "inst-1"}}},
                                   {"error", "agent busy: 2 device actions already waiting"},
                                   {"durationMs", 0}}));
  for (const auto& [id, r] : byID) {
    if (id == "refused") continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(r["status"], "FAILED");
    EXPECT_THAT(r.value("error", ""), ::testing::StartsWith("Get \"http://10.203.0.2/stall\": "));
  }
  EXPECT_EQ(CountLines(Access::logs(a), "device_action: 2 waiting — refused"), 1);
}

}  // namespace
}  // namespace corvane::svc

// The reading payload key by key, and the round's guards that need no
// printer: the single-flight claim, the empty roster, bad collect-ip and
// command payloads.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "svc/test_util.h"
#include "testing/http/httpfixture.h"
#include "testing/peers.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

const std::vector<std::string> kAlways = {"instanceId",   "ip",        "totalPages",   "monoPages",   "colorPages",
                                          "tonerBlack",   "tonerCyan", "tonerMagenta", "tonerYellow", "printerStatus",
                                          "serialNumber", "rawSnmp"};

TEST(Payload, ABareReadingHoldsExactlyTheTwelveKeys) {
  collector::PrinterReading r;
  r.IP = "10.0.0.7";
  r.Firmware = "1.2";
  r.SysObjectID = "1.3.6.1.4.1.11";
  r.CatalogModelID = "m-1";
  r.CatalogVersion = 7;
  r.CollectedAt = base::Time::Now();
  auto p = buildReadingPayload("inst-1", r, {}, std::nullopt);
  EXPECT_EQ(Keys(p), kAlways);
  EXPECT_EQ(json::parse(p.dump()), json::parse(R"({"instanceId":"inst-1","ip":"10.0.0.7","totalPages":-1,
      "monoPages":-1,"colorPages":-1,"tonerBlack":-1,"tonerCyan":-1,"tonerMagenta":-1,"tonerYellow":-1,
      "printerStatus":"unknown","serialNumber":"","rawSnmp":{}})"));
}

TEST(Payload, AFullReadingAddsTheOptionalKeysInOrder) {
  collector::PrinterReading r;
  r.IP = "10.0.0.7";
  r.TotalPages = 20500;
  r.MonoPages = 14200;
  r.ColorPages = 6300;
  r.TonerBlack = 81;
  r.PrinterStatus = "idle";
  r.SerialNumber = "ACM7001234";
  r.RawSnmp = {{"1.3.6.1.2.1.1.1.0", "ACME"}};
  r.RawSnmpFull = {{"1.3.6.1.2.1.1.1.0", "ACME"}, {"1.3.6.1.2.1.1.5.0", "acme"}};
  r.RawSnmpFullTruncated = true;
  r.Manufacturer = "ACME";
  r.Model = "ColorPrint 700cdn";
  r.Hostname = "acme-cp700";
  r.SysDescr = "ACME ColorPrint 700cdn; FW 7.1";
  r.IdentitySource = "snmp";
  r.Consumables = {{"toner_1", "Black Toner", "toner", 81}};
  r.Counters = {{"scans", "Scans", 12, ""}};
  IdentitySwap swap{"OLD1", {"00:11:22:33:44:55"}, "serial", base::Time::FromUnixNano(1714550400'500000000LL, true)};
  auto p = buildReadingPayload("inst-1", r, {"00:17:c8:a1:b2:c3"}, swap);
  std::vector<std::string> want = kAlways;
  for (const char* k :
       {"manufacturer", "model", "hostname", "sysDescr", "identitySource", "macAddresses", "identityChanged",
        "previousIdentity", "consumables", "counters", "rawSnmpFull", "rawSnmpFullTruncated"}) {
    want.push_back(k);
  }
  EXPECT_EQ(Keys(p), want);
  EXPECT_EQ(p["rawSnmp"], (nlohmann::ordered_json{{"1.3.6.1.2.1.1.1.0", "ACME"}}));
  EXPECT_EQ(p["macAddresses"], (nlohmann::ordered_json{"00:17:c8:a1:b2:c3"}));
  EXPECT_EQ(p["identityChanged"], true);
  EXPECT_EQ(p["previousIdentity"]["detectedAt"], "2024-05-01T08:00:00.5Z");
  EXPECT_EQ(p["consumables"][0].dump(), R"({"key":"toner_1","name":"Black Toner","type":"toner","levelPct":81})");
  EXPECT_EQ(p["counters"][0].dump(), R"({"key":"scans","name":"Scans","value":12})");
  EXPECT_EQ(p["rawSnmpFull"].size(), 2u);
}

TEST(Payload, ATruncationMarkWithoutAWalkIsLeftOut) {
  collector::PrinterReading r;
  r.RawSnmpFullTruncated = true;
  auto p = buildReadingPayload("i", r, {}, std::nullopt);
  EXPECT_FALSE(p.contains("rawSnmpFull"));
  EXPECT_FALSE(p.contains("rawSnmpFullTruncated"));
}

TEST(Payload, InvalidUTF8IsReplacedNeverThrown) {
  collector::PrinterReading r;
  r.SysDescr = "Impressora Escrit\xf3rio";                          // Latin-1
  r.RawSnmp = {{"1.3.6.1.2.1.1.1.0", "Impressora Escrit\xf3rio"}};  // as read
  r.RawSnmpFull = {{"1.3.6.1.4.1.1.1", std::string("\xff\xfe\x00\x01", 4)}};
  r.Consumables = {{"k", "T\xe9ner", "toner", 5}};
  r.Counters = {{"c", "P\xe1ginas", 7, "p\xe1g"}};
  auto p = buildReadingPayload("i", r, {}, std::nullopt);
  std::string text;
  ASSERT_NO_THROW(text = p.dump());  // the default dump throws on invalid UTF-8
  auto back = json::parse(text);
  EXPECT_EQ(back["sysDescr"], "Impressora Escrit\xEF\xBF\xBDrio");
  EXPECT_EQ(back["rawSnmp"]["1.3.6.1.2.1.1.1.0"], "Impressora Escrit\xEF\xBF\xBDrio");
  EXPECT_EQ(back["rawSnmpFull"]["1.3.6.1.4.1.1.1"], std::string("\xEF\xBF\xBD\x00\x01", 5));
  EXPECT_EQ(back["consumables"][0]["name"], "T\xEF\xBF\xBDner");
  EXPECT_EQ(back["counters"][0]["name"], "P\xEF\xBF\xBDginas");
  EXPECT_EQ(back["counters"][0]["unit"], "p\xEF\xBF\xBDg");
}

// A catalog cache with a base layer, a model layer over it, and a model
// whose layer extends one the catalog lacks.
constexpr const char* kCatalog = R"({"etag": "\"v3\"", "catalog": {
  "catalogVersion": 3, "schemaVersion": "1.0.0",
  "profiles": [
    {"key": "base", "scope": "global", "revision": 1, "document": {"schemaVersion": "1.0.0"}},
    {"key": "acme-cp700", "scope": "model", "extends": ["base"], "revision": 2, "document": {"schemaVersion": "1.0.0"}},
    {"key": "ghost", "scope": "model", "extends": ["nowhere"], "revision": 1, "document": {"schemaVersion": "1.0.0"}}
  ],
  "models": [
    {"id": "m-cp700", "manufacturer": "ACME", "model": "ColorPrint 700cdn", "aliases": ["ColorPrint 700"],
     "profileKey": "acme-cp700"},
    {"id": "m-ghost", "manufacturer": "Ghost", "model": "G1", "aliases": ["Ghost G1"], "profileKey": "ghost"}
  ]}})";

TEST(Profile, ResolvedFromTheCatalogWithTheHeldReadingsHints) {
  {
    AgentBed bed;
    Agent& a = bed.Make();
    EXPECT_FALSE(Access::profileFor(a, "10.0.0.7", "ACME ColorPrint 700cdn"));  // no catalog held
  }
  AgentBed bed;
  std::ofstream(bed.Path("catalog.json")) << kCatalog;
  Agent& a = bed.Make();
  struct {
    const char* ip;
    const char* desc;
    std::vector<std::string> chain;  // empty: none
    const char* line;
  } cases[] = {
      {"10.0.0.7",
       "ACME ColorPrint 700cdn; FW 7.1",
       {"base", "acme-cp700"},
       "catalog: 10.0.0.7 matched ACME ColorPrint 700cdn (chain [base acme-cp700])"},
      // A held reading's model stands in for a description that names nothing.
      {"10.0.0.8", "box", {"base", "acme-cp700"}, "catalog: 10.0.0.8 matched ACME ColorPrint 700cdn"},
      {"10.0.0.9", "Generic printer", {"base"}, nullptr},
      {"10.0.0.10", "Ghost G1", {}, "catalog: no profile for 10.0.0.10 ("},
  };
  collector::PrinterReading held;
  held.IP = "10.0.0.8";
  held.Model = "ACME ColorPrint 700cdn";
  Access::storeReading(a, held);
  for (const auto& c : cases) {
    auto got = Access::profileFor(a, c.ip, c.desc);
    if (c.chain.empty()) {
      EXPECT_FALSE(got) << c.ip;
    } else {
      ASSERT_TRUE(got) << c.ip;
      EXPECT_EQ(got->Chain, c.chain) << c.ip;
    }
    if (c.line) {
      EXPECT_EQ(CountLines(Access::logs(a), c.line), 1) << c.line;
    }
  }
  EXPECT_EQ(CountLines(Access::logs(a), "catalog: 10.0.0.9"), 0);
}

TEST(Round, ASecondClaimIsRefusedAndAnEmptyRosterReleasesTheClaim) {
  AgentBed bed;
  Agent& a = bed.Make();
  Access::runCollect(a);
  Access::runCollect(a);
  auto logs = Access::logs(a);
  EXPECT_EQ(CountLines(logs, "collect: no known printers, skipping"), 2);
  EXPECT_EQ(CountLines(logs, "collect: já há uma coleta em curso"), 0);
  EXPECT_EQ(a.GetLastPrinterReadings(), std::nullopt);

  ASSERT_TRUE(Access::claimRound(a));
  Access::runCollect(a);
  EXPECT_EQ(CountLines(Access::logs(a), "collect: já há uma coleta em curso, pedido ignorado"), 1);
}

TEST(Forget, WinsOverAReadThatBeganBeforeIt) {
  // A known printer whose SNMP agent shows nothing and whose web server
  // answers the identity probe only when the test lets it: the forget comes
  // while the read waits for that answer.
  constexpr const char* kIP = "127.0.0.231";
  struct Case {
    const char* name;
    std::function<void(Agent&)> forget;
    int reads;  // readings sent: the server's forget reads the printer again
  };
  const Case cases[] = {
      // What the local API's forget does.
      {"by the user", [](Agent& a) { EXPECT_TRUE(a.ForgetPrinterLocal(kIP)); }, 0},
      {"by the server", [](Agent& a) { Access::dispatch(a, "agent:printer:forget", R"({"ip":"127.0.0.231"})"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSnmpAgent snmp(kIP, "{}");
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0;
    bool release = false;
    testing::HttpFixture web(kIP, 80);
    web.Handle("*", [&](const testing::HttpRequest&) {
      std::unique_lock lk(mu);
      ++asked;
      cv.notify_all();
      cv.wait_for(lk, 30s, [&] { return release; });
      return testing::HttpReply{404, {}, ""};
    });
    AgentBed bed;
    bed.WritePrinters(R"({"printers":{"127.0.0.231":{"ip":"127.0.0.231","macAddresses":["00:17:c8:a1:b2:c3"],)"
                      R"("serialNumber":"WEB1","sysDescr":"Web printer","firstSeenAt":"2024-01-01T00:00:00Z",)"
                      R"("lastSeenAt":"2024-04-30T10:00:00Z","lastSuccessAt":"2024-04-30T10:00:00Z"}}})");
    Agent& a = bed.Make();
    ASSERT_EQ(Access::roster(a).count(kIP), 1u);

    std::optional<collector::PrinterReading> got;
    std::thread read([&] { got = Access::collectIP(a, kIP, "Web printer"); });
    bool waiting = false;
    {
      std::unique_lock lk(mu);
      waiting = cv.wait_for(lk, 30s, [&] { return asked > 0; });
    }
    if (waiting) c.forget(a);
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    read.join();
    ASSERT_TRUE(waiting) << "the read never reached the web server";
    EXPECT_FALSE(got) << "the read that began before the forget keeps nothing";
    for (int i = 0; i < 1200 && CountLines(Access::logs(a), "collect-ip result sent: ip=127.0.0.231") < c.reads; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    const auto logs = Access::logs(a);
    EXPECT_EQ(CountLines(logs, "reading dropped: ip=127.0.0.231 was forgotten while it was read"), 1);
    EXPECT_EQ(CountLines(logs, "collect-ip result sent: ip=127.0.0.231"), c.reads);
    if (c.reads == 0) {
      EXPECT_EQ(Access::roster(a).count(kIP), 0u);
      EXPECT_FALSE(a.GetLastPrinterReadings());
      EXPECT_FALSE(Access::store(a).GetIdentity(kIP));
    }
    bed.agent.reset();  // joins the server forget's own read
    std::ifstream in(bed.Path("printers.json"));
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Read again after the server's forget, the printer is learned afresh;
    // the forgotten identity never comes back.
    EXPECT_EQ(saved.find("WEB1"), std::string::npos) << saved;
    if (c.reads == 0) EXPECT_EQ(saved.find(kIP), std::string::npos) << saved;
  }
}

TEST(Commands, BadPayloadsAreLoggedAndStartNothing) {
  AgentBed bed;
  Agent& a = bed.Make();
  struct {
    const char* raw;
    const char* line;
  } collectIP[] = {
      {"{", "runCollectIP: invalid payload: "},
      {R"({"sysDescr":"x"})", "runCollectIP: invalid payload: <nil>"},
      {"null", "runCollectIP: invalid payload: <nil>"},
      {R"({"ip":5})", "runCollectIP: invalid payload: json: cannot unmarshal number into field collectIP.ip"},
      {R"({"ip":"printer.local; rm -rf"})", R"(runCollectIP: invalid payload: ip "printer.local; rm -rf" is not)"},
  };
  for (const auto& c : collectIP) {
    const int before = CountLines(Access::logs(a), c.line);
    Access::runCollectIP(a, c.raw);
    EXPECT_EQ(CountLines(Access::logs(a), c.line), before + 1) << c.raw;
  }
  struct {
    const char* raw;
    const char* line;
  } commands[] = {
      {"[1]", "malformed command: json: cannot unmarshal array"},
      {R"({"action":"reboot","data":{}})", "unknown command \"reboot\" — ignored"},
      {R"({"action":"a\"b\n"})", R"(unknown command "a\"b\n" — ignored)"},
  };
  for (const auto& c : commands) {
    const int before = CountLines(Access::logs(a), c.line);
    Access::handleCommand(a, c.raw);
    EXPECT_EQ(CountLines(Access::logs(a), c.line), before + 1) << c.raw;
  }
  EXPECT_EQ(CountLines(Access::logs(a), "collect-ip: requested"), 0);
  EXPECT_EQ(Access::tasks(a), 0u);
}

}  // namespace
}  // namespace corvane::svc

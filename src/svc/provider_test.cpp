// The local API's view of an agent that is not started: the records built
// from the roster, the readings, the health and the log ring, the update
// information, local actions, scans, session names, and the fleet
// operations while no link exists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "svc/test_util.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(FormatDuration, GivesWholeHoursThenMinutesAndSecondsBelowSixty) {
  struct Case {
    base::Duration span;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0h 0m 0s"},    {5s, "0h 0m 5s"},      {59999ms, "0h 0m 59s"},
      {3725s, "1h 2m 5s"}, {90061s, "25h 1m 1s"}, {3600s, "1h 0m 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.span), c.want);
  }
}

TEST(CompareHostIPs, OrdersAddressesByTheirBytesAndAnythingElseByText) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"10.0.0.9", "10.0.0.10", -1},    {"10.0.0.10", "10.0.0.9", 1},
      {"10.0.0.9", "10.0.0.9", 0},      {"::ffff:10.0.0.9", "10.0.0.10", -1},  // IPv4 written as IPv6
      {"192.168.1.2", "10.200.0.1", 1}, {"printer.local", "10.0.0.1", 1},      // plain text order: 'p' after '1'
      {"10.0.0.10", "10.0.0.9x", -1},                                          // not an address: text order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = compareHostIPs(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

TEST(MapCollectStatusToAPI, ErrorAndOfflineAreOfflineUnknownStaysAndEveryOtherWordIsOnline) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown"},        {"  ", "unknown"},    {"unknown", "unknown"}, {" Unknown ", "unknown"},
      {"error", "offline"},   {"ERROR", "offline"}, {"offline", "offline"}, {"idle", "online"},
      {"printing", "online"}, {"warmup", "online"}, {"sleeping", "online"},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(mapCollectStatusToAPI(word), want);
  }
}

class Provider : public ::testing::Test {
 protected:
  Agent& Make() {
    Agent& a = bed.Make();
    provider = std::make_unique<APIProvider>(&a, bed.clock->Now());
    return a;
  }

  AgentBed bed;
  std::unique_ptr<APIProvider> provider;
};

TEST_F(Provider, PrintersComeInAddressOrderWithReadingsAndHealth) {
  Agent& a = Make();
  EXPECT_TRUE(provider->GetPrinters().empty());

  const base::Time t0 = bed.clock->Now();
  Access::add(a, "10.0.0.10", "HP LaserJet", t0);
  Access::add(a, "10.0.0.9", "Brother HL", t0);
  Access::add(a, "10.0.0.100", "", t0);
  Access::success(a, "10.0.0.9", t0);
  EXPECT_FALSE(Access::failure(a, "10.0.0.10", t0.Add(1min)));

  collector::PrinterReading r;
  r.IP = "10.0.0.9";
  r.SerialNumber = "E78123";
  r.TotalPages = 1500;
  r.MonoPages = 1500;
  r.ColorPages = -1;
  r.PrinterStatus = " Error ";
  bed.clock->Advance(2min);
  Access::storeReading(a, r);
  r.IP = "10.0.0.10";
  r.SerialNumber = "";
  r.TotalPages = -1;
  r.MonoPages = -1;
  r.PrinterStatus = "idle";
  Access::storeReading(a, r);

  auto list = provider->GetPrinters();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].IP, "10.0.0.9");
  EXPECT_EQ(list[1].IP, "10.0.0.10");
  EXPECT_EQ(list[2].IP, "10.0.0.100");

  api::Printer want9;
  want9.IP = "10.0.0.9";
  want9.Model = "Brother HL";
  want9.Serial = "E78123";
  want9.Status = "offline";
  want9.TotalPages = 1500;
  want9.MonoPages = 1500;
  want9.ColorPages = -1;
  want9.LastCollect = t0.Add(2min);
  want9.LastSuccessAt = t0;
  want9.KnownSince = t0;
  EXPECT_EQ(list[0], want9);

  // An unknown total is left out; the failure count comes from the health.
  EXPECT_EQ(list[1].Status, "online");
  EXPECT_EQ(list[1].TotalPages, 0);
  EXPECT_EQ(list[1].MonoPages, -1);
  EXPECT_EQ(list[1].ConsecutiveFailures, 1);

  // Never read: unknown, nothing but the health's times.
  api::Printer never;
  never.IP = "10.0.0.100";
  never.Status = "unknown";
  never.KnownSince = t0;
  EXPECT_EQ(list[2], never);
}

TEST_F(Provider, StatusCarriesVersionIdentityUptimeHeartbeatAndNames) {
  bed.cfg.CustomerName = "Cliente X";
  Agent& a = Make();
  bed.clock->Advance(3725s);
  api::Status s = provider->GetStatus();
  EXPECT_EQ(s.Version, "2.4.7");
  EXPECT_FALSE(s.Connected);  // no link was made
  EXPECT_EQ(s.AgentID, "inst-1");
  EXPECT_EQ(s.Uptime, "1h 2m 5s");
  EXPECT_TRUE(s.LastHeartbeat.IsZero());
  EXPECT_TRUE(s.Collector);
  EXPECT_EQ(s.DisplayName, "PC de teste");
  EXPECT_EQ(s.CustomerName, "Cliente X");
  EXPECT_EQ(s.CompanyName, "");

  const base::Time beat = bed.clock->Now();
  Access::setHeartbeatAck(a, beat);
  Access::setCollector(a, false);
  s = provider->GetStatus();
  EXPECT_EQ(s.LastHeartbeat, beat);
  EXPECT_FALSE(s.Collector);
}

TEST_F(Provider, LogsAreFilteredByTheInferredLevelAndCutToTheLastCount) {
  Agent& a = Make();
  for (int i = 0; i < 60; ++i) Access::log(a, "WARN disco quase cheio " + std::to_string(i));
  Access::log(a, "fleet refresh (heartbeat) failed: boom");
  Access::log(a, "tudo bem");
  const size_t all = Access::logs(a).size();

  struct Case {
    const char* name;
    int64_t count;
    const char* level;
    size_t want;
    const char* last;  // the newest entry's text, when any
  };
  const Case cases[] = {
      {"warn, last 50", 50, "warn", 50, "WARN disco quase cheio 59"},
      {"level blank-trimmed and upper-cased", 500, " Warn ", 60, "WARN disco quase cheio 59"},
      {"error", 500, "error", 1, "fleet refresh (heartbeat) failed: boom"},
      {"no level: all", 500, "", all, "tudo bem"},
      {"WARNING matches nothing", 500, "WARNING", 0, nullptr},
      {"count 0", 0, "", 0, nullptr},
      {"negative count", -5, "", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->GetLogs(c.count, c.level);
    ASSERT_EQ(got.size(), c.want);
    if (c.last == nullptr) continue;
    EXPECT_THAT(got.back().Message, HasSubstr(c.last));
    EXPECT_EQ(got.back().Timestamp, bed.clock->Now());
    for (const auto& e : got) {
      if (std::string(c.level).empty()) continue;
      EXPECT_EQ(e.Level, base::ToUpperASCII(base::TrimSpace(c.level)));
    }
  }
  auto warn = provider->GetLogs(50, "warn");
  EXPECT_THAT(warn.front().Message, HasSubstr("WARN disco quase cheio 10"));  // oldest first
}

TEST_F(Provider, UpdateInformationFollowsAnnouncementApplyingAndFailure) {
  Make();
  EXPECT_EQ(provider->GetUpdateInfo(), (api::UpdateInfo{.ManagedByService = true}));

  provider->SetUpdateState("failed", "sem rede");
  EXPECT_EQ(provider->GetUpdateInfo(),
            (api::UpdateInfo{.State = "failed", .ManagedByService = true, .Error = "sem rede"}));

  provider->SetUpdateInfo("2.5.0", "https://srv/u.zip", "ab12");
  const api::UpdateInfo announced{.Available = true,
                                  .Version = "2.5.0",
                                  .URL = "https://srv/u.zip",
                                  .SHA256 = "ab12",
                                  .State = "available",
                                  .ManagedByService = true};
  EXPECT_EQ(provider->GetUpdateInfo(), announced);

  provider->SetUpdateState("failed", "hash diferente");
  api::UpdateInfo failed = announced;
  failed.State = "failed";
  failed.Error = "hash diferente";
  EXPECT_EQ(provider->GetUpdateInfo(), failed);

  provider->SetUpdateState("applying", "ignorado");
  api::UpdateInfo applying = announced;
  applying.State = "applying";
  EXPECT_EQ(provider->GetUpdateInfo(), applying);

  // Nothing left to apply: no announcement, no state.
  provider->ClearUpdateInfo();
  EXPECT_EQ(provider->GetUpdateInfo(), (api::UpdateInfo{.ManagedByService = true}));
  provider->SetUpdateInfo("2.6.0", "https://srv/v.zip", "cd34");
  EXPECT_EQ(provider->GetUpdateInfo().State, "available") << "a later announcement counts again";
}

TEST_F(Provider, LocalActionsOffFailBeforeTheRequestIsLookedAt) {
  Make();
  auto got = provider->RunLocalAction({}, api::LocalActionRequest{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), api::ErrLocalActionsDisabled));
}

TEST_F(Provider, LocalActionsCheckTheRequestAndRunWithALocalActionID) {
  bed.cfg.LocalActions = true;
  Agent& a = Make();
  struct Case {
    const char* name;
    api::LocalActionRequest req;
    const char* err;
  };
  const Case cases[] = {
      {"no ip", {.IP = "", .Action = {{"key", "k"}}}, "ip and action are required"},
      {"no action", {.IP = "10.0.0.5"}, "ip and action are required"},
      {"action of the wrong type", {.IP = "10.0.0.5", .Action = 5}, "action: "},
      {"key of the wrong type", {.IP = "10.0.0.5", .Action = {{"key", 7}}}, "action: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->RunLocalAction({}, c.req);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err));
  }

  // The runner refuses a loopback target itself: no packet leaves.
  bed.clock->Advance(1234ms);
  auto ran = provider->RunLocalAction(
      {}, {.IP = "127.0.0.1", .TimeoutMs = 2000, .Action = {{"key", "print_test"}, {"transport", "HTTP"}}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_THAT((*ran)["actionId"].get<std::string>(), MatchesRegex("local-[0-9]{6}\\.234"));
  EXPECT_EQ((*ran)["status"], "FAILED");
  EXPECT_EQ(CountLines(Access::logs(a), "local action print_test on 127.0.0.1 via HTTP (POST /action)"), 1);
}

TEST_F(Provider, ScanTriggerClaimsTheScanForTheTrayAndIsRefusedWhileOneRuns) {
  Agent& a = Make();
  ASSERT_FALSE(Access::tryStartScan(a, "server", bed.clock->Now()));
  const api::ScanStatus before = provider->GetScanStatus();
  auto err = provider->TriggerScan();
  EXPECT_TRUE(base::Is(err, api::ErrScanRunning));
  EXPECT_EQ(err.Message(), "varredura já em curso");
  EXPECT_EQ(provider->GetScanStatus(), before);

  Access::finishScan(a, bed.clock->Now(), "");
  ASSERT_FALSE(provider->TriggerScan());
  EXPECT_EQ(provider->GetScanStatus().Source, "tray");
}

TEST_F(Provider, SessionNamesAreTakenTrimmedOnlyWhenTheyChange) {
  Agent& a = Make();
  struct Case {
    const char* name;
    const char* payload;
    bool changed;
    const char* customer;
    const char* company;
  };
  const Case cases[] = {
      {"both names", R"({"customerName":" Padaria Sol ","companyName":"Grupo Sol","displayName":"x"})", true,
       "Padaria Sol", "Grupo Sol"},
      {"the same names again", R"({"customerName":"Padaria Sol","companyName":" Grupo Sol"})", false, "Padaria Sol",
       "Grupo Sol"},
      {"null and absent names are left alone", R"({"customerName":null})", false, "Padaria Sol", "Grupo Sol"},
      {"one name changes", R"({"companyName":"Grupo Lua"})", true, "Padaria Sol", "Grupo Lua"},
      {"an empty name clears it", R"({"customerName":""})", true, "", "Grupo Lua"},
      {"not JSON", "{", false, "", "Grupo Lua"},
      {"a name of the wrong type", R"({"customerName":5,"companyName":"Outra"})", false, "", "Grupo Lua"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Access::rememberSessionNames(a, c.payload), c.changed);
    const config::Config cfg = Access::config(a);
    EXPECT_EQ(cfg.CustomerName, c.customer);
    EXPECT_EQ(cfg.CompanyName, c.company);
  }
  const auto logs = Access::logs(a);
  EXPECT_EQ(CountLines(logs, "sessão: cliente=\"Padaria Sol\" empresa=\"Grupo Sol\""), 1);
  EXPECT_EQ(CountLines(logs, "sessão: "), 3);
}

TEST_F(Provider, SupportWithoutRegistrationFailsWithTheFleetMessageAndNoCode) {
  Agent& a = Make();  // no agent token yet
  auto out = provider->RequestSupport(
      {.UserName = "Ana", .UserIdentifier = "ana@x.pt", .Category = "JAM", .Description = "encravou"});
  EXPECT_EQ(out.Err.Message(), "suporte indisponível: agente não registrado");
  EXPECT_EQ(out.Result, (api::SupportResult{.Message = "suporte indisponível: agente não registrado"}));
  EXPECT_EQ(CountLines(Access::logs(a), "support request failed: suporte indisponível: agente não registrado"), 1);
}

// Without a link, nickname and ignore refuse after their own checks and
// leave the fleet cache alone.
TEST_F(Provider, FleetChangesWithoutALinkAreRefusedAndTouchNothing) {
  std::ofstream(bed.Path("fleet.json"))
      << R"({"fleet":{"version":"3","devices":[{"deviceId":"d1","ip":"10.0.0.5","nickname":"Velho"}]},"etag":""})";
  Agent& a = Make();
  std::string sixty, sixtyOne;
  for (int i = 0; i < 60; ++i) sixty += "é";
  sixtyOne = sixty + "ã";
  const char* noLink = "sem conexão com o servidor — tente novamente em instantes";

  struct Case {
    const char* name;
    std::string id, nick;
    const char* err;
  };
  const Case cases[] = {
      {"blank id", "  ", "Sala", "deviceId é obrigatório"},
      {"61 accented letters", "d1", sixtyOne, "apelido excede 60 caracteres"},
      {"61 after trimming blanks is still too long", "d1", "  " + sixtyOne + "  ", "apelido excede 60 caracteres"},
      {"60 accented letters pass the length check", "d1", sixty, noLink},
      {"blanks clear, but need the link", " d1 ", "   ", noLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Access::sendNickname(a, std::make_shared<OfflineWire>(), c.id, c.nick).Message(), c.err);
  }
  EXPECT_EQ(provider->SetDeviceNickname("d1", "Sala 2").Message(), noLink);  // the agent has no link

  OfflineWire off;
  EXPECT_EQ(Access::sendIgnore(a, off, " ").Message(), "deviceId é obrigatório");
  EXPECT_EQ(Access::sendIgnore(a, off, "d1").Message(), noLink);
  EXPECT_EQ(provider->IgnoreDevice("d1").Message(), noLink);

  auto devs = provider->GetFleet();
  EXPECT_EQ(devs.Version, "3");
  ASSERT_TRUE(devs.Devices);
  ASSERT_EQ(devs.Devices->size(), 1u);
  EXPECT_EQ((*devs.Devices)[0].Nickname, "Velho");
  auto offSend = off.SendAck({}, "agent:device:ignore", nullptr);
  EXPECT_EQ(offSend.error().Message(), noLink);
}

}  // namespace
}  // namespace corvane::svc

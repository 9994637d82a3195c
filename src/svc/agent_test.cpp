// The schedule check on a fake clock, the heartbeat payload, the machine
// answers and construction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/version.h"
#include "svc/test_util.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;

int LocalHour(base::Time t) {
  time_t s = static_cast<time_t>(t.Unix());
  struct tm m {};
  localtime_r(&s, &m);
  return m.tm_hour;
}

constexpr const char* kRoundLine = "servidor silencioso há ";

// Runs the schedule check once a minute from `from` for `span` and gives the
// local times at which it started a round.
std::vector<base::Time> Ticks(Agent& a, base::Time from, base::Duration span, bool connected = true) {
  std::vector<base::Time> rounds;
  for (base::Time t = from; t.Before(from.Add(span)); t = t.Add(60s)) {
    const int before = CountLines(Access::logs(a), kRoundLine);
    Access::scheduleCheck(a, t, connected);
    if (CountLines(Access::logs(a), kRoundLine) > before) rounds.push_back(t);
  }
  return rounds;
}

TEST(Schedule, ListedHourRunsOneRoundPerDayWhileTheServerIsSilent) {
  AgentBed bed;
  bed.cfg.CollectSchedule = config::CollectSchedule{false, {9}};
  Agent& a = bed.Make();
  Access::setServerActivity(a, LocalTime(2024, 4, 30, 0, 0));
  const auto rounds = Ticks(a, LocalTime(2024, 5, 1, 0, 0), 48h);
  EXPECT_EQ(rounds, (std::vector<base::Time>{LocalTime(2024, 5, 1, 9, 0), LocalTime(2024, 5, 2, 9, 0)}));
  const auto logs = Access::logs(a);
  EXPECT_EQ(CountLines(logs, "servidor silencioso há 33h0m0s; coleta local (hour=9 debugMode=false)"), 1);
  EXPECT_EQ(CountLines(logs, "(hour=10 "), 0);
}

TEST(Schedule, NothingRunsWhileTheLinkIsDownOrTheServerNeverSpoke) {
  struct Case {
    const char* name;
    bool connected;
    bool serverSpoke;
  };
  for (const Case& c : {Case{"link down", false, true}, Case{"no connection mark", true, false}}) {
    SCOPED_TRACE(c.name);
    AgentBed bed;
    bed.cfg.CollectSchedule = config::CollectSchedule{false, {9}};
    Agent& a = bed.Make();
    if (c.serverSpoke) Access::setServerActivity(a, LocalTime(2024, 4, 30, 0, 0));
    EXPECT_TRUE(Ticks(a, LocalTime(2024, 5, 1, 8, 0), 3h, c.connected).empty());
  }
}

TEST(Schedule, ATriggerBeforeTheHourDelaysTheRoundUntilThirtyMinutesOfSilence) {
  AgentBed bed;
  bed.cfg.CollectSchedule = config::CollectSchedule{false, {9}};
  Agent& a = bed.Make();
  Access::setServerActivity(a, LocalTime(2024, 5, 1, 8, 50));
  // At 09:20 exactly the silence is 30 min, not more: the round waits a minute.
  EXPECT_EQ(Ticks(a, LocalTime(2024, 5, 1, 8, 0), 3h), (std::vector<base::Time>{LocalTime(2024, 5, 1, 9, 21)}));
  EXPECT_EQ(CountLines(Access::logs(a), "servidor silencioso há 31m0s; coleta local (hour=9 debugMode=false)"), 1);
}

TEST(Schedule, DebugModeRunsAtMostEveryFiveMinutes) {
  AgentBed bed;
  bed.cfg.CollectSchedule = config::CollectSchedule{true, {}};
  Agent& a = bed.Make();
  Access::setServerActivity(a, LocalTime(2024, 5, 1, 7, 0));
  const auto start = LocalTime(2024, 5, 1, 8, 0);
  const auto rounds = Ticks(a, start, 30min);
  ASSERT_EQ(rounds.size(), 6u);
  for (size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], start.Add(i * 5min));
  EXPECT_EQ(CountLines(Access::logs(a), "debugMode=true)"), 6);
}

TEST(Schedule, DefaultHoursWhenTheConfigurationHasNone) {
  AgentBed bed;
  Agent& a = bed.Make();
  Access::setServerActivity(a, LocalTime(2024, 4, 30, 0, 0));
  std::vector<int> hours;
  for (auto t : Ticks(a, LocalTime(2024, 5, 1, 0, 0), 24h)) hours.push_back(LocalHour(t));
  EXPECT_EQ(hours, (std::vector<int>{0, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
}

TEST(Schedule, AStandbyPCLogsItsLineOnceUntilItIsTheCollectorAgain) {
  AgentBed bed;
  Agent& a = bed.Make();
  Access::setServerActivity(a, LocalTime(2024, 4, 30, 0, 0));
  Access::setCollector(a, false);
  EXPECT_TRUE(Ticks(a, LocalTime(2024, 5, 1, 0, 0), 24h).empty());
  const char* standby = "coleta agendada ignorada: este PC está em espera (outro PC lê a rede)";
  EXPECT_EQ(CountLines(Access::logs(a), standby), 1);
}

TEST(Heartbeat, CarriesRoundStatisticsExactlyOnce) {
  AgentBed bed;
  Agent& a = bed.Make();
  auto first = Access::heartbeat(a);
  EXPECT_FALSE(first.contains("collectionStats"));
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  std::vector<std::string> want = {"instanceId", "localIp", "agentVersion", "gatewayMAC"};
  if (!std::string(base::kRevision).empty()) want.push_back("buildSha");
  want.insert(want.end(), {"catalogVersion", "subnets"});
  EXPECT_EQ(keys, want);
  EXPECT_EQ(first["instanceId"], "inst-1");
  EXPECT_EQ(first["agentVersion"], "2.4.7");
  EXPECT_EQ(first["gatewayMAC"], "02:00:00:00:00:01");
  EXPECT_EQ(first["localIp"], "127.0.0.1");
  EXPECT_EQ(first["catalogVersion"], 0);
  EXPECT_EQ(first["subnets"], (nlohmann::ordered_json{"10.1.0.0/24", "10.2.0.0/24"}));

  RoundCounter rc{LocalTime(2024, 5, 1, 8, 0), 5, 4, 1, 1, 3};
  Access::setStats(a, rc.finish(LocalTime(2024, 5, 1, 8, 0, 2).Add(345678us)));
  Access::setStats(a, rc.finish(LocalTime(2024, 5, 1, 8, 0, 3).Add(500us)));  // replaces the first
  auto second = Access::heartbeat(a);
  ASSERT_TRUE(second.contains("collectionStats"));
  EXPECT_EQ(second["collectionStats"].dump(),
            R"({"scannedIps":5,"respondedIps":4,"snmpTimeouts":1,"snmpErrors":1,"durationMs":3000,"devicesRead":3,)"
            R"("collectedAt":")" +
                LocalTime(2024, 5, 1, 8, 0, 3).UTC().RFC3339() + R"("})");
  EXPECT_FALSE(Access::heartbeat(a).contains("collectionStats"));
}

TEST(Heartbeat, SubnetsAreNullWithoutAnyAndAtMostSixteen) {
  struct Case {
    int subnets;
    size_t want;  // 0: null
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{16, 16}, Case{20, 16}}) {
    SCOPED_TRACE(c.subnets);
    AgentBed bed;
    FixedInterfaces ifaces(InterfacesWithSubnets(c.subnets));
    bed.opts.host.interfaces = &ifaces;
    Agent& a = bed.Make();
    auto hb = Access::heartbeat(a);
    if (c.want == 0) {
      EXPECT_TRUE(hb["subnets"].is_null());
    } else {
      ASSERT_EQ(hb["subnets"].size(), c.want);
      EXPECT_EQ(hb["subnets"][0], "10.1.0.0/24");
      EXPECT_EQ(hb["subnets"][c.want - 1], "10." + std::to_string(c.want) + ".0.0/24");
    }
  }
}

TEST(Machine, AnswersFallBackAndNeverFail) {
  AgentBed bed;
  bed.opts.host.hostName = [] { return base::Result<std::string>(base::New("no name")); };
  bed.opts.host.routeTarget = "not an address";
  Agent& a = bed.Make();
  EXPECT_EQ(a.GetMachineInfo(), (api::MachineInfo{"unknown", "0.0.0.0", "linux/amd64"}));

  AgentBed named;
  Agent& b = named.Make();
  EXPECT_EQ(b.GetMachineInfo(), (api::MachineInfo{"pc-test", "127.0.0.1", "linux/amd64"}));
}

TEST(HashEnv, EmptyForUnsetOrEmptyElseSixtyFourHexDigits) {
  unsetenv("CORVANE_SVC_TEST_VAR");
  EXPECT_EQ(hashEnv("CORVANE_SVC_TEST_VAR"), "");
  setenv("CORVANE_SVC_TEST_VAR", "", 1);
  EXPECT_EQ(hashEnv("CORVANE_SVC_TEST_VAR"), "");
  setenv("CORVANE_SVC_TEST_VAR", "abc", 1);
  EXPECT_EQ(hashEnv("CORVANE_SVC_TEST_VAR"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsetenv("CORVANE_SVC_TEST_VAR");
}

TEST(New, LoadsTheStoresAndLogsWhatItFound) {
  struct Case {
    const char* name;
    std::string printers;  // "" = no file
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no file", "", {"printerstore: loaded 0 printer identit(ies) from "}},
      {"undecodable file", "{not json", {"printerstore: failed to load ", " — starting with empty store"}},
      {"a null MAC to clean",
       R"({"printers":{"10.0.0.5":{"ip":"10.0.0.5","macAddresses":["00:00:00:00:00:00"," "],)"
       R"("firstSeenAt":"2024-01-01T00:00:00Z","lastSeenAt":"2024-01-01T00:00:00Z",)"
       R"("lastSuccessAt":"0001-01-01T00:00:00Z"}}})",
       {"printerstore: loaded 1 printer identit(ies) from "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBed bed;
    if (!c.printers.empty()) bed.WritePrinters(c.printers);
    Agent& a = bed.Make();
    const auto logs = Access::logs(a);
    for (const auto& w : c.want) EXPECT_EQ(CountLines(logs, w), 1) << w;
  }
}

TEST(NewDeathTest, ADeactivatedConfigurationEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AgentBed bed;
  bed.cfg.Deactivated = true;
  EXPECT_EXIT(bed.Make(), ::testing::ExitedWithCode(1),
              "\\[agent\\] Este agente foi permanentemente desativado pelo administrador\\. Para reativar entre em "
              "contato com o suporte e reinstale o agente\\.");
  // Nothing was written beside the configuration.
  EXPECT_FALSE(std::filesystem::exists(bed.Path("printers.json")));
}

}  // namespace
}  // namespace corvane::svc

namespace corvane::svc {
namespace {

// What a server's flood of one kind of work may start: `max` tasks at once;
// the rest is dropped, logged once per run of drops and counted when the
// kind runs again; a dropped function never runs, and its place is given
// back whether a task ran or not.
TEST(TaskGroup, ALimitRunsAtMostItsTasksAndLogsTheDropsOnce) {
  auto sink = std::make_shared<base::MemorySink>();
  TaskGroup group;
  group.SetLogger(base::Logger("[agent] ", sink));
  TaskLimit limit("single-printer read", 2);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  auto blocked = [&] {
    ++ran;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  };
  std::vector<bool> started;
  for (int i = 0; i < 5; ++i) started.push_back(group.Go(limit, blocked));
  EXPECT_EQ(started, (std::vector<bool>{true, true, false, false, false}));
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  group.Wait();
  EXPECT_EQ(ran, 2);
  std::vector<std::string> messages;
  for (const auto& l : sink->Lines()) messages.push_back(l.substr(std::string("[agent] 2026/01/01 00:00:00 ").size()));
  EXPECT_EQ(messages, (std::vector<std::string>{"single-printer read: 2 already running — dropped"}));

  TaskGroup again;
  again.SetLogger(base::Logger("[agent] ", sink));
  EXPECT_TRUE(again.Go(limit, [&] { ++ran; }));
  again.Wait();
  EXPECT_EQ(ran, 3);
  EXPECT_THAT(sink->Lines().back(), ::testing::EndsWith("single-printer read: 3 dropped while 2 were running"));
  EXPECT_FALSE(again.Go([&] { ++ran; })) << "nothing starts after Wait";
  EXPECT_FALSE(again.Go(limit, [&] { ++ran; }));
  EXPECT_EQ(ran, 3);
  TaskGroup third;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(third.Go(limit, [] {})) << "the places came back";
}

}  // namespace
}  // namespace corvane::svc

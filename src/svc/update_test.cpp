// Published updates on the agent: the lease, the manifest URL, the refusals
// that stay with the caller, and the launched installer (a shell script
// standing in for CorvaneUpdate.exe) watched on the fake clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentupdate/sha256.h"
#include "api/server.h"
#include "base/file.h"
#include "svc/test_util.h"
#include "testing/http/httpfixture.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using State = std::pair<std::string, std::string>;
namespace fs = std::filesystem;

TEST(ManifestURLFor, KeepsHostAndPortMapsWebSocketSchemesAndDropsTheRest) {
  struct Case {
    const char* in;
    const char* want;  // the URL, or the error's text
  };
  const Case cases[] = {
      {"wss://mgmt.example.com:8443/pm-agents/socket?x=1",
       "https://mgmt.example.com:8443/public/downloads/version-v2.json"},
      {"ws://10.0.0.5/", "http://10.0.0.5/public/downloads/version-v2.json"},
      {"https://user:pw@mgmt.example.com/a", "https://mgmt.example.com/public/downloads/version-v2.json"},
      {"  WSS://Mgmt.example.com  ", "https://Mgmt.example.com/public/downloads/version-v2.json"},
      {"printers.example.com", "serverUrl sem esquema ou host: \"printers.example.com\""},
      {"", "serverUrl sem esquema ou host: \"\""},
      {"wss://host:84x3/", "serverUrl inválida (\"wss://host:84x3/\"): parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = manifestURLFor(c.in);
    EXPECT_THAT(got ? *got : got.error().Message(), ::testing::StartsWith(c.want));
  }
}

TEST(ClaimUpdateApply, OneClaimHoldsForTenMinutesThenIsTakenOver) {
  const base::Clock::time_point now(std::chrono::hours(1'000'000));
  struct Case {
    const char* name;
    base::Duration heldFor;  // negative: free
    bool want;
  };
  const Case cases[] = {
      {"free", -1s, true},
      {"claimed a minute ago", 1min, false},
      {"claimed just under ten minutes ago", 10min - 1s, false},
      {"claimed ten minutes ago", 10min, true},
      {"abandoned an hour ago", 1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t at = std::chrono::nanoseconds(now.time_since_epoch()).count();
    const int64_t before = c.heldFor < 0s ? 0 : at - std::chrono::nanoseconds(c.heldFor).count();
    std::atomic<int64_t> lease{before};
    EXPECT_EQ(claimUpdateApply(lease, now), c.want);
    EXPECT_EQ(lease.load(), c.want ? at : before);
  }
}

// An agent whose install folder is its own folder, a manifest server behind
// its server URL, and the update states it sets.
class Updating : public ::testing::Test {
 protected:
  void SetUp() override {
    http.Handle("/public/downloads/version-v2.json", [this](const testing::HttpRequest&) {
      std::lock_guard lk(mu);
      testing::HttpReply r{200, {}, manifest};
      if (stallManifest) r.StallAfter = 0;
      if (failManifest > 0) {
        --failManifest;
        r.Status = 500;
      }
      return r;
    });
    http.Handle("/files/CorvaneUpdate.exe", [this](const testing::HttpRequest&) {
      std::lock_guard lk(mu);
      return testing::HttpReply{200, {}, artifact};
    });
    bed.cfg.ServerURL = "ws://127.0.0.1:" + std::to_string(http.Port()) + "/pm-agents";
    bed.opts.selfPath = bed.Path("CorvaneService.exe");
    bed.opts.onUpdateState = [this](const std::string& s, const std::string& e) {
      std::lock_guard lk(mu);
      states.emplace_back(s, e);
      cv.notify_all();
    };
  }
  void TearDown() override {
    for (int pid : Pids()) kill(pid, SIGKILL);
  }

  std::string installer() const { return bed.Path("CorvaneUpdate.exe"); }
  // A stand-in installer: records its arguments and folder, then `tail`.
  static std::string script(const std::string& tag, const std::string& tail) {
    return "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" >\"$d/installer.args\"\npwd >\"$d/installer.cwd\"\n"
           "echo " +
           tag + " >>\"$d/installer.runs\"\n" + tail + "\n";
  }
  void writeInstaller(const std::string& tail, mode_t mode = 0755) {
    std::ofstream(installer()) << script("old", tail);
    chmod(installer().c_str(), mode);
  }
  std::string manifestURL() const {
    return "http://127.0.0.1:" + std::to_string(http.Port()) + "/public/downloads/version-v2.json";
  }
  std::string runs() const {
    auto r = base::ReadFile(bed.Path("installer.runs"));
    return r ? *r : "";
  }
  // Waits (real time, at most 60 s) until the launched installer recorded
  // its start; what it recorded.
  std::string WaitRuns() const {
    for (int i = 0; i < 2400 && runs().empty(); ++i) std::this_thread::sleep_for(25ms);
    return runs();
  }

  // Waits (real time, at most 60 s) until `n` states were set.
  std::vector<State> WaitStates(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return states.size() >= n; });
    return states;
  }
  std::vector<State> States() {
    std::lock_guard lk(mu);
    return states;
  }
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (CountLines(Access::logs(*bed.agent), text) > 0) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // The installers the agent said it launched.
  std::vector<int> Pids() {
    std::vector<int> out;
    if (!bed.agent) return out;
    for (const auto& l : Access::logs(*bed.agent)) {
      auto at = l.find("(pid=");
      if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + 5)));
    }
    return out;
  }

  AgentBed bed;
  testing::HttpFixture http{"127.0.0.1", 0};
  std::mutex mu;
  std::condition_variable cv;
  std::string manifest = R"({"version":"9.9.9","service":{},"tray":{}})";  // guarded by mu
  std::string artifact;                                                    // guarded by mu
  bool stallManifest = false;                                              // guarded by mu
  int failManifest = 0;                                                    // guarded by mu: so many 500 answers first
  std::vector<State> states;                                               // guarded by mu
};

TEST_F(Updating, RefusalsReachTheCallerAndFreeTheLeaseWithoutAState) {
  struct Case {
    const char* name;
    bool installer;
    std::string serverURL;  // "" keeps the fixture's
    std::string want;
    bool missing;  // errUpdaterMissing
  };
  const Case cases[] = {
      {"no installer beside the agent", false, "",
       "CorvaneUpdate.exe não encontrado na pasta de instalação: " + bed.Path("CorvaneUpdate.exe"), true},
      {"server URL without a scheme", true, "mgmt.example.com", "serverUrl sem esquema ou host: \"mgmt.example.com\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.agent.reset();
    fs::remove(installer());
    if (c.installer) writeInstaller("exit 0");
    if (!c.serverURL.empty()) bed.cfg.ServerURL = c.serverURL;
    Agent& a = bed.Make();
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second is not "in progress"
      base::Error err = a.ApplyPublishedUpdate("tray");
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(base::Is(err, ErrUpdaterMissing), c.missing);
      EXPECT_EQ(Access::updateLease(a), 0);
    }
    EXPECT_TRUE(States().empty());
    EXPECT_EQ(runs(), "");
  }
}

TEST_F(Updating, TheRequestIsTakenAtOnceWhileTheManifestServerStallsAndASecondOneIsRefused) {
  writeInstaller("exit 0");
  {
    std::lock_guard lk(mu);
    stallManifest = true;
  }
  Agent& a = bed.Make();
  ASSERT_FALSE(a.ApplyPublishedUpdate("tray"));
  base::Error again = a.ApplyPublishedUpdate("agent:update");
  EXPECT_TRUE(base::Is(again, api::ErrUpdateInProgress));
  EXPECT_EQ(again.Message(), "update already in progress");
  // A wall clock stepped an hour ahead does not age the lease.
  bed.clock->StepWall(1h);
  EXPECT_TRUE(base::Is(a.ApplyPublishedUpdate("agent:update"), api::ErrUpdateInProgress));
  // The task is held in the manifest request, which never gets an answer.
  for (int i = 0; i < 2400 && http.Requests().empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(http.Requests().size(), 1u);
  EXPECT_NE(Access::updateLease(a), 0);
  // Stopping ends the request; an agent that stops launches nothing.
  ASSERT_FALSE(a.Stop());
  bed.agent.reset();
  EXPECT_EQ(runs(), "");
  EXPECT_TRUE(States().empty());
}

TEST_F(Updating, TheWatchdogReportsAFailureAfterThreeMinutesUnlessTheInstallerEndsCleanly) {
  const std::string failed = "o atualizador não substituiu o serviço em 3 min";
  struct Case {
    const char* name;
    std::string tail;
    std::string waitFor;  // log text seen before the clock moves
    bool advance;
    std::vector<State> want;
  };
  const Case cases[] = {
      {"installer still running", "exec sleep 30", "", true, {{"applying", ""}, {"failed", failed}}},
      {"installer failed early",
       "exit 3",
       "agent:update: CorvaneUpdate.exe terminou com o código 3",
       true,
       {{"applying", ""}, {"failed", failed}}},
      {"installer ended cleanly without replacing the agent",
       "exit 0",
       "agent:update: CorvaneUpdate.exe terminou sem substituir o serviço",
       false,
       {{"applying", ""}, {"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    bed.agent.reset();
    {
      std::lock_guard lk(mu);
      states.clear();
    }
    writeInstaller(c.tail);
    fs::remove(bed.Path("installer.runs"));
    Agent& a = bed.Make();
    ASSERT_FALSE(a.ApplyPublishedUpdate("agent:update"));
    // An installer that ends at once may have set the second state already.
    ASSERT_GE(WaitStates(1).size(), 1u);
    if (!c.waitFor.empty()) {
      ASSERT_TRUE(WaitLog(c.waitFor));
    }
    if (c.advance) {
      ASSERT_TRUE(bed.clock->Settle(1));  // the watchdog waits
      bed.clock->Advance(179s);
      ASSERT_TRUE(bed.clock->Settle(1));
      EXPECT_EQ(States().size(), 1u) << "nothing before 3 minutes";
      bed.clock->Advance(1s);
    }
    EXPECT_EQ(WaitStates(2), c.want);
    EXPECT_EQ(Access::updateLease(a), 0) << "free for another try";
    if (c.advance) {
      EXPECT_EQ(CountLines(Access::logs(a),
                           "agent:update: o atualizador não substituiu o serviço em 3m0s — a libertar para nova "
                           "tentativa"),
                1);
    }
    auto line = "agent:update: CorvaneUpdate.exe lançado (pid=" + std::to_string(Pids().at(0)) +
                ") motivo=agent:update manifest=" + manifestURL();
    EXPECT_EQ(CountLines(Access::logs(a), line), 1);
    EXPECT_EQ(WaitRuns(), "old\n");
    EXPECT_EQ(base::ReadFile(bed.Path("installer.args")).value_or(""),
              "-manifest-url\n" + manifestURL() + "\n-install-dir\n" + bed.dir.Path() + "\n-launched-by\nservice\n");
    EXPECT_EQ(base::ReadFile(bed.Path("installer.cwd")).value_or(""), bed.dir.Path() + "\n");
  }
}

TEST_F(Updating, TheThreeMinutesCountFromTheLaunchHoweverLongTheRefreshTook) {
  writeInstaller("exec sleep 30");
  {
    std::lock_guard lk(mu);
    failManifest = 1;
  }
  Agent& a = bed.Make();
  ASSERT_FALSE(a.ApplyPublishedUpdate("tray"));
  ASSERT_TRUE(bed.clock->Settle(1));  // the manifest's retry pause
  bed.clock->Advance(5s);
  ASSERT_EQ(WaitStates(1).size(), 1u);
  ASSERT_TRUE(bed.clock->Settle(1));  // the watchdog
  bed.clock->Advance(176s);
  ASSERT_TRUE(bed.clock->Settle(1));
  EXPECT_EQ(States().size(), 1u) << "181 s after the claim, 176 s after the launch";
  bed.clock->Advance(4s);
  EXPECT_EQ(WaitStates(2).size(), 2u);
  EXPECT_EQ(Access::updateLease(a), 0);
}

TEST_F(Updating, ALaunchFailureIsReportedAndFreesTheLease) {
  writeInstaller("exit 0", 0644);
  Agent& a = bed.Make();
  ASSERT_FALSE(a.ApplyPublishedUpdate("tray"));
  auto got = WaitStates(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "failed");
  EXPECT_THAT(got[0].second, ::testing::StartsWith("falha ao lançar CorvaneUpdate.exe: "));
  EXPECT_EQ(Access::updateLease(a), 0);
}

TEST_F(Updating, TheInstallerIsRefreshedBeforeItIsLaunchedAndTheStopEndsTheWatchdogSilently) {
  writeInstaller("exit 0");
  const std::string fresh = script("new", "exec sleep 30");
  agentupdate::Sha256 d;
  d.Update(fresh);
  {
    std::lock_guard lk(mu);
    artifact = fresh;
    manifest = R"({"version":"9.9.9","service":{},"tray":{},"update":{"url":"/files/CorvaneUpdate.exe","sha256":")" +
               d.Hex() + R"("}})";
  }
  Agent& a = bed.Make();
  ASSERT_FALSE(a.ApplyPublishedUpdate("tray"));
  ASSERT_EQ(WaitStates(1), (std::vector<State>{{"applying", ""}}));
  EXPECT_EQ(WaitRuns(), "new\n");
  EXPECT_EQ(base::ReadFile(installer()).value_or(""), fresh);
  EXPECT_FALSE(fs::exists(installer() + ".new"));
  EXPECT_FALSE(fs::exists(installer() + ".old"));
  EXPECT_EQ(CountLines(Access::logs(a), "agent:update: CorvaneUpdate.exe substituído pela versão do manifesto"), 1);

  ASSERT_TRUE(bed.clock->Settle(1));
  ASSERT_FALSE(a.Stop());
  for (int i = 0; i < 2400 && Access::tasks(a) > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(Access::tasks(a), 0u) << "the watchdog and the reaper ended";
  bed.clock->Advance(10min);
  EXPECT_EQ(States().size(), 1u);
  EXPECT_NE(Access::updateLease(a), 0) << "the lease outlives a stopped watchdog";
}

TEST_F(Updating, StartGivesTheInstallFoldersExecutablesTheirModesBack) {
  for (const char* name : {"CorvaneService.exe", "CorvaneTray.exe"}) {
    std::ofstream(bed.Path(name)) << "x";
    chmod(bed.Path(name).c_str(), 0600);
  }
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLog("permissões herdadas repostas: " + bed.Path("CorvaneService.exe")));
  EXPECT_EQ(CountLines(Access::logs(a), "permissões herdadas repostas: " + bed.Path("CorvaneTray.exe")), 1);
  struct stat st {};
  ASSERT_EQ(stat(bed.Path("CorvaneService.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(a.Stop());
}

}  // namespace
}  // namespace corvane::svc

// The tray's control of the agent with the built programs:
//  - the real CorvaneService.exe installed and started as the service
//    VarnholtCorvane of an emulated registry (as root), linked to the
//    stand-in management server, and a tray of an ordinary account (this
//    test again, run as nobody through setpriv) whose controller may query
//    the service but not control it: the control items are disabled, a stop
//    and a restart refuse with the controller's text, and the agent keeps
//    its link and its heartbeats;
//  - the headless stand-in tray (the App as the program runs it) asked to
//    stop an agent that ignores SIGTERM, then to quit: it ends within 2 s,
//    and a new tray gets the single-instance guard.
//
// The binary runs as pid 1 of network, PID and mount namespaces of its own
// (testing/netns/isolated.sh --pid, root only): the agent's 127.0.0.1:19847
// and every process it starts are its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "gui/driver.h"
#include "httpclient/httpclient.h"
#include "platform/names.h"
#include "platform/proctable.h"
#include "platform/service.h"
#include "testing/agent_process.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Set in the environment of the tray part run as nobody: the test's folder.
constexpr const char* kTrayPartEnv = "CORVANE_TEST_TRAY_PART";
constexpr const char* kNoRights = "sem privilégios para controlar o serviço VarnholtCorvane";

template <typename F>
bool eventually(F ok, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

std::string selfExe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// The environment that the sanitizers need, plus `extra`.
std::vector<std::string> envWith(std::vector<std::string> extra) {
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) extra.push_back(std::string(k) + "=" + v);
  }
  return extra;
}

// Starts argv with env, standard output and error to `out`; the pid.
pid_t spawn(std::vector<std::string> words, std::vector<std::string> env, const std::string& out) {
  return corvane::testing::SpawnAgent(words.front(), {words.begin() + 1, words.end()}, std::move(env), out);
}

// The exit code of the child once it ended within `limit`; -1 for a
// signal, -2 when it still runs.
int waitExit(pid_t pid, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0 || base::Clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(10ms);
  }
}

bool asRootInNamespaces() { return geteuid() == 0 && getpid() == 1; }

// ---- a tray of an ordinary account beside the agent's service ----

// The tray's part, as nobody: the App with its real controller, over the
// registry named by CORVANE_SERVICE_ROOT.
void trayPart(const std::string& dir) {
  ASSERT_NE(geteuid(), 0u);
  auto log = std::make_shared<base::MemorySink>();
  Options o;
  o.ConfigDir = dir;
  o.NewGUIApp = [](gui::AppInfo info) {
    return gui::NewApp(std::move(info), {.HeadlessNotificationArea = true, .URLOpener = nullptr});
  };
  auto app = App::New("2.4.7", "http://127.0.0.1:1", base::Logger("[tray] ", log), std::move(o));
  app->Build();
  gui::Driver d(app->guiApp());
  app->updateFromService(base::Context::Background());
  d.Pump();
  EXPECT_EQ(app->modeText(), "Admin (Windows Service, sem privilégios)");
  EXPECT_EQ(app->widgets().statusLabel->Text(), "Ligado ao servidor");
  std::vector<std::string> disabled;
  for (const auto& item : d.TrayMenu().Items) {
    if (item.Disabled) disabled.push_back(item.Label);
  }
  EXPECT_EQ(disabled, (std::vector<std::string>{"Iniciar serviço", "Parar serviço", "Reiniciar serviço"}));
  EXPECT_FALSE(d.ActivateTrayItem("Parar serviço"));
  EXPECT_FALSE(d.ActivateTrayItem("Reiniciar serviço"));

  // Asked anyway (the wizard's completion restarts the agent): refused with
  // the controller's text, and nothing sent to the agent.
  struct Ask {
    void (App::*action)();
    const char *title, *first;
  };
  const Ask asks[] = {{&App::stopService, "Erro ao Parar", "Não foi possível parar o serviço:\n"},
                      {&App::restartService, "Erro ao Reiniciar", "Não foi possível reiniciar o serviço:\n"}};
  for (const auto& a : asks) {
    SCOPED_TRACE(a.title);
    ((*app).*a.action)();
    app->WaitTasks();
    d.Pump();
    auto dlg = gui::Driver::TopDialog(app->mainWindow());
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->Title(), a.title);
    EXPECT_TRUE(gui::Driver::FindIn(dlg->Body(), gui::Kind::Label, std::string(a.first) + kNoRights));
    EXPECT_TRUE(d.AnswerDialog(app->mainWindow(), false));
  }
  bool named = false;
  for (const auto& l : log->Lines()) {
    named =
        named || l.find("serviço VarnholtCorvane registado mas sem privilégios para o controlar") != std::string::npos;
    EXPECT_THAT(l, Not(HasSubstr("API shutdown")));
  }
  EXPECT_TRUE(named);
  app->StopTasks();
}

TEST(TrayWithoutRights, TheAgentKeepsItsLinkAndHeartbeats) {
  if (const char* dir = std::getenv(kTrayPartEnv)) {
    trayPart(dir);
    return;
  }
  if (!asRootInNamespaces()) GTEST_SKIP() << "runs as root, as pid 1 of its own namespaces";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  testing::TempDir dir{"cvt-tray-norights", 0755};
  // The registry's folders are made by the install, as on a fresh machine.
  const std::string lib = dir.File("lib"), registry = lib + "/corvane/services";
  auto s = testing::MgmtServer::Start();
  ASSERT_TRUE(s) << s.error();
  auto server = std::move(*s);
  ASSERT_FALSE(server->Reply(
      "agent:install",
      nlohmann::json::array(
          {{{"emit", "agent:installed"},
            {"data",
             {{"agentToken", "tok-norights"}, {"instanceId", "inst-norights"}, {"customerName", "Clínica Demo"}}}}})));
  config::Config cfg;
  cfg.ServerURL = server->URL();
  cfg.InstallCode = "code-norights";
  cfg.DisplayName = "PC da recepção";
  cfg.LogFile = dir.File("agent.log");
  ASSERT_FALSE(config::Save(dir.File("config.json"), cfg));

  // The agent installed and started as a service, as an administrator
  // whose umask is 027 does.
  const auto agentEnv = testing::AgentEnv(dir.Path(), registry);
  const mode_t oldMask = umask(027);
  for (const char* action : {"install", "start"}) {
    SCOPED_TRACE(action);
    pid_t pid = testing::SpawnAgent(CORVANE_AGENT_EXE, {"-config", dir.File("config.json"), "-action", action},
                                    agentEnv, dir.File(std::string(action) + ".out"));
    const int code = waitExit(pid, 30s);
    if (code != 0) umask(oldMask);
    ASSERT_EQ(code, 0) << base::ReadFile(dir.File(std::string(action) + ".out")).value_or("");
  }
  umask(oldMask);
  auto services = platform::NewEmulatedServiceManager(registry);
  struct Ender {
    platform::ServiceManager& m;
    ~Ender() { (void)m.Stop(platform::kServiceName, 10s); }
  } ender{*services};

  httpclient::Client http([] {
    httpclient::Options o;
    o.Timeout = 2s;
    return o;
  }());
  auto connected = [&] {
    auto r = http.Get(base::Context::Background(), "http://127.0.0.1:19847/status", {}, 64 * 1024);
    if (!r || r->Status != 200) return false;
    auto j = base::ParseJSON(r->Body);
    return j && j->is_object() && j->value("connected", false);
  };
  const auto agentLog = [&] { return base::ReadFile(dir.File("agent.log")).value_or(""); };
  ASSERT_FALSE(server->WaitEvents("agent:install", 1, 30s)) << agentLog();
  ASSERT_TRUE(eventually(connected, 10s)) << agentLog();

  // The tray of the desktop user: over the registry as installed, and over
  // one this account cannot look into (its folder 0750, as an install that
  // predates explicit modes left it): a service it cannot control either way.
  const auto agentFiles = [] {
    return platform::FindProcessesByName(platform::kAgentExeName).value_or(std::vector<int>{}).size();
  };
  ASSERT_EQ(agentFiles(), 1u);
  // A copy that account can reach (it may not enter the checkout's folders).
  const std::string self = testing::CopyProgram(selfExe(), dir.Path());
  ASSERT_FALSE(self.empty()) << selfExe();
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "registry as installed" : "registry folder 0750");
    if (!readable) chmod((lib + "/corvane").c_str(), 0750);
    std::vector<std::string> words{"/usr/bin/setpriv",
                                   "--reuid=nobody",
                                   "--regid=nogroup",
                                   "--clear-groups",
                                   self,
                                   "--gtest_filter=TrayWithoutRights.TheAgentKeepsItsLinkAndHeartbeats"};
    const pid_t tray =
        spawn(words,
              envWith({"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), std::string(kTrayPartEnv) + "=" + dir.Path(),
                       std::string(platform::kServiceRootEnv) + "=" + registry}),
              dir.File("tray.out"));
    ASSERT_GT(tray, 0);
    const int code = waitExit(tray, 60s);
    const std::string trayOut = base::ReadFile(dir.File("tray.out")).value_or("");
    EXPECT_EQ(code, 0) << trayOut;
    EXPECT_THAT(trayOut, HasSubstr("[  PASSED  ] 1 test")) << trayOut;
    EXPECT_EQ(agentFiles(), 1u) << "no second agent";
  }
  chmod((lib + "/corvane").c_str(), 0755);
  const size_t beats = server->Events("agent:heartbeat").size();

  // The agent kept its link and its work: connected, never asked to wind
  // down, and the next heartbeat arrives (one every 30 s).
  EXPECT_TRUE(connected());
  EXPECT_EQ(server->Live(), 1);
  EXPECT_EQ(*services->State(platform::kServiceName), platform::ServiceState::Running);
  EXPECT_FALSE(server->WaitEvents("agent:heartbeat", static_cast<int>(beats) + 1, 40s)) << agentLog();
  EXPECT_TRUE(connected());
  EXPECT_THAT(agentLog(), Not(HasSubstr("shutdown requested")));
}

// ---- quitting while a stop hangs ----

TEST(TrayQuit, DuringAStopThatHangsTheTrayEndsAndANewOneStarts) {
  if (!asRootInNamespaces()) GTEST_SKIP() << "runs as root, as pid 1 of its own namespaces";
  for (bool asService : {false, true}) {
    SCOPED_TRACE(asService ? "service" : "process");
    testing::TempDir dir{"cvt-tray-quit", 0755};
    const std::string install = dir.File("Corvane"), runtime = dir.File("run"), registry = dir.File("services");
    fs::create_directories(install);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string agent = install + "/" + platform::kAgentExeName;
    fs::copy_file(CORVANE_HEADLESS_TRAY, install + "/" + platform::kTrayExeName);
    fs::copy_file(CORVANE_AGENT_HELPER, agent);
    std::ofstream(install + "/agent-helper.ignore-term") << "";
    auto services = platform::NewEmulatedServiceManager(registry);
    if (asService) {
      ASSERT_FALSE(services->Install({platform::kServiceName, "Corvane", "", {agent, {}, install}}));
      ASSERT_FALSE(services->Start(platform::kServiceName));
    } else {
      ASSERT_TRUE(platform::StartDetached({agent, {}, install}, {.Via = platform::DetachVia::Direct}));
    }
    struct Ender {
      std::string agent;
      ~Ender() {
        for (int pid : platform::FindProcessesByPath(agent).value_or(std::vector<int>{})) kill(pid, SIGKILL);
      }
    } ender{agent};
    // Running, and handling SIGTERM.
    ASSERT_TRUE(eventually([&] { return fs::exists(install + "/agent-helper.ready"); }, 10s));

    const auto env = envWith({"PATH=/usr/bin:/bin", "HOME=" + dir.Path(), "XDG_RUNTIME_DIR=" + runtime,
                              std::string(platform::kServiceRootEnv) + "=" + registry});
    const std::string trayExe = install + "/" + platform::kTrayExeName;
    const std::string trayLog = install + "/tray.log";
    auto logged = [&](const std::string& part) {
      return base::ReadFile(trayLog).value_or("").find(part) != std::string::npos;
    };
    const pid_t first =
        spawn({trayExe, "-menu", "Parar serviço", "-quit-on", dir.File("quit-1")}, env, dir.File("tray-1.out"));
    ASSERT_GT(first, 0);
    // The stop has asked the agent to end, which it ignores: the stop waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(install + "/agent-helper.signals"); }, 20s))
        << base::ReadFile(trayLog).value_or("");
    EXPECT_TRUE(logged("Stopping service..."));
    EXPECT_EQ(waitExit(first, 300ms), -2) << "the tray waits on the stop";

    const auto quitAt = base::Clock::now();
    std::ofstream(dir.File("quit-1")) << "";
    const int code = waitExit(first, 10s);
    const auto took = base::Clock::now() - quitAt;
    EXPECT_EQ(code, 0) << base::ReadFile(trayLog).value_or("");
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::printf("quit during a hanging stop (%s): the tray ended %lld ms after \"Sair\"\n",
                asService ? "service" : "process",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(logged("menu: Sair"));
    EXPECT_FALSE(platform::FindProcessesByPath(agent).value_or(std::vector<int>{}).empty()) << "asked, not forced";

    // A new tray of the session takes the guard.
    const pid_t second = spawn({trayExe, "-quit-on", dir.File("quit-2")}, env, dir.File("tray-2.out"));
    ASSERT_GT(second, 0);
    EXPECT_TRUE(eventually(
        [&] {
          std::string t = base::ReadFile(trayLog).value_or("");
          size_t n = 0;
          for (auto at = t.find("single-instance guard held"); at != std::string::npos;
               at = t.find("single-instance guard held", at + 1)) {
            ++n;
          }
          return n == 2;
        },
        20s))
        << base::ReadFile(trayLog).value_or("");
    EXPECT_FALSE(logged("another tray instance is already running"));
    std::ofstream(dir.File("quit-2")) << "";
    EXPECT_EQ(waitExit(second, 10s), 0) << base::ReadFile(dir.File("tray-2.out")).value_or("");
    if (asService) (void)services->Stop(platform::kServiceName, 100ms);
  }
}

}  // namespace
}  // namespace corvane::trayapp

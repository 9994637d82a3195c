// The tray against the real agent: the built CorvaneService.exe on a
// simulated customer site (testing/site/site.sh: two SNMP printers of
// different makes and a host with only port 9100 open), enrolled by the
// stand-in management server, which then asks for a scan that collects.
// Once the agent has sent both readings, the tray's App (headless, with a
// notification area) polls the agent's local API on 127.0.0.1:19847 and
// must show the agent's state and the site's printers within 10 s; then
// "Parar serviço" stops the agent and the next poll shows it stopped.
//
// Runs alone in a namespace pair of testing/netns/netns.sh (ctest starts
// it there), this process and the agent in the agent namespace. The
// namespace's subnet is narrowed to a /29 (.1-.6) so that the scan covers
// six addresses instead of 254: a silent address costs the scan its SNMP
// time-outs, which no clock of the test can skip in another process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "gui/driver.h"
#include "testing/agent_process.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"
#include "testing/xvfb.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using corvane::testing::WaitUntil;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The agent process the test started, as the tray's controller sees it: the
// process table is the machine's, where other agents may run, so the tray
// is told about this one only.
class AgentProcess : public AgentControl {
 public:
  AgentProcess(std::string dir, std::string exe) : dir_(std::move(dir)), exe_(std::move(exe)) {}
  ~AgentProcess() override { (void)Stop(); }

  // The agent with `config`, its output to out.
  bool Spawn(const std::string& config, const std::string& out) {
    const pid_t pid = corvane::testing::SpawnAgent(exe_, {"-config", config},
                                                   corvane::testing::AgentEnv(dir_, dir_ + "/services"), out);
    std::lock_guard l(mu_);
    pid_ = pid;
    return pid > 0;
  }
  // The exit code once the process ended (-1 for a signal, or still running).
  int ExitCode() const {
    std::lock_guard l(mu_);
    return code_;
  }

  bool IsRunning() const override {
    std::lock_guard l(mu_);
    reapLocked(false);
    return pid_ > 0;
  }
  base::Error Start() const override { return base::New("not started by the tray in this test"); }
  // SIGTERM, as the service manager would send, and the process's end.
  base::Error Stop() const override {
    std::lock_guard l(mu_);
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGTERM);
    reapLocked(true);
    return {};
  }
  base::Error Restart() const override { return base::New("not restarted by the tray in this test"); }
  std::string ModeText() const override { return "User (Processo)"; }
  std::string ServiceDir() const override { return dir_; }

 private:
  // With wait, up to 20 s (the agent bounds its own end at 10 s), then
  // SIGKILL.
  void reapLocked(bool wait) const {
    if (pid_ <= 0) return;
    int st = 0;
    pid_t got = ::waitpid(pid_, &st, WNOHANG);
    for (int i = 0; wait && got == 0 && i < 400; ++i) {
      std::this_thread::sleep_for(50ms);
      got = ::waitpid(pid_, &st, WNOHANG);
    }
    if (wait && got == 0) {
      ::kill(pid_, SIGKILL);
      got = ::waitpid(pid_, &st, 0);
    }
    if (got != pid_) return;
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
  }

  const std::string dir_, exe_;
  mutable std::mutex mu_;
  mutable pid_t pid_ = -1;  // guarded by mu_
  mutable int code_ = -1;   // guarded by mu_
};

// The poll's 5 s pause, released one cycle at a time by the test.
class PollGate {
 public:
  void Tick() {
    std::lock_guard l(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  base::Error Wait(const base::Context& ctx) {
    std::unique_lock l(mu_);
    while (ticks_ == 0) {
      if (auto err = ctx.Err()) return err;
      cv_.wait_for(l, 20ms);
    }
    --ticks_;
    return ctx.Err();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;  // guarded by mu_
};

class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = Env("CORVANE_NETNS");
    if (ns.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    ASSERT_EQ(ns.rfind("cvt-site-tray-", 0), 0u) << ns;
    struct stat mine {
    }, named{};
    ASSERT_EQ(stat("/proc/self/ns/net", &mine), 0);
    ASSERT_EQ(stat(("/run/netns/" + ns).c_str(), &named), 0) << ns;
    ASSERT_TRUE(mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) << "not inside " << ns;

    ASSERT_TRUE(
        Sh("ip addr del 10.203.0.2/24 dev eth0 && ip addr add 10.203.0.2/29 dev eth0 && "
           "ip route add default via 10.203.0.1 dev eth0"));
    planted = true;
    ASSERT_TRUE(Sh("bash " SITE_DIR "/site.sh start " + peers.Path() + " printers >" + peers.File("site.log") +
                   " 2>&1 || (cat " + peers.File("site.log") + "; false)"));

    auto s = corvane::testing::MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    // Enrolment, then a scan that collects; heartbeats make this PC the
    // collector; the catalog's base profile and a fleet that registers the
    // ACME under a nickname (the Brother is new to the server).
    ASSERT_FALSE(
        server->Reply("agent:install", json::array({
                                           {{"emit", "agent:installed"},
                                            {"data",
                                             {{"agentToken", "tok-site-1"},
                                              {"instanceId", "inst-site-1"},
                                              {"customerName", "Clínica Demo"},
                                              {"companyName", "Matriz"}}}},
                                           {{"emit", "agent:scan:trigger"}, {"data", {{"collectAfter", true}}}},
                                       })));
    ASSERT_FALSE(server->Reply("agent:heartbeat",
                               json::array({{{"emit", "agent:heartbeat:ack"}, {"data", {{"collector", true}}}}})));
    const json catalog = {{"schemaVersion", "1.0.0"},
                          {"catalogVersion", 1},
                          {"profiles", json::array({{{"key", "base"}, {"document", json::object()}}})},
                          {"models", json::array()}};
    ASSERT_TRUE(server->Command({{"cmd", "route"}, {"path", "/print-fleet/catalog/profiles"}, {"body", catalog}}));
    const json fleet = {{"version", "f-1"},
                        {"devices", json::array({{{"deviceId", "dev-acme"},
                                                  {"ip", "10.203.0.3"},
                                                  {"serial", "ACM7001234"},
                                                  {"nickname", "Recepção"},
                                                  {"model", {{"id", "m-700"}, {"name", "ColorPrint 700cdn"}}}}})}};
    ASSERT_TRUE(server->Command({{"cmd", "route"}, {"path", "/print-fleet/agent/fleet"}, {"body", fleet}}));

    std::ofstream(dir.File("config.json")) << json{
        {"serverUrl", server->URL()},
        {"installCode", "DEMO-INSTALL-CODE"},
        {"displayName", "PC da recepção"}}.dump();
    agent = std::make_shared<AgentProcess>(dir.Path(), CORVANE_AGENT_EXE);
    ASSERT_TRUE(agent->Spawn(dir.File("config.json"), dir.File("agent.out")));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "---- agent output\n%s\n---- tray log\n", AgentOutput().c_str());
      for (const auto& l : trayLog->Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
    agent.reset();
    server.reset();
    if (planted) Sh("bash " SITE_DIR "/site.sh stop " + peers.Path() + " >/dev/null 2>&1");
  }

  std::string AgentOutput() const { return base::ReadFile(dir.File("agent.out")).value_or(""); }
  bool AgentLogged(const std::string& part) const { return AgentOutput().find(part) != std::string::npos; }

  corvane::testing::TempDir peers{"cvt-tray-site", 0755};
  corvane::testing::TempDir dir{"cvt-tray-agent"};
  bool planted = false;
  std::unique_ptr<corvane::testing::MgmtServer> server;
  std::shared_ptr<AgentProcess> agent;
  std::shared_ptr<base::MemorySink> trayLog = std::make_shared<base::MemorySink>();
};

std::string text(const std::shared_ptr<gui::Label>& l) { return l ? l->Text() : "<none>"; }

// The labels of the menu's disabled items.
std::vector<std::string> disabled(const gui::Menu& m) {
  std::vector<std::string> out;
  for (const auto& item : m.Items) {
    if (item.Disabled) out.push_back(item.Label);
  }
  return out;
}

TEST_F(RealAgent, TheTrayShowsTheSitesPrintersAndTheAgentsStateThenStopsIt) {
  // The agent enrolled, scanned the /29 and read both printers.
  ASSERT_FALSE(server->WaitEvents("agent:install", 1, 30s));
  ASSERT_FALSE(server->WaitEvents("agent:scan:result", 1, 60s));
  ASSERT_FALSE(server->WaitEvents("agent:printer:reading", 2, 30s));
  ASSERT_TRUE(WaitUntil([&] { return AgentLogged("collect round: 2 ip(s), 2 responderam"); }, 30s));
  auto results = server->Events("agent:scan:result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data["ipRange"], "10.203.0.0/29");

  // The tray, as a desktop session starts it beside the agent.
  PollGate gate;
  Options o;
  o.ConfigDir = dir.Path();
  o.Control = agent;
  o.NewGUIApp = [](gui::AppInfo info) {
    return gui::NewApp(std::move(info), {.HeadlessNotificationArea = true, .URLOpener = nullptr});
  };
  const base::Duration poll = o.PollInterval;
  // The poll's clock moves by the poll's own waits only: each is a whole
  // period, and the gate stands in for it.
  std::atomic<int64_t> pollClockNs{0};
  o.Clock = [&] { return base::Clock::time_point(base::Duration(pollClockNs.load())); };
  o.Sleep = [&, poll](const base::Context& ctx, base::Duration d) -> base::Error {
    if (d == poll) {
      pollClockNs += d.count();
      return gate.Wait(ctx);
    }
    // The pause after POST /shutdown: until the agent has stopped its work.
    WaitUntil([&] { return ctx.Done() || AgentLogged("API: shutdown requested"); },
              std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return ctx.Err();
  };
  auto app = App::New("2.4.7", server->URL(), base::Logger("[tray] ", trayLog), std::move(o));
  app->Build();
  gui::Driver d(app->guiApp());
  auto& w = app->widgets();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread pollTask([&] { app->pollService(ctx); });
  struct Ender {
    base::Context& ctx;
    std::thread& t;
    App& app;
    ~Ender() {
      ctx.Cancel();
      if (t.joinable()) t.join();
      app.StopTasks();
    }
  } ender{ctx, pollTask, *app};

  const auto shows = [&](const std::string& status, const std::string& count) {
    return WaitUntil(
        [&] {
          d.Pump();
          return text(w.statusLabel) == status && text(w.printerCountLabel) == count;
        },
        10s);
  };
  ASSERT_TRUE(shows("Ligado ao servidor", "Impressoras: 2"))
      << text(w.statusLabel) << " | " << text(w.printerCountLabel);
  app->WaitTasks();
  d.Pump();

  // The agent's state.
  EXPECT_EQ(text(w.ipLabel), "IP: 10.203.0.2");
  EXPECT_EQ(text(w.identityLabel), "Clínica Demo · PC da recepção");
  EXPECT_EQ(app->mainWindow()->Title(), "Corvane — Clínica Demo · PC da recepção");
  EXPECT_EQ(text(w.headerTitleLabel), "Serviço v2.4.7 · bandeja v2.4.7");
  EXPECT_EQ(text(w.printerStatusLabel), "Este PC é o leitor da rede");
  EXPECT_EQ(text(w.scanStatusLabel).rfind("Última varredura às ", 0), 0u) << text(w.scanStatusLabel);
  EXPECT_NE(text(w.scanStatusLabel).find(": 2 impressora(s), 2 nova(s)"), std::string::npos) << text(w.scanStatusLabel);
  ASSERT_EQ(d.TrayMenu().Items.size(), 14u);
  EXPECT_EQ(disabled(d.TrayMenu()), (std::vector<std::string>{"Iniciar serviço"}));
  // The settings tab: the names the server gave and config.json as the
  // agent left it after enrolment.
  for (const std::string& want :
       std::vector<std::string>{"Cliente: Clínica Demo", "Empresa: Matriz", "Nome deste agente: PC da recepção",
                                "Servidor: " + server->URL(), "Modo: User (Processo)"}) {
    EXPECT_TRUE(d.Find(app->mainWindow(), gui::Kind::Label, want)) << want;
  }

  // The printers tab, opened from the menu: the ACME under the fleet's
  // nickname, the Brother new to the server, in address order.
  ASSERT_TRUE(d.ActivateTrayItem("Impressoras…"));
  d.Pump();
  EXPECT_TRUE(app->mainWindow()->Shown());
  ASSERT_EQ(w.tabs->Selected(), 0);
  struct Want {
    const char *status, *title, *subtitle;
  } wants[] = {
      {"OK", "Recepção", "10.203.0.3 · ColorPrint 700cdn · ACM7001234"},
      {"OK", "Brother HL-L6400DW series",
       "10.203.0.4 · Brother HL-L6400DW series · E73104K5N512345 · nova, a confirmar no servidor"},
  };
  ASSERT_EQ(w.printerList->Length(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto parts = App::printerRowParts(w.printerList->FillRow(i));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->status->Text(), wants[i].status);
    EXPECT_EQ(parts->title->Text(), wants[i].title);
    EXPECT_EQ(parts->subtitle->Text(), wants[i].subtitle);
    EXPECT_TRUE(d.Find(app->mainWindow(), gui::Kind::Label, wants[i].title, true)) << "not drawn";
  }
  EXPECT_FALSE(d.Shown(app->mainWindow(), w.printerEmptyLabel));
  // The Brother's page, with what the agent's last reading gave.
  ASSERT_TRUE(d.SelectRow(app->mainWindow(), w.printerList, 1));
  gui::WindowPtr page;
  for (const auto& win : app->guiApp()->Windows()) {
    if (win->Title() == "Impressora — Brother HL-L6400DW series") page = win;
  }
  ASSERT_TRUE(page);
  for (const char* want : {"Série: E73104K5N512345", "Contador: 48211 páginas", "Estado da última leitura: OK",
                           "Impressora ainda não registada no servidor"}) {
    EXPECT_TRUE(d.Find(page, gui::Kind::Label, want)) << want;
  }
  bool answered = false;
  for (const auto& l : d.FindAll(page, gui::Kind::Label)) {
    answered = answered || l->Text().rfind("Última leitura com resposta: ", 0) == 0;
  }
  EXPECT_TRUE(answered);
  d.CloseWindow(page);

  // The logs tab: the agent's own lines, the round's among them.
  ASSERT_TRUE(d.SelectTab(app->mainWindow(), w.tabs, 1));
  app->WaitTasks();
  d.Pump();
  std::vector<std::string> rows;
  for (int i = 0; i < w.logList->Length(); ++i) rows.push_back(d.Text(w.logList->FillRow(i)));
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const std::string& r) {
                            return r.find(" INFO [agent] ") != std::string::npos &&
                                   r.find(" collect round: 2 ip(s), 2 responderam") != std::string::npos;
                          }))
      << rows.size() << " rows";

  // "Parar serviço": POST /shutdown, then the agent's end; the next poll
  // finds the local API gone.
  ASSERT_TRUE(d.ActivateTrayItem("Parar serviço"));
  app->WaitTasks();
  d.Pump();
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(agent->ExitCode(), 0);
  EXPECT_TRUE(AgentLogged("API: shutdown requested"));
  EXPECT_TRUE(d.Find(app->mainWindow(), gui::Kind::Label, "O serviço foi parado com sucesso."));
  EXPECT_TRUE(WaitUntil([&] { return server->Live() == 0; }, 10s));
  gate.Tick();
  ASSERT_TRUE(shows("Serviço parado", "Impressoras: —")) << text(w.statusLabel);
  EXPECT_EQ(text(w.ipLabel), "IP: —");
  EXPECT_EQ(disabled(d.TrayMenu()), (std::vector<std::string>{"Parar serviço"}));
}

}  // namespace
}  // namespace corvane::trayapp

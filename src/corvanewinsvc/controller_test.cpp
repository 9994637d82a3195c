#include "corvanewinsvc/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/names.h"
#include "platform/proctable.h"
#include "testing/tempdir.h"

namespace corvane::corvanewinsvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::kServiceName;
using ::testing::HasSubstr;

// The log lines a controller wrote.
struct Log {
  LogFunc func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// An emulated registry in a temporary folder, holding the agent's service
// (a sleeping shell) when asked.
struct Registry {
  Registry() : mgr(platform::NewEmulatedServiceManager(tmp.Path() + "/services")) {}
  ~Registry() { (void)mgr->Stop(kServiceName, 5s); }
  void install() {
    ASSERT_TRUE(mgr->Install({kServiceName,
                              "Varnholt - Corvane",
                              "Agente de bilhetagem de impressoras Varnholt",
                              {"/bin/sh", {"-c", "exec sleep 60"}, tmp.Path()}})
                    .ok());
  }
  void start() { ASSERT_TRUE(mgr->Start(kServiceName).ok()); }
  // Open to every account: the tests without rights look at it as another user.
  testing::TempDir tmp{"cvt-wsvc", 0755};
  std::shared_ptr<platform::ServiceManager> mgr;
};

bool agentRunning() {
  auto pids = platform::FindProcessesByName(platform::kAgentExeName);
  return pids && !pids->empty();
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 100; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(ContainsIgnoreCase, MatchesOnlyContiguousTextWithoutRegardToCase) {
  struct Case {
    const char* text;
    const char* part;
    bool want;
  };
  const Case cases[] = {
      {R"(C:\program files\Corvane\CorvaneTray.exe)", "Program Files", true},
      {R"(C:\PROGRAM FILES (x86)\Corvane)", "Program Files", true},
      {R"(C:\Program\Files\Corvane)", "Program Files", false},
      {R"(C:\Users\ana\Program\Fil\es)", "Program Files", false},
      {"anything", "", true},
      {"", "x", false},
      {"CorvaneService.exe  1234 Console", "corvaneservice.EXE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.part);
    EXPECT_EQ(ContainsIgnoreCase(c.text, c.part), c.want);
  }
}

// How the mode follows from the service's registration and state and from
// where this program lives.
TEST(Mode, FollowsTheServiceItsStateAndTheInstallFolder) {
  struct Case {
    const char* name;
    bool installed, running;
    std::string self;
    ServiceMode want;
    const char* text;
  };
  const Case cases[] = {
      {"installed and running, home copy", true, true, "/home/ana/.local/share/Corvane/CorvaneTray.exe",
       ServiceMode::Service, "Admin (Windows Service)"},
      {"installed and stopped, under /opt", true, false, "/opt/Corvane/CorvaneTray.exe", ServiceMode::Service,
       "Admin (Windows Service)"},
      {"installed and stopped, under /usr", true, false, "/usr/lib/corvane/CorvaneTray.exe", ServiceMode::Service,
       "Admin (Windows Service)"},
      {"installed and stopped, home copy", true, false, "/home/ana/.local/share/Corvane/CorvaneTray.exe",
       ServiceMode::Process, "User (Processo)"},
      {"not installed, under /opt", false, false, "/opt/Corvane/CorvaneTray.exe", ServiceMode::Process,
       "User (Processo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    if (c.installed) r.install();
    if (c.running) r.start();
    Log log;
    auto ctl = NewServiceController(log.func(), {r.mgr, c.self});
    EXPECT_EQ(ctl->Mode(), c.want);
    EXPECT_TRUE(ctl->CanControl());
    EXPECT_EQ(ctl->ModeString(), c.text);
    EXPECT_EQ(ctl->GetTrayExecutablePath(), c.self);
    EXPECT_THAT(log.lines, ::testing::IsEmpty());
    if (c.installed) {
      EXPECT_EQ(ctl->IsRunning(), c.running);
    }
  }
}

TEST(Mode, IsDecidedOnceWhenTheControllerIsBuilt) {
  Registry r;
  r.install();
  r.start();
  auto ctl = NewServiceController(nullptr, {r.mgr, "/home/ana/CorvaneTray.exe"});
  ASSERT_EQ(ctl->Mode(), ServiceMode::Service);
  ASSERT_TRUE(r.mgr->Uninstall(kServiceName).ok());
  EXPECT_EQ(ctl->Mode(), ServiceMode::Service);
  EXPECT_TRUE(ctl->CanControl());
  EXPECT_FALSE(ctl->IsRunning());
}

TEST(Mode, TheInstallerDecidesByItsInstallFolder) {
  struct Case {
    const char* dir;
    std::string clean;
    ServiceMode want;
  };
  const Case cases[] = {
      {"/opt/./Corvane/", "/opt/Corvane", ServiceMode::Service},
      {"/home/ana/x/../Corvane", "/home/ana/Corvane", ServiceMode::Process},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Registry r;
    r.install();
    auto ctl = NewServiceControllerForUpdater(c.dir, nullptr, {r.mgr, "/tmp/elsewhere/CorvaneUpdate.exe"});
    EXPECT_EQ(ctl->Mode(), c.want);
    EXPECT_EQ(ctl->GetServiceDir(), c.clean);
    EXPECT_EQ(ctl->GetTrayExecutablePath(), c.clean + "/CorvaneTray.exe");
    EXPECT_EQ(ctl->GetServicePath(), c.clean + "/CorvaneService.exe");
  }
  Registry none;
  auto ctl = NewServiceControllerForUpdater("/opt/Corvane", nullptr, {none.mgr, ""});
  EXPECT_EQ(ctl->Mode(), ServiceMode::Process) << "not installed";
}

// What an account without rights over the registry saw.
struct Unprivileged {
  int mode = -1;
  bool canControl = true, running = false;
  std::string text, startErr, stopErr, restartErr;
  std::vector<std::string> log;
};

std::string encode(const Unprivileged& u) {
  std::string s = std::to_string(u.mode) + "\n" + (u.canControl ? "1" : "0") + "\n" + (u.running ? "1" : "0") + "\n" +
                  u.text + "\n" + u.startErr + "\n" + u.stopErr + "\n" + u.restartErr + "\n";
  for (const auto& l : u.log) s += l + "\n";
  return s;
}

Unprivileged lookWithoutRights(const std::shared_ptr<platform::ServiceManager>& mgr) {
  Log log;
  auto ctl = NewServiceController(log.func(), {mgr, "/opt/Corvane/CorvaneTray.exe"});
  Unprivileged u;
  u.mode = static_cast<int>(ctl->Mode());
  u.canControl = ctl->CanControl();
  u.running = ctl->IsRunning();
  u.text = ctl->ModeString();
  u.startErr = ctl->Start().Message();
  u.stopErr = ctl->Stop().Message();
  u.restartErr = ctl->Restart().Message();
  u.log = log.lines;
  return u;
}

// As root the registry's folder is writable whatever its mode, so the look
// is taken by a child that has become the account "nobody"; otherwise the
// folder is made read-only.
std::string withoutRights(Registry& r) {
  if (geteuid() != 0) {
    chmod((r.tmp.Path() + "/services").c_str(), 0555);
    std::string out = encode(lookWithoutRights(r.mgr));
    chmod((r.tmp.Path() + "/services").c_str(), 0755);
    return out;
  }
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out = encode(lookWithoutRights(r.mgr));
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(Mode, WithoutRightsOverAnInstalledServiceItIsQueriedButNotControlled) {
  Registry r;
  r.install();
  r.start();
  Unprivileged want;
  want.mode = 1;
  want.canControl = false;
  want.running = true;
  want.text = "Admin (Windows Service, sem privilégios)";
  want.startErr = want.stopErr = "sem privilégios para controlar o serviço VarnholtCorvane";
  want.restartErr = want.startErr;
  want.log = {
      "serviço VarnholtCorvane registado mas sem privilégios para o controlar "
      "(open service manager: permission denied)"};
  EXPECT_EQ(withoutRights(r), encode(want));
  EXPECT_EQ(*r.mgr->State(kServiceName), platform::ServiceState::Running) << "nothing was stopped";

  // A registry this account cannot even look into (made under a narrow
  // umask) is still a service it cannot control, never a plain process of
  // its own; whether it runs the process table tells (no agent file here).
  chmod((r.tmp.Path() + "/services").c_str(), 0750);
  want.running = false;
  EXPECT_EQ(withoutRights(r), encode(want));
  chmod((r.tmp.Path() + "/services").c_str(), 0755);
  EXPECT_EQ(*r.mgr->State(kServiceName), platform::ServiceState::Running) << "nothing was stopped";
}

TEST(Service, StartAndStopGoThroughTheRegistryAndWaitForTheState) {
  Registry r;
  r.install();
  auto ctl = NewServiceController(nullptr, {r.mgr, "/opt/Corvane/CorvaneTray.exe"});
  ASSERT_EQ(ctl->Mode(), ServiceMode::Service);
  EXPECT_FALSE(ctl->IsRunning());
  ASSERT_TRUE(ctl->Start().ok());
  EXPECT_TRUE(ctl->IsRunning()) << "running once Start returns";
  auto again = ctl->Start();
  EXPECT_THAT(again.Message(), HasSubstr("failed to start service: "));
  ASSERT_TRUE(ctl->Stop().ok());
  EXPECT_FALSE(ctl->IsRunning());
  ASSERT_TRUE(r.mgr->Uninstall(kServiceName).ok());
  EXPECT_THAT(ctl->Start().Message(), HasSubstr("failed to open service: "));
}

// The agent as a plain process: a real program copied in as
// CorvaneService.exe under a ProgramFiles folder of the test's.
struct AgentInstall {
  AgentInstall() {
    dir = tmp.Path() + "/pf/Corvane";
    fs::create_directories(dir);
    exe = dir + "/" + platform::kAgentExeName;
    fs::copy_file(CORVANE_AGENT_HELPER, exe);
    const char* old = std::getenv("ProgramFiles");
    if (old != nullptr) oldProgramFiles = old;
    hadProgramFiles = old != nullptr;
    setenv("ProgramFiles", (tmp.Path() + "/pf").c_str(), 1);
  }
  ~AgentInstall() {
    if (hadProgramFiles) {
      setenv("ProgramFiles", oldProgramFiles.c_str(), 1);
    } else {
      unsetenv("ProgramFiles");
    }
    if (auto pids = platform::FindProcessesByPath(exe)) {
      for (int pid : *pids) (void)platform::KillProcess(pid, SIGKILL);
    }
  }
  // The tray's controller of this install, as a tray beside the agent has it.
  std::unique_ptr<ServiceController> controller(LogFunc log = nullptr, base::Duration stopWait = {}) {
    return NewServiceController(std::move(log), {none.mgr, dir + "/CorvaneTray.exe", stopWait});
  }
  std::vector<int> pids() const { return platform::FindProcessesByPath(exe).value_or(std::vector<int>{}); }
  // The helper's record of the SIGTERMs it got ("TERM <pid>" lines).
  std::string signals() const {
    std::ifstream in(dir + "/agent-helper.signals");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void ignoreTerm() const { std::ofstream(dir + "/agent-helper.ignore-term") << ""; }
  // Waits until `count` agents of this install have started and handle
  // SIGTERM; their pids.
  std::vector<int> waitReady(size_t count = 1) const {
    std::vector<int> ready;
    eventually([&] {
      std::ifstream in(dir + "/agent-helper.ready");
      ready.clear();
      for (int pid; in >> pid;) ready.push_back(pid);
      return ready.size() >= count;
    });
    return ready;
  }
  testing::TempDir tmp{"cvt-wsvc", 0755};
  Registry none;
  std::string dir, exe, oldProgramFiles;
  bool hadProgramFiles = false;
};

std::string term(int pid) { return "TERM " + std::to_string(pid) + "\n"; }

TEST(Process, TheAgentIsThisInstallsFileAndIsStoppedWithSIGTERM) {
  ASSERT_FALSE(agentRunning()) << "another CorvaneService.exe runs in this namespace";
  AgentInstall in;
  Log log;
  auto ctl = NewServiceController(log.func(), {in.none.mgr, in.tmp.Path() + "/tray/CorvaneTray.exe"});
  ASSERT_EQ(ctl->Mode(), ServiceMode::Process);
  EXPECT_TRUE(ctl->CanControl());
  EXPECT_EQ(ctl->GetServiceDir(), in.dir);
  EXPECT_EQ(ctl->GetServicePath(), in.exe);
  EXPECT_FALSE(ctl->IsRunning());
  EXPECT_TRUE(ctl->Stop().ok()) << "no agent to stop";

  ASSERT_TRUE(ctl->Start().ok());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], ::testing::MatchesRegex("Service process started \\(PID: [0-9]+\\)"));
  ASSERT_TRUE(eventually([&] { return ctl->IsRunning(); }));
  in.waitReady();
  auto byName = platform::FindProcessesByName("corvaneSERVICE.EXE");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->size(), 1u) << "case is ignored";
  EXPECT_EQ(in.pids(), *byName);
  const int pid = in.pids().at(0);

  // A new version renamed over the running file: the agent still runs this
  // install's file.
  fs::copy_file(CORVANE_AGENT_HELPER, in.exe + ".new");
  fs::rename(in.exe + ".new", in.exe);
  EXPECT_TRUE(ctl->IsRunning());
  EXPECT_TRUE(eventually([&] { return in.pids() == std::vector<int>{pid}; }));
  fs::remove(in.exe);
  EXPECT_EQ(ctl->Start().Message(), "service executable not found: " + in.exe);
  fs::copy_file(CORVANE_AGENT_HELPER, in.exe);

  ASSERT_TRUE(ctl->Stop().ok());
  EXPECT_FALSE(ctl->IsRunning());
  EXPECT_FALSE(agentRunning());
  EXPECT_EQ(in.signals(), term(pid)) << "asked to end, and it did";
  EXPECT_TRUE(ctl->Stop().ok());
}

// Two installs in two folders, one agent each: each controller sees and
// stops its own only, whether the agent ends on SIGTERM or has to be killed
// after the wait.
TEST(Process, StoppingOneInstallLeavesTheOtherInstallsAgentRunning) {
  ASSERT_FALSE(agentRunning()) << "another CorvaneService.exe runs in this namespace";
  for (bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "A ignores SIGTERM" : "A ends on SIGTERM");
    AgentInstall a, b;
    if (hangs) a.ignoreTerm();
    auto ctlA = a.controller(nullptr, 500ms);
    auto ctlB = b.controller(nullptr, 500ms);
    ASSERT_EQ(ctlA->GetServicePath(), a.exe);
    ASSERT_EQ(ctlB->GetServicePath(), b.exe);
    ASSERT_TRUE(ctlA->Start().ok());
    ASSERT_TRUE(ctlB->Start().ok());
    ASSERT_TRUE(eventually([&] { return a.pids().size() == 1 && b.pids().size() == 1; }));
    const int pidA = a.pids()[0], pidB = b.pids()[0];
    EXPECT_EQ(a.waitReady(), std::vector<int>{pidA});
    EXPECT_EQ(b.waitReady(), std::vector<int>{pidB});
    EXPECT_TRUE(ctlA->IsRunning());
    EXPECT_TRUE(ctlB->IsRunning());

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(ctlA->Stop().ok());
    EXPECT_TRUE(a.pids().empty());
    EXPECT_FALSE(ctlA->IsRunning());
    EXPECT_EQ(a.signals(), term(pidA)) << "SIGTERM before any SIGKILL";
    if (hangs) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms) << "killed only after the wait";
    }
    EXPECT_EQ(b.pids(), std::vector<int>{pidB}) << "the other install's agent runs on";
    EXPECT_TRUE(ctlB->IsRunning());
    EXPECT_EQ(b.signals(), "");

    ASSERT_TRUE(ctlB->Restart().ok());
    ASSERT_TRUE(eventually([&] { return b.pids().size() == 1; }));
    EXPECT_NE(b.pids()[0], pidB);
    EXPECT_EQ(b.waitReady(2).size(), 2u);
    EXPECT_EQ(b.signals(), term(pidB));
    EXPECT_TRUE(a.pids().empty()) << "restarting B starts no agent of A";
  }
}

TEST(Process, AStopThatHangsEndsWhenItsContextEnds) {
  AgentInstall in;
  in.ignoreTerm();
  auto ctl = in.controller();  // the real 30 s wait
  ASSERT_TRUE(ctl->Start().ok());
  ASSERT_TRUE(eventually([&] { return in.pids().size() == 1; }));
  in.waitReady();
  for (const char* what : {"Stop", "Restart"}) {
    SCOPED_TRACE(what);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::thread quit([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto began = std::chrono::steady_clock::now();
    auto err = std::string(what) == "Stop" ? ctl->Stop(ctx) : ctl->Restart(ctx);
    quit.join();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(ctl->IsRunning()) << "asked to end, never forced";
  }
}

TEST(Process, RestartOfAStoppedAgentPausesAndStartsIt) {
  ASSERT_FALSE(agentRunning()) << "another CorvaneService.exe runs in this namespace";
  AgentInstall in;
  auto ctl = NewServiceController(nullptr, {in.none.mgr, in.tmp.Path() + "/tray/CorvaneTray.exe"});
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(ctl->Restart().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "the pause before the start";
  EXPECT_TRUE(eventually([&] { return ctl->IsRunning(); }));
  ASSERT_TRUE(ctl->Restart().ok()) << "a running agent is stopped and started again";
  EXPECT_TRUE(eventually([&] { return ctl->IsRunning(); }));
  auto pids = platform::FindProcessesByName(platform::kAgentExeName);
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->size(), 1u);
  ASSERT_TRUE(ctl->Stop().ok());
}

TEST(Process, NoAgentIsStartedWhileOneAnswersOnTheLocalAPI) {
  ASSERT_FALSE(agentRunning()) << "another CorvaneService.exe runs in this namespace";
  AgentInstall in;
  bool answers = true;
  Machine m{in.none.mgr, in.tmp.Path() + "/tray/CorvaneTray.exe"};
  m.agentAnswers = [&answers] { return answers; };
  auto ctl = NewServiceController(nullptr, std::move(m));
  ASSERT_EQ(ctl->Mode(), ServiceMode::Process);
  EXPECT_EQ(ctl->Start().Message(), "o agente já responde na API local: não é arrancado outro");
  EXPECT_EQ(ctl->Restart().Message(), "o agente já responde na API local: não é arrancado outro");
  EXPECT_FALSE(agentRunning());
  answers = false;
  ASSERT_TRUE(ctl->Start().ok());
  EXPECT_TRUE(eventually([&] { return ctl->IsRunning(); }));
  ASSERT_TRUE(ctl->Stop().ok());
}

TEST(Folder, TheAgentIsLookedForBesideTheProgramThenInTheInstallFolders) {
  AgentInstall in;  // ProgramFiles/Corvane holds the agent
  std::string own = in.tmp.Path() + "/own";
  fs::create_directories(own);
  fs::copy_file(CORVANE_AGENT_HELPER, own + "/CorvaneService.exe");
  fs::create_directories(in.tmp.Path() + "/bare");
  struct Case {
    const char* name;
    std::string self;
    std::string want;
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Case cases[] = {
      {"beside the program", own + "/CorvaneTray.exe", own},
      {"in ProgramFiles", in.tmp.Path() + "/bare/CorvaneTray.exe", in.dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctl = NewServiceController(nullptr, {in.none.mgr, c.self});
    EXPECT_EQ(ctl->GetServiceDir(), c.want);
  }
  // Neither: APPDATA and LOCALAPPDATA are looked at, then the working folder.
  fs::remove(in.exe);
  std::string appdata = in.tmp.Path() + "/appdata";
  fs::create_directories(appdata + "/Corvane");
  fs::copy_file(CORVANE_AGENT_HELPER, appdata + "/Corvane/CorvaneService.exe");
  setenv("APPDATA", appdata.c_str(), 1);
  auto ctl = NewServiceController(nullptr, {in.none.mgr, in.tmp.Path() + "/bare/CorvaneTray.exe"});
  EXPECT_EQ(ctl->GetServiceDir(), appdata + "/Corvane");
  unsetenv("APPDATA");
  ctl = NewServiceController(nullptr, {in.none.mgr, in.tmp.Path() + "/bare/CorvaneTray.exe"});
  EXPECT_EQ(ctl->GetServiceDir(), cwd);
}

}  // namespace
}  // namespace corvane::corvanewinsvc

#include "corvanewinsvc/controller.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/proctable.h"

namespace corvane::corvanewinsvc {

namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

constexpr auto kStateWait = 30s;
constexpr auto kStatePoll = 500ms;
constexpr auto kRestartPause = 2s;
constexpr auto kProcessPoll = 50ms;
// SIGKILL is delivered at once but the process ends a moment later.
constexpr auto kKillWait = 5s;

constexpr const char* kInstallFolderName = "Corvane";

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file a process runs, as platform::FindProcessesByPath reads it: a
// file replaced by a rename since the start keeps its path.
std::string exeOf(int pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

base::Error noRights() { return base::Errorf("sem privilégios para controlar o serviço {}", platform::kServiceName); }

}  // namespace

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && lower(text[i + j]) == lower(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

ServiceController::ServiceController(LogFunc log, Machine m)
    : logger_(std::move(log)), stopWait_(m.stopWait > base::Duration::zero() ? m.stopWait : kStateWait) {
  services_ = m.services ? std::move(m.services)
                         : std::shared_ptr<platform::ServiceManager>(platform::NewSystemServiceManager());
  selfPath_ = m.selfPath;
  agentAnswers_ = std::move(m.agentAnswers);
  if (selfPath_.empty()) {
    if (auto p = platform::ExecutablePath()) selfPath_ = *p;
  }
}

std::unique_ptr<ServiceController> NewServiceController(LogFunc log, Machine m) {
  std::unique_ptr<ServiceController> c(new ServiceController(std::move(log), std::move(m)));
  c->detectMode(c->selfPath_, true);
  return c;
}

std::unique_ptr<ServiceController> NewServiceControllerForUpdater(const std::string& installDir, LogFunc log,
                                                                  Machine m) {
  std::unique_ptr<ServiceController> c(new ServiceController(std::move(log), std::move(m)));
  c->serviceDir_ = base::CleanPath(installDir);
  c->trayPathIsInstallDir_ = true;
  c->detectMode(c->serviceDir_, false);
  return c;
}

base::Error ServiceController::openManager() const {
  if (services_->Rights() != platform::ServiceRights::Full) {
    return base::New("open service manager: permission denied");
  }
  return {};
}

base::Error ServiceController::openService() const {
  auto s = services_->State(platform::kServiceName);
  if (!s) return s.error();
  if (*s == ServiceState::NotInstalled) {
    return base::Wrapf(platform::ErrServiceNotInstalled, "service {} is not installed", platform::kServiceName);
  }
  return {};
}

// The manager's rights, the service's presence and its state decide the
// mode; a stopped service still decides when installDir is the system-wide
// install (a per-user copy runs the agent as its own process).
void ServiceController::detectMode(const std::string& installDir, bool findServiceDir) {
  if (auto err = openManager()) {
    detectModeUnprivileged(err);
  } else if (openService()) {
    mode_ = ServiceMode::Process;
    canControl_ = true;
  } else {
    canControl_ = true;
    auto s = services_->State(platform::kServiceName);
    bool notStopped = s && *s != ServiceState::Stopped;
    mode_ = notStopped || platform::IsSystemInstallDir(installDir) ? ServiceMode::Service : ServiceMode::Process;
  }
  if (findServiceDir) detectServiceDir();
}

void ServiceController::detectModeUnprivileged(const base::Error& failure) {
  if (serviceStatusUnprivileged(platform::kServiceName).found) {
    mode_ = ServiceMode::Service;
    canControl_ = false;
    logf("serviço {} registado mas sem privilégios para o controlar ({})", platform::kServiceName, failure.Message());
    return;
  }
  mode_ = ServiceMode::Process;
  canControl_ = true;
}

// A registry this account cannot read is a service it cannot control,
// never a missing one: the tray would otherwise run its own agent beside it.
ServiceController::Status ServiceController::serviceStatusUnprivileged(const std::string& name) const {
  if (services_->Rights() == platform::ServiceRights::None) return {true, false};
  auto s = services_->State(name);
  if (!s) return {true, false};
  if (*s == ServiceState::NotInstalled) return {};
  return {true, *s == ServiceState::Running};
}

void ServiceController::detectServiceDir() {
  if (!selfPath_.empty()) {
    std::string own = base::DirOf(selfPath_);
    if (fileExists(base::JoinPath(own, platform::kAgentExeName))) {
      serviceDir_ = own;
      return;
    }
  }
  for (const std::string& base : {platform::ProgramFilesDir(), platform::AppDataDir(), platform::LocalAppDataDir()}) {
    std::string dir = base::JoinPath(base, kInstallFolderName);
    if (fileExists(base::JoinPath(dir, platform::kAgentExeName))) {
      serviceDir_ = dir;
      return;
    }
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) serviceDir_ = cwd;
}

bool ServiceController::IsRunning() const {
  if (mode_ == ServiceMode::Service && canControl_) return isServiceRunning();
  if (mode_ == ServiceMode::Service) {
    // An unreadable registry cannot say; the process table still can.
    if (services_->Rights() == platform::ServiceRights::None) return isProcessRunning();
    auto st = serviceStatusUnprivileged(platform::kServiceName);
    if (st.found) return st.running;
  }
  return isProcessRunning();
}

bool ServiceController::isServiceRunning() const {
  if (openManager()) return false;
  auto s = services_->State(platform::kServiceName);
  return s && *s == ServiceState::Running;
}

bool ServiceController::isProcessRunning() const {
  // The tray asks every few seconds: the agent found last time is looked at
  // first, and the whole process table only when that one is gone.
  int last = lastAgentPID_.load();
  if (last > 0 && runsAgent(last)) return true;
  // Linux always has the process table; there is no second way to ask.
  auto pids = agentProcesses();
  int found = pids && !pids->empty() ? pids->front() : 0;
  lastAgentPID_.store(found);
  return found != 0;
}

base::Result<std::vector<int>> ServiceController::agentProcesses() const {
  return platform::FindProcessesByPath(GetServicePath());
}

bool ServiceController::runsAgent(int pid) const {
  std::string exe = exeOf(pid);
  return !exe.empty() && exe == resolved(GetServicePath());
}

base::Error ServiceController::Start(const base::Context& ctx) const {
  if (mode_ != ServiceMode::Service) return startProcess();
  if (!canControl_) return noRights();
  return startService(ctx);
}

base::Error ServiceController::Stop(const base::Context& ctx) const {
  if (mode_ != ServiceMode::Service) return stopProcess(ctx);
  if (!canControl_) return noRights();
  return stopService(ctx);
}

base::Error ServiceController::Restart(const base::Context& ctx) const {
  // Nothing is stopped that could not be started again.
  if (mode_ == ServiceMode::Service && !canControl_) return noRights();
  if (auto err = Stop(ctx)) {
    if (ctx.Done()) return err;
    if (IsRunning()) return base::Wrapf(err, "failed to stop: {}", err.Message());
  }
  if (auto err = base::SleepCtx(ctx, kRestartPause)) return err;
  return Start(ctx);
}

base::Error ServiceController::startService(const base::Context& ctx) const {
  if (auto err = openManager()) return base::Wrapf(err, "failed to connect to SCM: {}", err.Message());
  if (auto err = openService()) return base::Wrapf(err, "failed to open service: {}", err.Message());
  if (auto err = services_->Start(platform::kServiceName)) {
    return base::Wrapf(err, "failed to start service: {}", err.Message());
  }
  return waitForState(ServiceState::Running, kStateWait, ctx);
}

base::Error ServiceController::stopService(const base::Context& ctx) const {
  if (auto err = openManager()) return base::Wrapf(err, "failed to connect to SCM: {}", err.Message());
  if (auto err = openService()) return base::Wrapf(err, "failed to open service: {}", err.Message());
  // The manager asks the program to end and, after the same wait, ends it.
  if (auto err = services_->Stop(platform::kServiceName, stopWait_, ctx)) {
    if (ctx.Done()) return err;
    return base::Wrapf(err, "failed to stop service: {}", err.Message());
  }
  return waitForState(ServiceState::Stopped, kStateWait, ctx);
}

base::Error ServiceController::startProcess() const {
  std::string exe = GetServicePath();
  if (!fileExists(exe)) return base::Errorf("service executable not found: {}", exe);
  // An agent that answers on the local API runs already, whoever started
  // it: never a second one beside it.
  if (agentAnswers_ && agentAnswers_()) return base::New("o agente já responde na API local: não é arrancado outro");
  auto pid = platform::StartDetached({exe, {}, serviceDir_});
  if (!pid) return base::Wrapf(pid.error(), "failed to start process: {}", pid.error().Message());
  logf("Service process started (PID: {})", *pid);
  return {};
}

// SIGTERM lets the agent wind its link and tasks down (it bounds that
// itself); only an agent still running after the wait gets SIGKILL. A pid
// is signalled only while it still runs this install's file.
base::Error ServiceController::stopProcess(const base::Context& ctx) const {
  base::Error failure;
  auto pids = agentProcesses();
  if (!pids) {
    failure = pids.error();
  } else if (!pids->empty()) {
    for (int pid : *pids) {
      if (auto err = platform::KillProcess(pid, SIGTERM); err && !failure) failure = err;
    }
    auto ended = waitProcessesGone(*pids, stopWait_, ctx);
    if (!ended) return ended.error();
    if (!*ended) {
      for (int pid : *pids) {
        if (!runsAgent(pid)) continue;
        if (auto err = platform::KillProcess(pid, SIGKILL); err && !failure) failure = err;
      }
      ended = waitProcessesGone(*pids, kKillWait, ctx);
      if (!ended) return ended.error();
      if (!*ended && !failure) failure = base::New("the process is still running");
    }
  }
  if (failure && isProcessRunning()) return base::Wrapf(failure, "failed to kill process: {}", failure.Message());
  return {};
}

base::Result<bool> ServiceController::waitProcessesGone(const std::vector<int>& pids, base::Duration limit,
                                                        const base::Context& ctx) const {
  auto anyLeft = [&] {
    for (int pid : pids) {
      if (runsAgent(pid)) return true;
    }
    return false;
  };
  auto deadline = base::Clock::now() + limit;
  while (anyLeft()) {
    if (base::Clock::now() >= deadline) return false;
    if (ctx.WaitFor(kProcessPoll)) return ctx.Err();
  }
  return true;
}

base::Error ServiceController::waitForState(ServiceState want, base::Duration limit, const base::Context& ctx) const {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    auto s = services_->State(platform::kServiceName);
    if (!s) return s.error();
    if (*s == want) return {};
    if (ctx.WaitFor(kStatePoll)) return ctx.Err();
  }
  return base::New("timeout waiting for service state");
}

std::string ServiceController::GetTrayExecutablePath() const {
  if (trayPathIsInstallDir_) return base::JoinPath(serviceDir_, platform::kTrayExeName);
  if (!selfPath_.empty()) return base::CleanPath(selfPath_);
  return base::JoinPath(serviceDir_, platform::kTrayExeName);
}

std::string ServiceController::GetServicePath() const { return base::JoinPath(serviceDir_, platform::kAgentExeName); }

std::string ServiceController::ModeString() const {
  switch (mode_) {
    case ServiceMode::Service:
      return canControl_ ? "Admin (Windows Service)" : "Admin (Windows Service, sem privilégios)";
    case ServiceMode::Process:
      return "User (Processo)";
    default:
      return "Desconhecido";
  }
}

}  // namespace corvane::corvanewinsvc

#include "corvanewinsvc/controller.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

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
// SIGKILL is delivered at once but the process ends a moment later.
constexpr auto kKillWait = 5s;

constexpr const char* kInstallFolderName = "Corvane";

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

ServiceController::ServiceController(LogFunc log, Machine m) : logger_(std::move(log)) {
  services_ = m.services ? std::move(m.services)
                         : std::shared_ptr<platform::ServiceManager>(platform::NewSystemServiceManager());
  selfPath_ = m.selfPath;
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

ServiceController::Status ServiceController::serviceStatusUnprivileged(const std::string& name) const {
  if (services_->Rights() == platform::ServiceRights::None) return {};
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
  if (last > 0 && platform::ProcessHasName(last, platform::kAgentExeName)) return true;
  // Linux always has the process table; there is no second way to ask.
  auto pids = platform::FindProcessesByName(platform::kAgentExeName);
  int found = pids && !pids->empty() ? pids->front() : 0;
  lastAgentPID_.store(found);
  return found != 0;
}

base::Error ServiceController::Start() const {
  if (mode_ != ServiceMode::Service) return startProcess();
  if (!canControl_) return noRights();
  return startService();
}

base::Error ServiceController::Stop() const {
  if (mode_ != ServiceMode::Service) return stopProcess();
  if (!canControl_) return noRights();
  return stopService();
}

base::Error ServiceController::Restart() const {
  if (auto err = Stop(); err && IsRunning()) return base::Wrapf(err, "failed to stop: {}", err.Message());
  std::this_thread::sleep_for(kRestartPause);
  return Start();
}

base::Error ServiceController::startService() const {
  if (auto err = openManager()) return base::Wrapf(err, "failed to connect to SCM: {}", err.Message());
  if (auto err = openService()) return base::Wrapf(err, "failed to open service: {}", err.Message());
  if (auto err = services_->Start(platform::kServiceName)) {
    return base::Wrapf(err, "failed to start service: {}", err.Message());
  }
  return waitForState(ServiceState::Running, kStateWait);
}

base::Error ServiceController::stopService() const {
  if (auto err = openManager()) return base::Wrapf(err, "failed to connect to SCM: {}", err.Message());
  if (auto err = openService()) return base::Wrapf(err, "failed to open service: {}", err.Message());
  // The manager asks the program to end and, after the same 30 s, ends it.
  if (auto err = services_->Stop(platform::kServiceName, kStateWait)) {
    return base::Wrapf(err, "failed to stop service: {}", err.Message());
  }
  return waitForState(ServiceState::Stopped, kStateWait);
}

base::Error ServiceController::startProcess() const {
  std::string exe = GetServicePath();
  if (!fileExists(exe)) return base::Errorf("service executable not found: {}", exe);
  auto pid = platform::StartDetached({exe, {}, serviceDir_});
  if (!pid) return base::Wrapf(pid.error(), "failed to start process: {}", pid.error().Message());
  logf("Service process started (PID: {})", *pid);
  return {};
}

base::Error ServiceController::stopProcess() const {
  base::Error failure;
  auto pids = platform::FindProcessesByName(platform::kAgentExeName);
  if (!pids) {
    failure = pids.error();
  } else {
    for (int pid : *pids) {
      if (auto err = platform::KillProcess(pid, SIGKILL); err && !failure) failure = err;
    }
    if (!pids->empty()) {
      auto deadline = base::Clock::now() + kKillWait;
      while (isProcessRunning() && base::Clock::now() < deadline) std::this_thread::sleep_for(50ms);
      if (!failure && isProcessRunning()) failure = base::New("the process is still running");
    }
  }
  if (failure && isProcessRunning()) return base::Wrapf(failure, "failed to kill process: {}", failure.Message());
  return {};
}

base::Error ServiceController::waitForState(ServiceState want, base::Duration limit) const {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    auto s = services_->State(platform::kServiceName);
    if (!s) return s.error();
    if (*s == want) return {};
    std::this_thread::sleep_for(kStatePoll);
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

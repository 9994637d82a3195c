#pragma once

// How the agent is installed, and starting, stopping and asking about it
// whichever way that is: as the service VarnholtCorvane, or as a plain
// process CorvaneService.exe of the logged-in user. The tray and the update
// installer each build one controller and use only it.
//
// As a plain process, the agent is this install's only: a process whose
// executable is GetServicePath() (the file, never the name: another
// folder's or another account's CorvaneService.exe is neither counted nor
// stopped). Stop sends it SIGTERM, waits for it to end (30 s) and only then
// sends SIGKILL.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/service.h"

namespace corvane::corvanewinsvc {

enum class ServiceMode : int {
  Unknown = 0,  // not determined
  Service = 1,  // the service VarnholtCorvane
  Process = 2,  // a plain process CorvaneService.exe
};

// Where the controller writes its messages (one line each).
using LogFunc = std::function<void(std::string_view)>;

// The machine as the controller sees it. Empty fields take the machine's
// own: the system's service manager, this program's path.
struct Machine {
  std::shared_ptr<platform::ServiceManager> services;
  std::string selfPath;
  // How long a stop waits for the agent to end before it is forced;
  // zero: 30 s.
  base::Duration stopWait{};
  // Whether an agent answers on the local API now; set, a plain process is
  // never started while one does. Null: not asked.
  std::function<bool()> agentAnswers{};
};

// The controller. Everything it decides is decided while it is built;
// afterwards it is only read, and any thread may call it (each call asks
// the service manager and the process table afresh).
//
// Without the right to control an installed service, Start, Stop and
// Restart fail at once with "sem privilégios para controlar o serviço
// VarnholtCorvane" and do nothing. Their waits (for a state, for the
// process to end, Restart's pause) end early when ctx ends, with ctx's
// error: what was asked of the agent stays asked, nothing is forced.
class ServiceController {
 public:
  bool IsRunning() const;
  base::Error Start(const base::Context& ctx = {}) const;
  base::Error Stop(const base::Context& ctx = {}) const;
  base::Error Restart(const base::Context& ctx = {}) const;

  std::string GetTrayExecutablePath() const;

  ServiceMode Mode() const { return mode_; }
  const std::string& GetServiceDir() const { return serviceDir_; }
  std::string GetServicePath() const;
  bool CanControl() const { return canControl_; }
  std::string ModeString() const;

 private:
  friend std::unique_ptr<ServiceController> NewServiceController(LogFunc log, Machine m);
  friend std::unique_ptr<ServiceController> NewServiceControllerForUpdater(const std::string& installDir, LogFunc log,
                                                                           Machine m);
  ServiceController(LogFunc log, Machine m);

  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (logger_) logger_(fmt::format(f, std::forward<Args>(args)...));
  }

  // Sets mode_ and canControl_, judging a stopped service by installDir;
  // then, when findServiceDir, looks for the service's folder.
  void detectMode(const std::string& installDir, bool findServiceDir);
  void detectModeUnprivileged(const base::Error& failure);
  struct Status {
    bool found = false;
    bool running = false;
  };
  Status serviceStatusUnprivileged(const std::string& name) const;
  void detectServiceDir();
  bool isServiceRunning() const;
  bool isProcessRunning() const;
  // The processes that run this install's agent file now.
  base::Result<std::vector<int>> agentProcesses() const;
  bool runsAgent(int pid) const;
  base::Error startService(const base::Context& ctx) const;
  base::Error startProcess() const;
  base::Error stopService(const base::Context& ctx) const;
  base::Error stopProcess(const base::Context& ctx) const;
  // Until none of pids runs the agent, at most limit; false when some still does.
  base::Result<bool> waitProcessesGone(const std::vector<int>& pids, base::Duration limit,
                                       const base::Context& ctx) const;
  base::Error waitForState(platform::ServiceState want, base::Duration limit, const base::Context& ctx) const;
  // Full rights over the manager and the service: the failure when not.
  base::Error openManager() const;
  base::Error openService() const;

  ServiceMode mode_ = ServiceMode::Unknown;
  std::string serviceDir_;
  LogFunc logger_;
  bool trayPathIsInstallDir_ = false;
  bool canControl_ = false;
  std::shared_ptr<platform::ServiceManager> services_;
  std::string selfPath_;  // "" when it could not be read
  base::Duration stopWait_;
  std::function<bool()> agentAnswers_;
  // The agent's process found last; 0 when none was.
  mutable std::atomic<int> lastAgentPID_{0};
};

// The tray's controller: finds the mode, the rights and the agent's folder.
std::unique_ptr<ServiceController> NewServiceController(LogFunc log, Machine m = {});

// The update installer's: the agent's folder is `installDir` (cleaned),
// and the tray to restart is the one in it.
std::unique_ptr<ServiceController> NewServiceControllerForUpdater(const std::string& installDir, LogFunc log,
                                                                  Machine m = {});

// True when `part` occurs in `text`, ASCII letters compared without regard
// to case; an empty part always does.
bool ContainsIgnoreCase(std::string_view text, std::string_view part);

}  // namespace corvane::corvanewinsvc

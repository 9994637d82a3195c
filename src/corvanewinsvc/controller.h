#pragma once

// How the agent is installed, and starting, stopping and asking about it
// whichever way that is: as the service VarnholtCorvane, or as a plain
// process CorvaneService.exe of the logged-in user. The tray and the update
// installer each build one controller and use only it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
};

// The controller. Everything it decides is decided while it is built;
// afterwards it is only read, and any thread may call it (each call asks
// the service manager and the process table afresh).
class ServiceController {
 public:
  bool IsRunning() const;
  base::Error Start() const;
  base::Error Stop() const;
  base::Error Restart() const;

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
  base::Error startService() const;
  base::Error startProcess() const;
  base::Error stopService() const;
  base::Error stopProcess() const;
  base::Error waitForState(platform::ServiceState want, base::Duration limit) const;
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

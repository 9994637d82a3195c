#pragma once

// The machine's service manager, as far as the agent's service needs it.
// Two back ends share one interface: the emulated registry below, for
// machines without systemd and for tests, and systemd's.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace corvane::platform {

enum class ServiceState {
  NotInstalled,
  Stopped,
  Running,
};

struct ServiceConfig {
  std::string Name;  // letters, digits, '.', '-', '_' ("VarnholtCorvane")
  std::string DisplayName;
  std::string Description;
  Command Program;  // what runs as the service; Path absolute
  // Recovery: systemd starts a failed service again after this pause
  // (RestartSec; zero: systemd's own default). The emulated registry only
  // records it, as nothing watches its services.
  base::Duration RestartDelay{};
};

// What this process may do with a service.
enum class ServiceRights {
  None,   // not even ask about it
  Query,  // ask its state
  Full,   // install, remove, start and stop it
};

// The service is not installed (wrapped with its name).
extern const base::Error ErrServiceNotInstalled;
// Start of a service that already runs (wrapped with its name).
extern const base::Error ErrServiceRunning;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers the service; "service <name> already exists" when it is.
  virtual base::Error Install(const ServiceConfig& cfg) = 0;
  // Stops the service when it runs, then removes it.
  virtual base::Error Uninstall(const std::string& name) = 0;
  // Starts the service and returns once its program was executed.
  virtual base::Error Start(const std::string& name) = 0;
  // Asks the service to end, waits up to `wait`, then ends it forcibly; no
  // error when it was not running. When ctx ends during a wait, returns
  // ctx's error at once: the service has been asked to end and is not
  // forced.
  virtual base::Error Stop(const std::string& name, base::Duration wait, const base::Context& ctx = {}) = 0;
  virtual base::Result<ServiceState> State(const std::string& name) const = 0;

  // The rights this process has over the manager (and so over its
  // services).
  virtual ServiceRights Rights() const = 0;
  // True when this process is the service's running program (or one of its
  // children).
  virtual bool RunningAsService(const std::string& name) const = 0;
  // The same check, failing when it cannot be made (systemd's back end: its
  // control group unreadable) instead of answering false.
  virtual base::Result<bool> CheckRunningAsService(const std::string& name) const { return RunningAsService(name); }

  // POSIX sh lines that stop, and start, the service from a script that
  // goes on after this process has ended (swap and restart helpers). They
  // ignore every failure, a service that is not installed included, and
  // return once the service has stopped or its program was started. The
  // start lines name the program as it is registered when they are made.
  virtual std::string StopScript(const std::string& name) const = 0;
  virtual std::string StartScript(const std::string& name) const = 0;
};

// Polls State every 100 ms until the service is known and not running, for
// at most `wait` and only while ctx runs; true when it stopped in time.
bool WaitStopped(const ServiceManager& services, const std::string& name, base::Duration wait,
                 const base::Context& ctx = {});

// A service name both back ends accept: letters, digits, '.', '-' and '_',
// and not "." or "..", so it stays one file name in a folder.
bool ValidServiceName(const std::string& name);

// The emulated registry: a folder per service under `root` holding
// "service.json" (the registration), "lock" (held by the running service's
// process, which is how liveness is known) and "pid". Start is a detached
// start of the program holding the lock; Stop is SIGTERM, a wait, SIGKILL.
// Full rights are write access to the folder; reading it is enough to query.
std::unique_ptr<ServiceManager> NewEmulatedServiceManager(std::string root);

// systemd's back end: the unit "<name>.service" in `unit_dir`, driven with
// `systemctl` (looked up on PATH). Full rights are root's; anyone may query.
// `cgroupFile` tells which control group this process is in.
std::unique_ptr<ServiceManager> NewSystemdServiceManager(std::string unitDir = "/etc/systemd/system",
                                                         std::string cgroupFile = "/proc/self/cgroup");

// The unit file Install writes for cfg.
std::string SystemdUnit(const ServiceConfig& cfg);

// Where the machine's emulated registry lives.
inline constexpr const char* kEmulatedServiceRoot = "/var/lib/corvane/services";

// Names another folder for the emulated registry; when set, every program
// uses that registry, with or without systemd (test beds set it).
inline constexpr const char* kServiceRootEnv = "CORVANE_SERVICE_ROOT";

// The back end this machine uses: the emulated registry at
// $CORVANE_SERVICE_ROOT when that is set, else systemd's when the machine
// was booted with systemd, else the emulated registry at
// kEmulatedServiceRoot.
std::unique_ptr<ServiceManager> NewSystemServiceManager();

}  // namespace corvane::platform

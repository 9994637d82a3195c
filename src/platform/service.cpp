#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::platform {

const base::Error ErrServiceNotInstalled = base::New("platform: service not installed");
const base::Error ErrServiceRunning = base::New("platform: service already running");

namespace {

using namespace std::chrono_literals;

class EmulatedServiceManager : public ServiceManager {
 public:
  explicit EmulatedServiceManager(std::string root) : root_(std::move(root)) {}

  base::Error Install(const ServiceConfig& cfg) override {
    if (!ValidServiceName(cfg.Name)) return badName(cfg.Name);
    if (!cfg.Program.Path.starts_with("/")) {
      return base::Errorf("service {}: program path {} is not absolute", cfg.Name, base::Quote(cfg.Program.Path));
    }
    // Every account queries the registry: the folders it makes are 0755
    // whatever the umask of the administrator who installs.
    if (auto err = mkdirReadable(root_)) return err;
    std::string dir = dirOf(cfg.Name);
    if (mkdir(dir.c_str(), 0755) != 0) {
      if (errno == EEXIST) return base::Errorf("service {} already exists", cfg.Name);
      return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(errno));
    }
    if (chmod(dir.c_str(), 0755) != 0) {
      int e = errno;
      rmdir(dir.c_str());
      return base::Errorf("chmod {}: {}", dir, base::ErrnoText(e));
    }
    nlohmann::ordered_json j = {
        {"name", cfg.Name},
        {"displayName", cfg.DisplayName},
        {"description", cfg.Description},
        {"path", cfg.Program.Path},
        {"args", cfg.Program.Args},
        {"dir", cfg.Program.Dir},
        {"restartDelayMs", std::chrono::duration_cast<std::chrono::milliseconds>(cfg.RestartDelay).count()},
    };
    if (auto err = base::WriteFileAtomic(dir + "/service.json", base::DumpJSON(j, 2), 0644)) {
      rmdir(dir.c_str());
      return err;
    }
    return {};
  }

  base::Error Uninstall(const std::string& name) override {
    if (auto err = Stop(name, 30s)) return err;
    std::string dir = dirOf(name);
    for (const char* f : {"/service.json", "/pid", "/pid.tmp", "/lock"}) unlink((dir + f).c_str());
    if (rmdir(dir.c_str()) != 0) return base::Errorf("remove {}: {}", dir, base::ErrnoText(errno));
    return {};
  }

  base::Error Start(const std::string& name) override {
    auto cfg = load(name);
    if (!cfg) return cfg.error();
    std::string dir = dirOf(name);
    int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errorf("service {}: open lock: {}", name, base::ErrnoText(errno));
    // Whoever queries the service opens the lock to read it, whatever the
    // umask it was made under.
    (void)fchmod(fd, 0644);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) return base::Wrapf(ErrServiceRunning, "service {}: {}", name, ErrServiceRunning.Message());
      return base::Errorf("service {}: lock: {}", name, base::ErrnoText(e));
    }
    // The program inherits the locked descriptor and holds the lock for as
    // long as it lives; ours is closed right after.
    auto pid = StartDetached(cfg->Program, {.Via = DetachVia::Direct, .InheritFD = fd});
    close(fd);
    if (!pid) return base::Wrapf(pid.error(), "service {}: {}", name, pid.error().Message());
    return base::WriteFileAtomic(dir + "/pid", std::to_string(*pid) + "\n", 0644);
  }

  base::Error Stop(const std::string& name, base::Duration wait, const base::Context& ctx = {}) override {
    auto state = State(name);
    if (!state) return state.error();
    if (*state != ServiceState::Running) return {};
    int pid = readPID(name);
    if (pid <= 1) return base::Errorf("service {}: no process id recorded", name);
    kill(pid, SIGTERM);
    if (WaitStopped(*this, name, wait, ctx)) return {};
    if (auto err = ctx.Err()) return err;
    kill(pid, SIGKILL);
    if (WaitStopped(*this, name, 5s)) return {};
    return base::Errorf("service {} did not stop", name);
  }

  base::Result<ServiceState> State(const std::string& name) const override {
    if (!ValidServiceName(name)) return badName(name);
    std::string dir = dirOf(name);
    struct stat st {};
    if (stat((dir + "/service.json").c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return ServiceState::NotInstalled;
      return base::Errorf("service {}: {}", name, base::ErrnoText(errno));
    }
    int fd = open((dir + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return ServiceState::Stopped;  // never started
      return base::Errorf("service {}: open lock: {}", name, base::ErrnoText(errno));
    }
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    int e = errno;
    close(fd);  // also drops the lock when we got it
    if (rc == 0) return ServiceState::Stopped;
    if (e == EWOULDBLOCK) return ServiceState::Running;
    return base::Errorf("service {}: lock: {}", name, base::ErrnoText(e));
  }

  ServiceRights Rights() const override {
    // The registry may not exist yet: then the folder it would be made in
    // decides. A folder on the way that cannot be searched hides whether
    // it exists: no rights, not even to ask.
    std::string dir = root_;
    while (access(dir.c_str(), F_OK) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return ServiceRights::None;
      auto slash = dir.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        dir = "/";
        break;
      }
      dir.resize(slash);
    }
    if (access(dir.c_str(), W_OK | X_OK) == 0) return ServiceRights::Full;
    if (access(dir.c_str(), X_OK) == 0) return ServiceRights::Query;
    return ServiceRights::None;
  }

  bool RunningAsService(const std::string& name) const override {
    if (!ValidServiceName(name)) return false;
    // The service's program holds the registry's lock through a descriptor
    // it inherited at start.
    struct stat lock {};
    if (stat((dirOf(name) + "/lock").c_str(), &lock) != 0) return false;
    for (int fd = 0; fd < 1024; ++fd) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) return true;
    }
    return false;
  }

  std::string StopScript(const std::string& name) const override {
    if (!ValidServiceName(name)) return ": # no such service\n";
    std::string dir = dirOf(name);
    std::string conf = ShellQuote(dir + "/service.json");
    std::string lock = ShellQuote(dir + "/lock");
    std::string pid = ShellQuote(dir + "/pid");
    std::string free = "flock -n " + lock + " true 2>/dev/null";
    return "if [ -f " + conf + " ] && ! " + free + "; then\n" + "  svc_pid=$(cat " + pid + " 2>/dev/null)\n" +
           "  if [ -n \"$svc_pid\" ]; then\n" + "    kill -TERM \"$svc_pid\" 2>/dev/null\n" + "    n=0\n" +
           "    while [ \"$n\" -lt 300 ] && ! " + free + "; do sleep 0.1; n=$((n + 1)); done\n" + "    if ! " + free +
           "; then\n" + "      kill -KILL \"$svc_pid\" 2>/dev/null\n" + "      n=0\n" +
           "      while [ \"$n\" -lt 50 ] && ! " + free + "; do sleep 0.1; n=$((n + 1)); done\n" + "    fi\n" +
           "  fi\n" + "fi\n";
  }

  std::string StartScript(const std::string& name) const override {
    auto cfg = load(name);
    if (!cfg) return ": # no such service\n";
    std::string dir = dirOf(name);
    std::string lock = ShellQuote(dir + "/lock");
    std::string program = ShellQuote(cfg->Program.Path);
    for (const auto& a : cfg->Program.Args) program += " " + ShellQuote(a);
    std::string cd = cfg->Program.Dir.empty() ? "" : "cd " + ShellQuote(cfg->Program.Dir) + " && ";
    // The background subshell locks descriptor 9 and becomes the program,
    // so "$!" is the service's process id and the lock lives with it.
    return "if [ -f " + ShellQuote(dir + "/service.json") + " ] && flock -n " + lock + " true 2>/dev/null; then\n" +
           "  ( " + cd + "exec 9>>" + lock + " && flock -n 9 && exec setsid " + program +
           " </dev/null >/dev/null 2>&1 ) &\n" + "  echo \"$!\" >" + ShellQuote(dir + "/pid.tmp") + " && mv -f " +
           ShellQuote(dir + "/pid.tmp") + " " + ShellQuote(dir + "/pid") + "\n" + "fi\n";
  }

 private:
  std::string dirOf(const std::string& name) const { return root_ + "/" + name; }

  // MkdirAll, each folder it makes given 0755 explicitly.
  static base::Error mkdirReadable(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(ENOTDIR));
    }
    std::string parent = base::DirOf(dir);
    if (parent != dir && parent != "." && parent != "/") {
      if (auto err = mkdirReadable(parent)) return err;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
      int e = errno;
      if (e == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
      return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(e));
    }
    if (chmod(dir.c_str(), 0755) != 0) return base::Errorf("chmod {}: {}", dir, base::ErrnoText(errno));
    return {};
  }

  static base::Error badName(const std::string& name) {
    return base::Errorf("invalid service name {}", base::Quote(name));
  }

  base::Result<ServiceConfig> load(const std::string& name) const {
    if (!ValidServiceName(name)) return badName(name);
    std::string path = dirOf(name) + "/service.json";
    auto text = base::ReadFile(path);
    if (!text) {
      if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return base::Wrapf(ErrServiceNotInstalled, "service {}: {}", name, ErrServiceNotInstalled.Message());
      }
      return text.error();
    }
    auto j = base::ParseJSON(*text);
    if (!j) return base::Wrap(j.error(), path);
    ServiceConfig cfg;
    try {
      cfg.Name = j->value("name", name);
      cfg.DisplayName = j->value("displayName", "");
      cfg.Description = j->value("description", "");
      cfg.Program.Path = j->value("path", "");
      cfg.Program.Args = j->value("args", std::vector<std::string>{});
      cfg.Program.Dir = j->value("dir", "");
      cfg.RestartDelay = std::chrono::milliseconds(j->value("restartDelayMs", 0LL));
    } catch (const std::exception& e) {
      return base::Errorf("{}: {}", path, e.what());
    }
    if (cfg.Program.Path.empty()) return base::Errorf("{}: no program path", path);
    return cfg;
  }

  int readPID(const std::string& name) const {
    auto text = base::ReadFile(dirOf(name) + "/pid");
    if (!text) return 0;
    std::string_view t = base::TrimSpace(*text);
    int pid = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    return ec == std::errc() && p == t.data() + t.size() ? pid : 0;
  }

  const std::string root_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewEmulatedServiceManager(std::string root) {
  return std::make_unique<EmulatedServiceManager>(std::move(root));
}

std::unique_ptr<ServiceManager> NewSystemServiceManager() {
  if (const char* root = std::getenv(kServiceRootEnv); root != nullptr && *root != '\0') {
    return NewEmulatedServiceManager(root);
  }
  if (UnderSystemd()) return NewSystemdServiceManager();
  return NewEmulatedServiceManager(kEmulatedServiceRoot);
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

bool WaitStopped(const ServiceManager& services, const std::string& name, base::Duration wait,
                 const base::Context& ctx) {
  const auto deadline = base::Clock::now() + wait;
  while (true) {
    auto s = services.State(name);
    if (s && *s != ServiceState::Running) return true;
    if (base::Clock::now() >= deadline || ctx.WaitFor(100ms)) return false;
  }
}

}  // namespace corvane::platform

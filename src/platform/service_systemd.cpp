#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "platform/service.h"

namespace corvane::platform {

namespace {

using namespace std::chrono_literals;

// systemctl answers in moments; one that hangs must not hang the caller.
// Start and stop wait for the unit's own start, so they get longer.
constexpr auto kQueryLimit = 15s;
constexpr auto kChangeLimit = 90s;

// One line of unit-file text: a lone '%' would be expanded by systemd.
std::string unitText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// One ExecStart word: double-quoted, with systemd's escapes, and no
// % or $ expansion by systemd.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string unitDir, std::string cgroupFile)
      : unitDir_(std::move(unitDir)), cgroupFile_(std::move(cgroupFile)) {}

  base::Error Install(const ServiceConfig& cfg) override {
    if (!ValidServiceName(cfg.Name)) return badName(cfg.Name);
    if (!cfg.Program.Path.starts_with("/")) {
      return base::Errorf("service {}: program path {} is not absolute", cfg.Name, base::Quote(cfg.Program.Path));
    }
    std::string path = unitPath(cfg.Name);
    if (access(path.c_str(), F_OK) == 0) return base::Errorf("service {} already exists", cfg.Name);
    if (auto err = base::WriteFileAtomic(path, SystemdUnit(cfg), 0644)) return err;
    if (auto err = systemctl({"daemon-reload"}, kChangeLimit)) {
      unlink(path.c_str());
      return base::Wrapf(err, "service {}: {}", cfg.Name, err.Message());
    }
    if (auto err = systemctl({"enable", unit(cfg.Name)}, kChangeLimit)) {
      unlink(path.c_str());
      (void)systemctl({"daemon-reload"}, kChangeLimit);
      return base::Wrapf(err, "service {}: {}", cfg.Name, err.Message());
    }
    return {};
  }

  base::Error Uninstall(const std::string& name) override {
    auto state = State(name);
    if (!state) return state.error();
    if (*state == ServiceState::NotInstalled) return notInstalled(name);
    if (auto err = Stop(name, 30s)) return err;
    if (auto err = systemctl({"disable", unit(name)}, kChangeLimit)) return err;
    std::string path = unitPath(name);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("remove {}: {}", path, base::ErrnoText(errno));
    return systemctl({"daemon-reload"}, kChangeLimit);
  }

  base::Error Start(const std::string& name) override {
    auto state = State(name);
    if (!state) return state.error();
    if (*state == ServiceState::NotInstalled) return notInstalled(name);
    if (*state == ServiceState::Running) {
      return base::Wrapf(ErrServiceRunning, "service {}: {}", name, ErrServiceRunning.Message());
    }
    return systemctl({"start", unit(name)}, kChangeLimit);
  }

  base::Error Stop(const std::string& name, base::Duration wait, const base::Context& ctx = {}) override {
    auto state = State(name);
    if (!state) return state.error();
    if (*state != ServiceState::Running) return {};
    // systemd applies the unit's own stop time-out; ours is `wait`, then
    // the program is killed as the emulated registry does.
    if (auto err = systemctl({"stop", "--no-block", unit(name)}, kQueryLimit)) return err;
    if (WaitStopped(*this, name, wait, ctx)) return {};
    if (auto err = ctx.Err()) return err;
    if (auto err = systemctl({"kill", "--signal=SIGKILL", unit(name)}, kQueryLimit)) return err;
    if (WaitStopped(*this, name, 5s)) return {};
    return base::Errorf("service {} did not stop", name);
  }

  base::Result<ServiceState> State(const std::string& name) const override {
    if (!ValidServiceName(name)) return badName(name);
    auto r = RunAndWait({"systemctl", {"show", "--property=LoadState,ActiveState", unit(name)}, ""}, kQueryLimit);
    if (!r) return r.error();
    if (r->ExitCode != 0) return base::Errorf("systemctl show {}: exit status {}", unit(name), r->ExitCode);
    std::string load, active;
    std::istringstream in(r->Output);
    for (std::string l; std::getline(in, l);) {
      auto t = std::string(base::TrimSpace(l));
      if (t.starts_with("LoadState=")) load = t.substr(10);
      if (t.starts_with("ActiveState=")) active = t.substr(12);
    }
    if (load.empty() || load == "not-found") return ServiceState::NotInstalled;
    if (active == "active" || active == "activating" || active == "deactivating" || active == "reloading") {
      return ServiceState::Running;
    }
    return ServiceState::Stopped;
  }

  ServiceRights Rights() const override { return geteuid() == 0 ? ServiceRights::Full : ServiceRights::Query; }

  bool RunningAsService(const std::string& name) const override { return CheckRunningAsService(name).value_or(false); }

  base::Result<bool> CheckRunningAsService(const std::string& name) const override {
    // The service's processes sit in its control group, ".../<name>.service".
    auto text = base::ReadFile(cgroupFile_);
    if (!text) return text.error();
    std::string want = "/" + unit(name);
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
      if (l.ends_with(want) || l.find(want + "/") != std::string::npos) return true;
    }
    return false;
  }

  std::string StopScript(const std::string& name) const override {
    if (!ValidServiceName(name)) return ": # no such service\n";
    return "systemctl stop " + ShellQuote(unit(name)) + " >/dev/null 2>&1 || :\n";
  }

  std::string StartScript(const std::string& name) const override {
    if (!ValidServiceName(name)) return ": # no such service\n";
    return "systemctl start " + ShellQuote(unit(name)) + " >/dev/null 2>&1 || :\n";
  }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }
  std::string unitPath(const std::string& name) const { return unitDir_ + "/" + unit(name); }

  static base::Error badName(const std::string& name) {
    return base::Errorf("invalid service name {}", base::Quote(name));
  }
  static base::Error notInstalled(const std::string& name) {
    return base::Wrapf(ErrServiceNotInstalled, "service {}: {}", name, ErrServiceNotInstalled.Message());
  }

  static base::Error systemctl(std::vector<std::string> args, base::Duration limit) {
    std::string what = "systemctl " + args.front();
    auto r = RunAndWait({"systemctl", std::move(args), ""}, limit);
    if (!r) return r.error();
    if (r->ExitCode != 0) return base::Errorf("{}: exit status {}", what, r->ExitCode);
    return {};
  }

  const std::string unitDir_;
  const std::string cgroupFile_;
};

}  // namespace

std::string SystemdUnit(const ServiceConfig& cfg) {
  std::string exec = execWord(cfg.Program.Path);
  for (const auto& a : cfg.Program.Args) exec += " " + execWord(a);
  std::string dir = cfg.Program.Dir;
  if (dir.empty()) {
    auto slash = cfg.Program.Path.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : cfg.Program.Path.substr(0, slash);
  }
  std::string out;
  std::string about = cfg.Description;
  for (char& c : about) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out += "# " + about + "\n";  // systemd has one text per unit; the longer one goes here
  out += "[Unit]\n";
  out += "Description=" + unitText(cfg.DisplayName.empty() ? cfg.Name : cfg.DisplayName) + "\n";
  out += "After=network-online.target\n";
  out += "Wants=network-online.target\n";
  // Restart however often it fails, as the service's recovery asks.
  out += "StartLimitIntervalSec=0\n";
  out += "\n[Service]\n";
  out += "Type=simple\n";
  out += "ExecStart=" + exec + "\n";
  // Taken as it stands (no quotes), with % expanded.
  out += "WorkingDirectory=" + unitText(dir) + "\n";
  out += "Restart=on-failure\n";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg.RestartDelay).count();
  if (secs > 0) out += "RestartSec=" + std::to_string(secs) + "s\n";
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

std::unique_ptr<ServiceManager> NewSystemdServiceManager(std::string unitDir, std::string cgroupFile) {
  return std::make_unique<SystemdServiceManager>(std::move(unitDir), std::move(cgroupFile));
}

}  // namespace corvane::platform

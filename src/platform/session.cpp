#include "platform/session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/text.h"

namespace corvane::platform {

const base::Error ErrNoGraphicalSession = base::New("platform: no active graphical session");

namespace {

using namespace std::chrono_literals;

// loginctl answers at once, or logind is stuck: never wait long.
constexpr auto kLoginctlLimit = 10s;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto t = base::TrimSpace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

base::Result<UserSession> ActiveGraphicalSession() {
  auto list = RunAndWait({"loginctl", {"list-sessions", "--no-legend", "--no-pager"}, ""}, kLoginctlLimit);
  if (!list) return list.error();
  if (list->ExitCode != 0) return base::Errorf("loginctl list-sessions: exit status {}", list->ExitCode);
  for (const auto& row : lines(list->Output)) {
    std::string id = row.substr(0, row.find_first_of(" \t"));
    auto show = RunAndWait({"loginctl",
                            {"show-session", id, "--no-pager", "-p", "Active", "-p", "Type", "-p", "Class", "-p",
                             "Remote", "-p", "User", "-p", "Name", "-p", "Display"},
                            ""},
                           kLoginctlLimit);
    if (!show || show->ExitCode != 0) continue;  // the session ended meanwhile
    UserSession s;
    s.ID = id;
    bool active = false, userClass = false, remote = false;
    for (const auto& l : lines(show->Output)) {
      auto eq = l.find('=');
      if (eq == std::string::npos) continue;
      std::string k = l.substr(0, eq), v = l.substr(eq + 1);
      if (k == "Active") active = v == "yes";
      if (k == "Class") userClass = v == "user";
      if (k == "Remote") remote = v == "yes";
      if (k == "Type") s.Type = v;
      if (k == "Name") s.User = v;
      if (k == "Display") s.Display = v;
      if (k == "User") {
        try {
          s.UID = std::stoi(v);
        } catch (...) {
          s.UID = -1;
        }
      }
    }
    bool graphical = s.Type == "x11" || s.Type == "wayland" || s.Type == "mir";
    if (active && userClass && !remote && graphical && s.UID >= 0) return s;
  }
  return ErrNoGraphicalSession;
}

std::vector<std::string> SessionEnvironment(const UserSession& s) {
  std::string home = "/", shell = "/bin/sh", name = s.User;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(s.UID), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    home = pw.pw_dir;
    if (pw.pw_shell != nullptr && *pw.pw_shell != 0) shell = pw.pw_shell;
    if (name.empty()) name = pw.pw_name;
  }
  std::string runtime = "/run/user/" + std::to_string(s.UID);
  std::vector<std::string> env = {
      "HOME=" + home,
      "USER=" + name,
      "LOGNAME=" + name,
      "SHELL=" + shell,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_SESSION_ID=" + s.ID,
      "XDG_SESSION_TYPE=" + s.Type,
  };
  struct stat st {};
  if (stat(runtime.c_str(), &st) == 0) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (stat((runtime + "/bus").c_str(), &st) == 0)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    if (s.Type == "wayland" && stat((runtime + "/wayland-0").c_str(), &st) == 0)
      env.push_back("WAYLAND_DISPLAY=wayland-0");
  }
  if (!s.Display.empty()) env.push_back("DISPLAY=" + s.Display);
  return env;
}

base::Result<int> StartInSession(const UserSession& s, const Command& cmd) {
  if (s.UID < 0) return base::New("start in session: no user");
  DetachOptions opts;
  // Auto: from a service under systemd, through systemd-run, so that the
  // program is not part of the service and outlives its stop.
  opts.Via = DetachVia::Auto;
  opts.Env = SessionEnvironment(s);
  if (static_cast<uid_t>(s.UID) != geteuid()) opts.UID = s.UID;
  return StartDetached(cmd, opts);
}

}  // namespace corvane::platform

#include "platform/proctable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/text.h"

namespace corvane::platform {

namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool numeric(const char* s) {
  if (*s == 0) return false;
  for (; *s != 0; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The process `pid` as the table lists it; false for a kernel thread, a
// zombie, a process not ours to see, or one that is gone.
bool readProcess(int pid, ProcessInfo& p) {
  std::string dir = "/proc/" + std::to_string(pid);
  p.PID = pid;
  p.Exe = readLink(dir + "/exe");
  if (p.Exe.empty()) return false;
  p.Argv0.clear();
  if (auto cmdline = base::ReadFile(dir + "/cmdline")) p.Argv0 = cmdline->substr(0, cmdline->find('\0'));
  return true;
}

bool hasName(const ProcessInfo& p, const std::string& lowerName) {
  return base::ToLowerASCII(baseName(p.Exe)) == lowerName ||
         (!p.Argv0.empty() && base::ToLowerASCII(baseName(p.Argv0)) == lowerName);
}

}  // namespace

base::Result<std::vector<ProcessInfo>> ListProcesses() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return base::Errorf("process list: /proc: {}", base::ErrnoText(errno));
  std::vector<ProcessInfo> out;
  while (dirent* e = readdir(d)) {
    if (!numeric(e->d_name)) continue;
    ProcessInfo p;
    if (readProcess(std::atoi(e->d_name), p)) out.push_back(std::move(p));
  }
  closedir(d);
  return out;
}

base::Result<std::vector<int>> FindProcessesByName(const std::string& name) {
  auto list = ListProcesses();
  if (!list) return list.error();
  std::string want = base::ToLowerASCII(name);
  std::vector<int> out;
  for (const auto& p : *list) {
    if (hasName(p, want)) out.push_back(p.PID);
  }
  return out;
}

bool ProcessHasName(int pid, const std::string& name) {
  ProcessInfo p;
  return pid > 0 && readProcess(pid, p) && hasName(p, base::ToLowerASCII(name));
}

base::Result<std::vector<int>> FindProcessesByPath(const std::string& path) {
  char resolved[PATH_MAX];
  std::string want = realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
  auto list = ListProcesses();
  if (!list) return list.error();
  std::vector<int> out;
  for (const auto& p : *list) {
    if (p.Exe == want) out.push_back(p.PID);
  }
  return out;
}

bool ProcessRunsFile(const ProcessInfo& p, const std::string& file) {
  if (p.Exe.empty() || file.empty()) return false;
  if (p.Exe == file) return true;
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  // The folder is compared whole, separator included: "/a/b" is not "/a/bc".
  std::string_view folder(file.data(), slash + 1);
  return p.Exe.starts_with(folder) && p.Exe.find('/', folder.size()) == std::string::npos && !p.Argv0.empty() &&
         baseName(p.Argv0) == file.substr(slash + 1);
}

base::Result<std::vector<int>> FindProcessesOfFile(const std::string& path) {
  // The folder is resolved even when the file is missing for a moment.
  char buf[PATH_MAX];
  std::string want;
  if (realpath(path.c_str(), buf) != nullptr) {
    want = buf;
  } else if (auto slash = path.rfind('/');
             slash != std::string::npos && realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), buf) != nullptr) {
    want = std::string(buf) + (std::string_view(buf) == "/" ? "" : "/") + path.substr(slash + 1);
  } else {
    want = path;
  }
  auto list = ListProcesses();
  if (!list) return list.error();
  std::vector<int> out;
  for (const auto& p : *list) {
    if (ProcessRunsFile(p, want)) out.push_back(p.PID);
  }
  return out;
}

base::Error KillProcess(int pid, int signal) {
  if (pid <= 0) return base::Errorf("kill: invalid process id {}", pid);
  if (kill(pid, signal) != 0 && errno != ESRCH) return base::Errorf("kill {}: {}", pid, base::ErrnoText(errno));
  return {};
}

}  // namespace corvane::platform

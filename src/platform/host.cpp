#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/file.h"

namespace corvane::platform {

base::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Errorf("readlink /proc/self/exe: {}", base::ErrnoText(errno));
  if (static_cast<size_t>(n) >= buf.size()) return base::New("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

base::Result<std::string> ExecutableDir() {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return base::New("executable path has no folder: " + *exe);
  if (slash == 0) return std::string("/");
  return exe->substr(0, slash);
}

base::Result<std::vector<std::string>> OwnArguments() {
  auto text = base::ReadFile("/proc/self/cmdline");
  if (!text) return text.error();
  std::vector<std::string> words;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

base::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return base::Errorf("gethostname: {}", base::ErrnoText(errno));
  return std::string(buf);
}

}  // namespace corvane::platform

#include "platform/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace corvane::platform {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::string(v) : fallback;
}

std::string home() { return envOr("HOME", ""); }

}  // namespace

bool IsSystemInstallDir(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::string s = p.lexically_normal().string();
  return s.starts_with("/opt/") || s.starts_with("/usr/");
}

std::string ProgramFilesDir() { return envOr("ProgramFiles", "/opt"); }

std::string AppDataDir() {
  std::string h = home();
  return envOr("APPDATA", envOr("XDG_CONFIG_HOME", h.empty() ? "" : h + "/.config"));
}

std::string LocalAppDataDir() {
  std::string h = home();
  return envOr("LOCALAPPDATA", envOr("XDG_DATA_HOME", h.empty() ? "" : h + "/.local/share"));
}

base::Result<std::string> PrivateTempDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg);
  // Nobody but root can make a folder in /run, so nobody can take root's
  // first; in /tmp anyone can make any name.
  std::string dir = getuid() == 0 ? std::string(kRootTempDir) : "/tmp/corvane-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("temporary folder {}: {}", dir, base::ErrnoText(errno));
  }
  // Another account may have made it first: use it only when it is ours,
  // a real folder and closed to everyone else.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return base::Errorf("temporary folder {}: {}", dir, base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("temporary folder {}: not a private folder of this account", dir);
  }
  return dir;
}

base::Error ResetExecutablePermissions(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    if (chmod(p.c_str(), 0755) != 0 && errno != ENOENT) {
      return base::Errorf("chmod {}: {}", p, base::ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace corvane::platform

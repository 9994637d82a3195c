// The installer's private folder and what killed runs left in it.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agentupdate/agentupdate.h"
#include "base/text.h"
#include "platform/dirs.h"

namespace corvane::agentupdate {

namespace {

// The fresh folders of runs that found /tmp/corvane-<uid> taken.
std::string freshPrefix() { return "corvane-" + std::to_string(getuid()) + "-"; }

// A folder of this account's that only it can enter, not a link.
bool privateFolder(const std::string& path, struct stat& st) {
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) out.push_back(dir + "/" + name);
  }
  closedir(d);
  return out;
}

}  // namespace

base::Result<std::string> PrivateRunFolder(const LogFunc& log, bool* fresh) {
  if (fresh) *fresh = false;
  auto dir = platform::PrivateTempDir();
  if (dir) return dir;
  // Another account made the shared name first: a folder nobody else can
  // have made, for this run alone.
  std::string tmpl = "/tmp/" + freshPrefix() + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    auto err = base::PathError("mkdtemp", tmpl, errno);
    return base::Wrapf(dir.error(), "{} ({})", dir.error().Message(), err.Message());
  }
  if (log) log(fmt::format("{} — a usar {} (o lock vale só para esta execução)", dir.error(), tmpl));
  if (fresh) *fresh = true;
  return tmpl;
}

void RemoveStaleDownloads(const std::string& dir, base::Duration age, const LogFunc& log) {
  std::vector<std::string> parents{dir};
  struct stat st {};
  for (auto& p : entriesStartingWith("/tmp", freshPrefix())) {
    if (p != dir && privateFolder(p, st)) parents.push_back(std::move(p));
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& parent : parents) {
    for (const auto& d : entriesStartingWith(parent, kDownloadDirPrefix)) {
      // Never another account's, never through a link.
      if (!privateFolder(d, st)) continue;
      if (now - std::chrono::system_clock::from_time_t(st.st_mtime) <= age) continue;
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
      if (log) log(fmt::format("removendo pasta de descarga obsoleta ({})", d));
    }
  }
}

}  // namespace corvane::agentupdate

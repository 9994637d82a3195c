// The agent's side of the installer: keeping CorvaneUpdate.exe itself up to
// date and giving the install folder's programs their permissions back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentupdate/agentupdate.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/names.h"

namespace corvane::agentupdate {

namespace {

using platform::kUpdateExeName;

// The download's bytes reach the disk before the name points at them.
void syncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<bool> RefreshUpdater(const std::string& manifestURL, const std::string& installDir, const LogFunc& log,
                                  const Net& net) {
  Manifest m;
  if (auto err = fetchManifestWithRetry(manifestURL, m, log, net)) return err;
  if (!m.Update || m.Update->URL.empty() || m.Update->SHA256.empty()) return false;
  const Component& c = *m.Update;
  const std::string target = base::JoinPath(installDir, kUpdateExeName);
  if (auto have = sha256HexFile(target); have && base::ToLowerASCII(*have) == base::ToLowerASCII(c.SHA256)) {
    return false;
  }
  auto base = baseURLFromManifestURL(manifestURL);
  if (!base) return base.error();

  const std::string fresh = target + ".new";
  const std::string old = target + ".old";
  unlink(fresh.c_str());
  if (auto err = downloadAndVerify(resolveArtifactURL(*base, c.URL), fresh, c.SHA256, net)) {
    unlink(fresh.c_str());
    return base::Wrapf(err, "descarregar {}: {}", kUpdateExeName, err.Message());
  }
  syncFile(fresh);

  unlink(old.c_str());
  bool movedAway = false;
  if (exists(target)) {
    // ".old" as a second name of the installed file, so the installer's own
    // name never goes missing; moved away only where links are refused.
    if (link(target.c_str(), old.c_str()) != 0) {
      if (rename(target.c_str(), old.c_str()) != 0) {
        auto cause = base::PathError("rename", target, errno);
        unlink(fresh.c_str());
        return base::Wrapf(cause, "afastar {}: {}", kUpdateExeName, cause.Message());
      }
      movedAway = true;
    }
  }
  if (rename(fresh.c_str(), target.c_str()) != 0) {
    auto cause = base::PathError("rename", fresh, errno);
    if (movedAway) {
      rename(old.c_str(), target.c_str());
    } else {
      unlink(old.c_str());
    }
    unlink(fresh.c_str());
    return base::Wrapf(cause, "instalar {}: {}", kUpdateExeName, cause.Message());
  }
  unlink(old.c_str());
  resetInheritedACL(target, log);
  if (log) log(fmt::format("{} atualizado para o manifesto {}", kUpdateExeName, m.Version));
  return true;
}

void RepairInstallACLs(const std::string& installDir, const LogFunc& log) {
  for (const char* name : {platform::kTrayExeName, platform::kUpdateExeName, platform::kAgentExeName}) {
    const std::string path = base::JoinPath(installDir, name);
    if (exists(path)) resetInheritedACL(path, log);
  }
}

}  // namespace corvane::agentupdate

#pragma once

// Where programs and per-account files live.

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// True when `path` lies under /opt/ or /usr/ (a system-wide install, as
// opposed to one in a home folder). Compared after making it absolute and
// removing "." and "..", not after following links.
bool IsSystemInstallDir(const std::string& path);

// The three base folders an install folder ("Corvane") is looked for in:
// the variable when set (ProgramFiles, APPDATA, LOCALAPPDATA), else /opt,
// $XDG_CONFIG_HOME (default ~/.config) and $XDG_DATA_HOME (default
// ~/.local/share). "" when neither the variable nor a home folder is known.
std::string ProgramFilesDir();
std::string AppDataDir();
std::string LocalAppDataDir();

// The account's private temporary folder: $XDG_RUNTIME_DIR when set, else
// kRootTempDir for root and /tmp/corvane-<uid> for any other account,
// created 0700 when missing; an error when that folder is not a folder of
// this account's that only it can enter.
base::Result<std::string> PrivateTempDir();
inline constexpr const char* kRootTempDir = "/run/corvane";

// Gives each of `names` in `dir` (those that exist) mode 0755, so that a
// freshly copied install runs for every account.
base::Error ResetExecutablePermissions(const std::string& dir, const std::vector<std::string>& names);

}  // namespace corvane::platform

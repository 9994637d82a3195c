#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// Full path of the running executable (from /proc/self/exe), without the
// " (deleted)" mark the kernel adds once the file was replaced.
base::Result<std::string> ExecutablePath();

// Folder that holds the running executable.
base::Result<std::string> ExecutableDir();

// This process's arguments after the program's name, unchanged and in
// order, from the kernel's copy (/proc/self/cmdline).
base::Result<std::vector<std::string>> OwnArguments();

// The computer's host name.
base::Result<std::string> HostName();

}  // namespace corvane::platform

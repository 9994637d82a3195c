#pragma once

#include <string>

#include "base/error.h"

namespace corvane::platform {

// Full path of the running executable (from /proc/self/exe), without the
// " (deleted)" mark the kernel adds once the file was replaced.
base::Result<std::string> ExecutablePath();

// Folder that holds the running executable.
base::Result<std::string> ExecutableDir();

// The computer's host name.
base::Result<std::string> HostName();

}  // namespace corvane::platform

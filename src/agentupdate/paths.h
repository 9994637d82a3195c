#pragma once

// Path helpers that the installer's steps share. Not for use outside package
// agentupdate.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::agentupdate::detail {

// name in dir ("" for dir gives name alone).
inline std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// "<op> <path>: <errno text>".
inline base::Error PathError(std::string_view op, const std::string& path, int e) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(e));
}

}  // namespace corvane::agentupdate::detail

#pragma once

// Fixed names of the three programs and of the agent's service. The ".exe"
// names are kept on every platform: manifests, work files (".new", ".old",
// ".backup", ".failed") and texts are built from them.

namespace corvane::platform {

inline constexpr const char* kAgentExeName = "CorvaneService.exe";
inline constexpr const char* kTrayExeName = "CorvaneTray.exe";
inline constexpr const char* kUpdateExeName = "CorvaneUpdate.exe";

// The agent's service.
inline constexpr const char* kServiceName = "VarnholtCorvane";

}  // namespace corvane::platform

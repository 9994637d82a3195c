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

// Set (to "1") in the environment of an agent that its predecessor's
// restart or update starts: it waits for that one to release the
// configuration's lock instead of refusing at once.
inline constexpr const char* kRelaunchEnv = "CORVANE_RELAUNCHED";

}  // namespace corvane::platform

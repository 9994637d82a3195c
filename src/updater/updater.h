#pragma once

// The legacy in-place updater: when the server announces an update and the
// update installer is missing, the agent downloads its new executable next
// to the running one, checks its SHA-256, and leaves a detached swap script
// ("update-swap.sh") that waits for the agent to exit, moves the new file
// over the old one and starts the agent again. The caller exits right after
// Apply succeeds.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"
#include "platform/service.h"

namespace corvane::updater {

// The payload of "agent:update".
struct Payload {
  std::string version;  // the announced version
  std::string url;      // where the new executable is
  std::string sha256;   // its expected digest, hexadecimal in any letter case
};

// Decodes the event's JSON; a missing key leaves its field empty.
base::Result<Payload> DecodePayload(std::string_view raw);

inline constexpr const char* kSwapScriptName = "update-swap.sh";

// Downloads `url` to the running executable's path + ".new", verifies it
// against `sha256`, and starts the swap script. Returns once the script runs;
// the agent itself is not stopped. Progress goes to `log`. While one Apply
// for an executable runs, or after one succeeded, another one for it is
// refused, so that two never share a ".new" file.
base::Error Apply(const std::string& version, const std::string& url, const std::string& sha256,
                  const base::Logger& log);

namespace detail {

// What Apply works on; tests replace the executable, the old process and
// the service manager, and shorten the waits.
struct Env {
  std::function<base::Result<std::string>()> resolveExe;  // the executable to replace
  int oldPid = 0;                                         // the agent the swap waits for
  std::shared_ptr<platform::ServiceManager> services;     // to find, stop and start the service
  std::string service;                                    // its name
  // What a plain process's new agent is started with: the old one's
  // arguments, in its working folder.
  std::vector<std::string> args;
  std::string workDir;
  platform::DetachVia via = platform::DetachVia::Auto;  // how the script is started
  int moveTries = 30;                                   // moves of ".new" over the executable
  base::Duration moveWait = std::chrono::seconds(2);    // between two tries
  base::Duration exitWait = std::chrono::seconds(60);   // for the old agent to exit
  base::Duration downloadLimit = std::chrono::minutes(10);
};

// This process, its executable and the machine's service manager.
Env DefaultEnv();

base::Error apply(const Env& env, const std::string& version, const std::string& url, const std::string& sha256,
                  const base::Logger& log);

// The running executable with symbolic links resolved.
base::Result<std::string> resolveExe();

// GET url (redirects followed, proxy from the environment, certificates
// checked) into dest, created 0755; "HTTP <status> from <url>" unless 200.
base::Error download(const std::string& url, const std::string& dest, base::Duration limit);

// "sha256 mismatch: got <hex>, want <expected>" unless the file's digest
// equals `expected` trimmed, letter case ignored; an empty one never matches.
base::Error verifySHA256(const std::string& path, const std::string& expected);

// The text of the swap script for these paths.
std::string swapScript(const Env& env, const std::string& exe, const std::string& staged, bool asService);

// Writes the swap script beside exe and starts it detached.
base::Error scheduleSwap(const Env& env, const std::string& exe, const std::string& staged);

}  // namespace detail

}  // namespace corvane::updater

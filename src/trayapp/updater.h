#pragma once

// The tray's own updater: it reads the published manifest, decides whether
// the agent's or the tray's executable differs from the published files,
// and applies an update. With CorvaneUpdate.exe in the install folder the
// work is handed to it (through pkexec when the agent is a system service);
// without it the tray replaces the agent's executable itself (backup,
// restart) and stages its own for a swap script that runs after the tray
// has quit. Every step goes to the update log "Corvane-update.log" beside
// the tray, and the steps of an apply are sent as progress events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "corvanewinsvc/controller.h"
#include "httpclient/httpclient.h"

namespace corvane::trayapp {

class AgentControl;

// One published artifact of "version-v2.json".
struct UpdateComponent {
  std::string SHA256;    // "sha256"
  std::string URL;       // "url"
  std::string Filename;  // "filename"
};

// The tray's record of "version-v2.json" (the "update" entry is not read).
struct UpdateManifest {
  std::string Version;       // "version"
  std::string Architecture;  // "architecture"
  UpdateComponent Service;   // "service"
  UpdateComponent Tray;      // "tray"
  std::string PublishedAt;   // "publishedAt"
};

// One step of an apply, for the progress window.
struct UpdateProgress {
  std::string Component;  // "service" or "tray"
  int64_t Downloaded = 0;
  int64_t Total = 0;  // the content length, or 10 MiB without one
  double Percent = 0;
  std::string Status;
  base::Error Error;
  bool IsComplete = false;
};

// A bounded queue whose sender never waits: a full queue drops the new
// event.
class ProgressQueue {
 public:
  explicit ProgressQueue(size_t capacity) : cap_(capacity) {}
  // False when the event was dropped.
  bool TrySend(UpdateProgress p);
  // The oldest event, waiting for one; nullopt once ctx has ended.
  std::optional<UpdateProgress> Receive(const base::Context& ctx);
  std::optional<UpdateProgress> TryReceive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UpdateProgress> q_;  // guarded by mu_
  size_t cap_;
};

inline constexpr size_t kProgressQueueSize = 10;
inline constexpr int64_t kUnknownDownloadSize = 10 * 1024 * 1024;
inline constexpr const char* kUpdateLogName = "Corvane-update.log";
inline constexpr const char* kTraySwapScriptName = "_corvane_tray_swap.sh";
inline constexpr const char* kTraySwapLogName = "corvane_tray_swap.log";
inline constexpr const char* kManifestPath = "/public/downloads/version-v2.json";

// What the updater works with; the defaults are the machine's. Tests
// shorten the waits and point it at their own programs and folders.
struct UpdaterEnv {
  // Manifest and artifacts; null: no bound on the whole exchange (an
  // artifact may be large and the line slow) but 30 s to connect and an
  // abort when not a byte moved for `stallLimit`, so a stalled server ends
  // the apply (and its progress window).
  std::shared_ptr<const httpclient::Client> http;
  base::Duration stallLimit = std::chrono::seconds(60);
  // The wait for the agent to let go of its files (7 s); null: a real wait.
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // Where download folders go; "": the account's private temporary folder.
  std::string tempDir;
  // pkexec's path; "": looked up on PATH.
  std::string pkexec;
  // How long pkexec may wait for the user's consent before the launch
  // counts as failed, and how often it is looked at.
  base::Duration consentLimit = std::chrono::minutes(2);
  base::Duration consentPoll = std::chrono::milliseconds(50);
  // The clock of the download's progress events.
  std::function<base::Clock::time_point()> now;
  // How long an elevated installer may run once the user consented; the
  // tray waits for its outcome.
  base::Duration installerLimit = std::chrono::minutes(30);
  // The agent's version as its local API reports it, asked after an
  // elevated installer ended well, until it is the manifest's or
  // `versionLimit` passed. Null: not asked.
  std::function<base::Result<std::string>(const base::Context&)> agentVersion;
  base::Duration versionLimit = std::chrono::seconds(30);
  base::Duration versionPoll = std::chrono::milliseconds(500);
};

class Updater {
 public:
  using LogFunc = std::function<void(std::string_view)>;
  Updater(std::string serverUrl, std::string currentVersion, std::shared_ptr<AgentControl> ctrl, LogFunc logger,
          UpdaterEnv env);

  // The agent's version as its local API reports it (normalised); an empty
  // one keeps the previous.
  void SetCurrentVersion(const std::string& version);
  std::string CurrentVersion() const;

  struct Check {
    UpdateManifest manifest;
    bool needed = false;
  };
  // Reads the manifest and decides whether anything needs replacing.
  base::Result<Check> CheckForUpdate(const base::Context& ctx);

  // Applies the manifest; true when the tray must quit now (an installer or
  // the swap script will replace it). One apply runs at a time: a second
  // one waits for the first.
  base::Result<bool> DownloadAndApply(const base::Context& ctx, const UpdateManifest& m);

  // After an apply that asked the tray to quit: true when the tray's new
  // executable is already in place (an elevated installer replaced it while
  // this tray waited for it), so the tray starts it itself as it quits;
  // false when a program started for it (installer, swap script) will.
  bool RestartsItself() const { return restartsItself_.load(); }

  ProgressQueue& ProgressChannel() { return progress_; }
  void sendProgress(UpdateProgress p) { (void)progress_.TrySend(std::move(p)); }

  // "[update] <text>" to the tray log, and a stamped line to the update log.
  void writeUpdateLog(std::string_view text);
  // The update log's path; "" when no folder is known.
  std::string updateLogPath() const;

  // ---- steps (tests reach them) ----
  std::string manifestURL() const { return baseURL_ + kManifestPath; }
  std::string resolveURL(const std::string& ref) const;
  bool serviceNeedsReplace(const UpdateManifest& m) const;
  bool trayNeedsReplace(const UpdateManifest& m) const;
  std::string installDirForUpdate(bool needService, bool needTray) const;
  base::Error downloadWithProgress(const base::Context& ctx, const std::string& component, const std::string& url,
                                   const std::string& file, const std::string& expected);
  base::Error launchExternalCorvaneUpdate(const std::string& installer, const std::string& manifestURL,
                                          const std::string& dir);
  base::Error launchExternalCorvaneUpdateElevated(const base::Context& ctx, const std::string& installer,
                                                  const std::string& manifestURL, const std::string& dir);

 private:
  void logf(std::string_view text) const;
  std::string servicePath() const;
  base::Result<bool> apply(const base::Context& ctx, const UpdateManifest& m);
  base::Error applyService(const base::Context& ctx, const UpdateManifest& m, const std::string& tempDir);
  base::Error applyTray(const base::Context& ctx, const UpdateManifest& m, const std::string& tempDir);
  base::Error wait(const base::Context& ctx, base::Duration d) const;

  std::string baseURL_;
  mutable std::mutex versionMu_;
  std::string currentVersion_;  // guarded by versionMu_
  std::shared_ptr<AgentControl> ctrl_;
  LogFunc logger_;
  UpdaterEnv env_;
  ProgressQueue progress_{kProgressQueueSize};
  std::mutex applyMu_;  // one apply at a time
  std::atomic<bool> restartsItself_{false};
  base::Error checkAgentVersion(const base::Context& ctx, const std::string& want);
};

// Wrapped by the error of an elevated installer launch when pkexec let the
// installer run and the installer itself failed (its exit code other than
// pkexec's own 126 and 127): the installer's outcome, not a failed
// elevation, so nothing is started after it.
extern const base::Error ErrInstallerFailed;

std::shared_ptr<Updater> NewUpdater(std::string serverUrl, std::string currentVersion,
                                    std::shared_ptr<AgentControl> ctrl, Updater::LogFunc logger, UpdaterEnv env = {});

// ---- helpers ----

// Trims blanks, then drops every leading "v" or "V".
std::string normalizeSemver(std::string_view v);
// The dot-separated numbers before the first "-"; a piece that is not a
// number counts as 0.
std::vector<int64_t> parseSemverParts(std::string_view v);
// −1, 0 or 1; an empty version is older than any other.
int semverCompare(std::string_view a, std::string_view b);

// Decodes "version-v2.json".
base::Result<UpdateManifest> decodeUpdateManifest(std::string_view body);

bool isAccessDeniedErr(const base::Error& err);
// The error with a hint about the install folder when access was denied.
base::Error wrapAccessDeniedHint(const base::Error& err, const std::string& path);
// Creates and removes the write probe in dir.
base::Error ensureWritableInstallDir(const std::string& dir);
// source to destination (created or truncated), mode 0755, flushed.
base::Error copyFile(const std::string& source, const std::string& destination);
// Puts newFile in target's place: copied beside it as target + ".new" (the
// download may lie on another file system), the old file given a second
// name, target + ".backup" (a copy where a link is refused), then ".new"
// renamed over the target and the backup dropped. The target is never
// moved away, so a replacement that fails or is killed at any step leaves a
// whole executable in place, the old or the new one.
base::Error replaceFile(const std::string& newFile, const std::string& target);
// The same, calling step with "staged", "backup" and "replaced" as each is
// done (tests stop the process there).
base::Error replaceFile(const std::string& newFile, const std::string& target,
                        const std::function<void(std::string_view)>& step);
// The tray's swap script (POSIX sh, no placeholders: it works in its own
// folder and finds the tray's guard lock the way the tray does).
std::string traySwapScript();
base::Error writeTraySwapScript(const std::string& path);
base::Error launchDetachedTraySwapScript(const std::string& path);

}  // namespace corvane::trayapp

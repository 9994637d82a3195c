#pragma once

// The update installer's work and the manifest and download helpers that the
// agent shares with it: the published manifest "version-v2.json", fetching it
// and the artifacts it names with retries, verifying every download by its
// SHA-256 while it is written, and deciding which installed file must be
// replaced.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "corvanewinsvc/controller.h"
#include "httpclient/httpclient.h"
#include "platform/service.h"
#include "platform/session.h"

namespace corvane::agentupdate {

// Where the routines write their messages: one formatted line each.
using LogFunc = std::function<void(std::string_view)>;

// One published artifact.
struct Component {
  std::string SHA256;    // "sha256": hexadecimal, compared without regard to case
  std::string URL;       // "url": absolute http(s) URL or a path on the manifest's server
  std::string Filename;  // "filename": saved under its last path element only
  friend bool operator==(const Component&, const Component&) = default;
};

// The whole manifest. A missing key leaves its field as it was; unknown keys
// are ignored.
struct Manifest {
  std::string Version;              // "version"
  std::string Architecture;         // "architecture" (only logged)
  Component Service;                // "service": CorvaneService.exe
  Component Tray;                   // "tray": CorvaneTray.exe
  std::optional<Component> Update;  // "update": CorvaneUpdate.exe; absent or null: none
  std::string PublishedAt;          // "publishedAt" (only logged)
};

// Decodes one JSON document into `m` (the same record may be decoded into
// again). A JSON null leaves `m` as it is; a value of the wrong kind is an
// error naming the key, after the other keys were decoded.
base::Error decodeManifest(std::string_view body, Manifest& m);

// What the fetch and download routines go through. Tests shorten the
// client's limits and record the pauses instead of sleeping.
struct Net {
  std::shared_ptr<const httpclient::Client> client;
  std::function<void(base::Duration)> sleep;
  // Ends the requests in flight (the agent's stop); the installer's never ends.
  base::Context ctx{};
};

// The installer's: one client, 90 s per request covering the whole body,
// aborted below 1 KiB/s for 60 s, up to 10 redirects, certificates checked;
// real pauses.
const Net& DefaultNet();

// GETs the manifest, at most three times with pauses of 5 s and 10 s, into
// `dst`. "manifest: falhou após 3 tentativas: <last error>" when every
// attempt failed (a transport failure, "HTTP <status>", or "manifest JSON:
// <decoder error>"). A URL that is not https is fetched after one warning.
base::Error fetchManifestWithRetry(const std::string& manifestURL, Manifest& dst, const LogFunc& log,
                                   const Net& net = DefaultNet());

// downloadAndVerify, at most three times with pauses of 5 s and 10 s; the
// destination is deleted before each retry. "download falhou após 3
// tentativas: <last error>".
base::Error downloadWithRetry(const std::string& url, const std::string& dest, const std::string& expectedSHA256,
                              const LogFunc& log, const Net& net = DefaultNet());

// One GET of `url` streamed into `dest` (created or truncated) and into a
// SHA-256 at once. "HTTP <status>" unless 200; "SHA256 inválido got=<hex>
// want=<expected>" unless the digest equals `expectedSHA256` without regard
// to case (not trimmed). A file that fails verification stays on disk.
base::Error downloadAndVerify(const std::string& url, const std::string& dest, const std::string& expectedSHA256,
                              const Net& net = DefaultNet());

// The scheme (in lower case) and the host with its port of a URL, either
// empty when the URL has none; path, query and user information dropped.
// "parse <url>: <why>" for a text that is no URL at all.
struct SchemeHost {
  std::string scheme;
  std::string host;
};
base::Result<SchemeHost> parseSchemeHost(const std::string& url);

// "scheme://host[:port]" of an absolute manifest URL; "manifest-url deve ser
// absoluta (https://...)" when it has no scheme or host.
base::Result<std::string> baseURLFromManifestURL(const std::string& manifestURL);

// An artifact reference made absolute: "http://…" and "https://…" (exactly
// so, in lower case) as they are, "/x" appended to base, anything else
// appended after a "/".
std::string resolveArtifactURL(const std::string& base, const std::string& ref);

// The SHA-256 of the whole file in lower-case hexadecimal.
base::Result<std::string> sha256HexFile(const std::string& path);

// True when the installed file at `path` must be replaced by `c`: never for
// a missing component or one without "sha256" or "url"; always when the file
// cannot be hashed; otherwise when the hashes, trimmed, differ without
// regard to case.
bool componentNeedsReplace(const Component* c, const std::string& path);

// The name a download of "filename" is saved under: its last path element
// ('/' and '\' both separate). An empty name, ".", ".." or one holding a NUL
// is refused, so a server-sent name never leads outside the download folder.
base::Result<std::string> artifactFileName(const std::string& filename);

// Gives the executable at `path` the permissions an install folder's
// programs have (mode 0755); logs "permissões herdadas repostas: <path>", or
// a warning, which is all a failure does.
void resetInheritedACL(const std::string& path, const LogFunc& log);

// Brings CorvaneUpdate.exe in `installDir` up to the manifest's "update"
// entry before the agent launches it: nothing to do (false) without an entry
// with "url" and "sha256", or when the installed file's hash already equals
// it (case ignored); otherwise one verified download into ".new", the old
// file kept as ".old" until the new one is in place under the name, and
// neither left behind (true). Errors: the manifest fetch's, "descarregar
// CorvaneUpdate.exe: …", "afastar CorvaneUpdate.exe: …", "instalar
// CorvaneUpdate.exe: …"; the installed file is whole and in place after
// every one of them.
base::Result<bool> RefreshUpdater(const std::string& manifestURL, const std::string& installDir, const LogFunc& log,
                                  const Net& net = DefaultNet());

// Resets the permissions of CorvaneTray.exe, CorvaneUpdate.exe and
// CorvaneService.exe in `installDir`, in that order, skipping (silently)
// the ones that are not there.
void RepairInstallACLs(const std::string& installDir, const LogFunc& log);

// With the agent to replace and no right to control it: "sem privilégios
// para parar o serviço VarnholtCorvane — …".
base::Error checkCanReplaceService(bool agentNeedsReplace, const corvanewinsvc::ServiceController& ctl);

// After asking the agent to stop: no error once it is not running, else
// what the stop said or that it goes on running.
base::Error checkServiceStopped(const base::Error& stopErr, bool stillRunning);

// After waiting for the agent's executable to leave the process list.
base::Error checkServiceProcessGone(const base::Error& waitErr, bool notConfirmedGone);

// The installer's command line.
struct CommandLine {
  bool Version = false;
  std::string ManifestURL;
  std::string InstallDir;
  std::string LaunchedBy = "tray";
};

// Parses the words after the program name as Go's flag package does (one or
// two dashes, the value after a blank or "="). ErrHelp for -h and -help;
// any other failure is the parser's message ("flag provided but not
// defined: -bogus").
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
extern const base::Error ErrHelp;

// The usage text, every flag with its kind and help ("Usage of <program>:").
std::string Usage(std::string_view program);

// True when -launched-by, trimmed of blanks, is "service" in any case.
bool LaunchedByService(std::string_view launchedBy);

// One run of the installer, start to end: the run log and the lock in the
// account's private temporary folder, the wait for the tray to exit, the
// manifest, the agent's and the tray's replacement (the agent stopped only
// when its executable changes, restarted when it ran, checked on its local
// API and rolled back when it does not answer), the tray brought back.
// Messages go to `log`, and to the run log from the moment it is open.
base::Error RunWithOptions(const std::string& manifestURL, const std::string& installDir, bool launchedByService,
                           const LogFunc& log);

// The fixed names of a run, in the private temporary folder.
inline constexpr const char* kRunLogName = "CorvaneUpdate-run.log";
inline constexpr const char* kLockName = "corvane-update.lock";
// A run's download folder in the private temporary folder: the prefix of
// mkdtemp's name.
inline constexpr const char* kDownloadDirPrefix = "corvane-update-exec-";

// The run's private temporary folder: platform::PrivateTempDir, or, when
// that is refused (another account made /tmp/corvane-<uid> first), a fresh
// folder /tmp/corvane-<uid>-XXXXXX made with mkdtemp for this run alone, so
// that its lock then keeps no other run out; `log` hears which. `fresh`,
// when given, is set when the folder is such a fresh one, which the run
// removes when it ends.
base::Result<std::string> PrivateRunFolder(const LogFunc& log, bool* fresh = nullptr);

// Removes this account's download folders older than `age` that runs ended
// without their cleanup (killed) left behind: in `dir` and in the fresh
// folders of earlier runs.
void RemoveStaleDownloads(const std::string& dir, base::Duration age, const LogFunc& log);

// Left in the install folder for a moment to see that it is writable.
inline constexpr const char* kWriteProbeName = ".corvane_write_chk.tmp";

// What a run works with; the defaults are the installer's own. Tests point
// it at an emulated registry, a temporary folder, a fake agent's port and a
// fake user session, and shorten the waits.
struct RunEnv {
  Net net = DefaultNet();
  std::shared_ptr<platform::ServiceManager> services;  // null: the machine's
  std::string selfPath;                                // "": this program's
  std::string tempDir;                                 // "": platform::PrivateTempDir
  // The agent's local API, polled until it answers 200.
  std::string healthURL = "http://localhost:19847/status";
  base::Duration healthClientTimeout = std::chrono::seconds(2);
  base::Duration healthLimit = std::chrono::seconds(30);
  base::Duration poll = std::chrono::milliseconds(500);  // every wait's step
  base::Duration trayExitWait = std::chrono::seconds(30);
  base::Duration agentGoneWait = std::chrono::seconds(20);
  base::Duration startRetryPause = std::chrono::seconds(5);
  base::Duration trayBackWait = std::chrono::seconds(5);
  base::Duration trayBackPoll = std::chrono::seconds(2);
  base::Duration staleLockAge = std::chrono::minutes(30);
  std::function<void(base::Duration)> sleep;  // null: a real sleep
  // The active user's graphical session and the environment its programs
  // get (null: logind's, platform::SessionEnvironment).
  std::function<base::Result<platform::UserSession>()> locateSession;
  std::function<std::vector<std::string>(const platform::UserSession&)> sessionEnvironment;
  // The account that ran pkexec to start the run (pkexec's PKEXEC_UID);
  // null: the environment's.
  std::optional<std::string> pkexecUID;
  // Called with the name of each step once it is done ("lock", "manifest",
  // "downloaded", "stopped", "backup", "replaced", "started", ...).
  std::function<void(std::string_view)> onStep;
};

base::Error RunWithEnv(const RunEnv& env, const std::string& manifestURL, const std::string& installDir,
                       bool launchedByService, const LogFunc& log);

}  // namespace corvane::agentupdate

// The tray's updater: the manifest check, the hand-over to CorvaneUpdate.exe
// and the tray's own (legacy) apply.

#include "trayapp/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agentupdate/agentupdate.h"
#include "agentupdate/sha256.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/dirs.h"
#include "platform/names.h"
#include "platform/process.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Error ErrInstallerFailed = base::New("trayapp: CorvaneUpdate.exe failed");

namespace {

constexpr size_t kPiece = 32 * 1024;
constexpr auto kProgressEvery = 100ms;
constexpr auto kServiceReleaseWait = 7s;
constexpr size_t kManifestMax = 1 << 20;

const char* yesNo(bool b) { return b ? "true" : "false"; }

// A hash for the log: trimmed, its first 12 characters and "…" when longer.
std::string cut12(std::string_view h) {
  std::string t(base::TrimSpace(h));
  if (t.size() > 12) return t.substr(0, 12) + "…";
  return t;
}

// Trimmed, at most its first 12 characters (for a line that marks the cut
// itself).
std::string first12(std::string_view h) { return std::string(base::TrimSpace(h).substr(0, 12)); }

bool hashesEqual(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(base::TrimSpace(a)) == base::ToLowerASCII(base::TrimSpace(b));
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The command name the kernel keeps for a process ("" once it is gone).
std::string commOf(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return "";
  auto open = stat->find('(');
  auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return stat->substr(open + 1, close - open - 1);
}

// A child that outlives our interest in it is still reaped, so no zombie
// stays behind while the tray runs.
void reapLater(int pid) {
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::mutex& updateLogMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const httpclient::Client> defaultHTTP(base::Duration stall) {
  httpclient::Options o;
  o.MaxRedirects = 10;
  o.ConnectTimeout = 30s;
  o.LowSpeedBytesPerSecond = 1;
  o.LowSpeedTime = stall;
  return std::make_shared<const httpclient::Client>(o);
}

// Removes a download folder with everything in it when the apply ends.
struct FolderGuard {
  std::string path;
  ~FolderGuard() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// ---- progress queue ----

bool ProgressQueue::TrySend(UpdateProgress p) {
  {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(p));
  }
  cv_.notify_one();
  return true;
}

std::optional<UpdateProgress> ProgressQueue::Receive(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::optional<UpdateProgress> out;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || ctx.Done(); });
    if (!ctx.Done()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  if (id != 0) ctx.Unregister(id);
  return out;
}

std::optional<UpdateProgress> ProgressQueue::TryReceive() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  UpdateProgress p = std::move(q_.front());
  q_.pop_front();
  return p;
}

// ---- versions ----

std::string normalizeSemver(std::string_view v) {
  v = base::TrimSpace(v);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

std::vector<int64_t> parseSemverParts(std::string_view v) {
  if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  std::vector<int64_t> parts;
  for (;;) {
    auto dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    int64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    parts.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

int semverCompare(std::string_view a, std::string_view b) {
  std::string na = normalizeSemver(a), nb = normalizeSemver(b);
  if (na == nb) return 0;
  if (na.empty()) return -1;
  if (nb.empty()) return 1;
  auto pa = parseSemverParts(na), pb = parseSemverParts(nb);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---- manifest ----

base::Result<UpdateManifest> decodeUpdateManifest(std::string_view body) {
  agentupdate::Manifest m;
  if (auto err = agentupdate::decodeManifest(body, m)) return err;
  auto comp = [](const agentupdate::Component& c) { return UpdateComponent{c.SHA256, c.URL, c.Filename}; };
  return UpdateManifest{m.Version, m.Architecture, comp(m.Service), comp(m.Tray), m.PublishedAt};
}

// ---- files ----

bool isAccessDeniedErr(const base::Error& err) {
  if (!err) return false;
  std::string t = base::ToLowerASCII(err.Message());
  return t.find("access is denied") != std::string::npos || t.find("permission denied") != std::string::npos ||
         t.find("acesso negado") != std::string::npos;
}

base::Error wrapAccessDeniedHint(const base::Error& err, const std::string& path) {
  if (!isAccessDeniedErr(err)) return err;
  return base::Wrapf(err,
                     "{} — dica: em {} execute a bandeja como administrador ou use o instalador modo utilizador "
                     "(numa pasta da sua conta, como ~/.local/share)",
                     err.Message(), base::Quote(folderOf(path)));
}

base::Error ensureWritableInstallDir(const std::string& dir) {
  if (dir.empty() || dir == ".") return base::New("pasta de instalação inválida");
  std::string probe = dir + "/" + agentupdate::kWriteProbeName;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto cause = base::PathError("open", probe, errno);
    if (isAccessDeniedErr(cause)) {
      return base::Wrapf(cause,
                         "sem permissão de escrita em {}: para atualizar numa pasta do sistema (como /opt), feche "
                         "o Corvane, abra a bandeja como administrador (com \"sudo\") e volte a tentar; ou "
                         "reinstale com o instalador modo utilizador (numa pasta da sua conta, como "
                         "~/.local/share), onde não é necessário administrador: {}",
                         base::Quote(dir), cause.Message());
    }
    return base::Wrapf(cause, "não foi possível criar ficheiro de teste em {}: {}", base::Quote(dir), cause.Message());
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Error copyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", source, errno);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathError("open", destination, e);
  }
  base::Error err;
  char buf[kPiece];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = base::PathError("write", destination, errno);
      off += w > 0 ? w : 0;
    }
    if (err) break;
  }
  // An older file of that name keeps its mode through O_TRUNC.
  if (!err && ::fchmod(out, 0755) != 0) err = base::PathError("chmod", destination, errno);
  if (!err && ::fsync(out) != 0) err = base::PathError("fsync", destination, errno);
  if (::close(out) != 0 && !err) err = base::PathError("close", destination, errno);
  ::close(in);
  return err;
}

base::Error replaceFile(const std::string& newFile, const std::string& target) {
  return replaceFile(newFile, target, nullptr);
}

base::Error replaceFile(const std::string& newFile, const std::string& target,
                        const std::function<void(std::string_view)>& step) {
  auto reached = [&](std::string_view name) {
    if (step) step(name);
  };
  // The new file is copied beside the target (the download may lie on
  // another file system) and renamed over it, and the backup is a second
  // name of the old file: at every moment the folder holds a whole
  // executable, the old one or the new one. Leftovers of a replacement that
  // was killed are dropped first.
  const std::string staged = target + ".new";
  ::unlink(staged.c_str());
  if (auto err = copyFile(newFile, staged)) {
    ::unlink(staged.c_str());
    err = wrapAccessDeniedHint(err, target);
    return base::Wrapf(err, "failed to move new file: {}", err.Message());
  }
  reached("staged");
  const std::string backup = target + ".backup";
  const bool hadTarget = exists(target);
  if (hadTarget) {
    ::unlink(backup.c_str());
    if (::link(target.c_str(), backup.c_str()) != 0) {
      // A link may be refused (another owner's file, a file system without
      // links): a copy serves as well.
      int linkErr = errno;
      if (copyFile(target, backup)) {
        ::unlink(backup.c_str());
        ::unlink(staged.c_str());
        auto err = wrapAccessDeniedHint(base::PathError("link", target, linkErr), target);
        return base::Wrapf(err, "failed to create backup: {}", err.Message());
      }
    }
    reached("backup");
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    auto err = wrapAccessDeniedHint(base::PathError("rename", staged, errno), target);
    ::unlink(staged.c_str());
    // The target was never moved: nothing to put back, the backup goes.
    if (hadTarget) ::unlink(backup.c_str());
    return base::Wrapf(err, "failed to move new file: {}", err.Message());
  }
  reached("replaced");
  if (int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (hadTarget) ::unlink(backup.c_str());
  return {};
}

std::string traySwapScript() {
  return R"sh(#!/bin/sh
# Corvane tray swap: once the running tray has exited, puts CorvaneTray.exe.new
# in the place of CorvaneTray.exe in this script's folder and starts the tray
# again. Whatever fails after the tray has quit, a tray is started again.
rt=${XDG_RUNTIME_DIR:-}
case "$rt" in
  /*) ;;
  *) rt="/tmp/corvane-$(id -u)" ;;
esac
log="$rt/corvane_tray_swap.log"
lock="$rt/Local\VarnholtCorvaneTray_v2"
say() { printf '%s\n' "$*" >>"$log" 2>/dev/null; }

say "=== [$(date '+%Y-%m-%d %H:%M:%S')] swap begin"
cd "$(dirname "$0")" 2>>"$log" || exit 1
say "cd \"$(pwd)\""
self="$(pwd)/$(basename "$0")"

# The tray holds its guard lock while it runs.
tray_gone() {
  flock -n -E 75 "$lock" true 2>/dev/null
  [ $? -ne 75 ]
}
tries=0
wait_tray() {
  tries=0
  while ! tray_gone; do
    tries=$((tries + 1))
    [ "$tries" -gt 40 ] && return 1
    sleep 2
  done
  return 0
}
start_tray() {
  (setsid ./CorvaneTray.exe </dev/null >/dev/null 2>&1 &)
}

if [ ! -e CorvaneTray.exe.new ]; then
  say "ERROR missing CorvaneTray.exe.new"
  wait_tray && start_tray
  exit 1
fi
if ! wait_tray; then
  say "ERROR timeout could not remove CorvaneTray.exe tries=$tries"
  exit 2
fi
if ! mv -f CorvaneTray.exe.new CorvaneTray.exe >>"$log" 2>&1; then
  say "ERROR move failed"
  start_tray
  exit 3
fi
say "OK starting tray"
start_tray
rm -f "$self"
exit 0
)sh";
}

base::Error writeTraySwapScript(const std::string& path) { return base::WriteFileAtomic(path, traySwapScript(), 0644); }

base::Error launchDetachedTraySwapScript(const std::string& path) {
  auto pid = platform::StartDetached({"/bin/sh", {path}, folderOf(path)}, {.Via = platform::DetachVia::Direct});
  if (!pid) return pid.error();
  return {};
}

// ---- the updater ----

std::shared_ptr<Updater> NewUpdater(std::string serverUrl, std::string currentVersion,
                                    std::shared_ptr<AgentControl> ctrl, Updater::LogFunc logger, UpdaterEnv env) {
  return std::make_shared<Updater>(std::move(serverUrl), std::move(currentVersion), std::move(ctrl), std::move(logger),
                                   std::move(env));
}

Updater::Updater(std::string serverUrl, std::string currentVersion, std::shared_ptr<AgentControl> ctrl, LogFunc logger,
                 UpdaterEnv env)
    : baseURL_(std::move(serverUrl)),
      currentVersion_(normalizeSemver(currentVersion)),
      ctrl_(std::move(ctrl)),
      logger_(std::move(logger)),
      env_(std::move(env)) {
  if (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  if (!env_.http) env_.http = defaultHTTP(env_.stallLimit);
  if (!env_.now) env_.now = [] { return base::Clock::now(); };
}

void Updater::logf(std::string_view text) const {
  if (logger_) logger_(text);
}

void Updater::SetCurrentVersion(const std::string& version) {
  std::string v = normalizeSemver(version);
  if (v.empty()) return;
  std::lock_guard l(versionMu_);
  currentVersion_ = std::move(v);
}

std::string Updater::CurrentVersion() const {
  std::lock_guard l(versionMu_);
  return currentVersion_;
}

std::string Updater::updateLogPath() const {
  std::string dir = folderOf(ctrl_->TrayExecutablePath());
  if (ctrl_->TrayExecutablePath().empty() || dir == ".") dir = ctrl_->ServiceDir();
  if (dir.empty() || dir == ".") return "";
  return dir + "/" + kUpdateLogName;
}

void Updater::writeUpdateLog(std::string_view text) {
  logf(fmt::format("[update] {}", text));
  std::string path = updateLogPath();
  if (path.empty()) return;
  std::string line = fmt::format("{} [update] {}\n", stamp(), text);
  std::lock_guard l(updateLogMu());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    logf(fmt::format("update log: não foi possível escrever em {}: open {}: {}", path, path, base::ErrnoText(errno)));
    return;
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    logf(fmt::format("update log: falha ao gravar linha: write {}: {}", path,
                     n < 0 ? base::ErrnoText(errno) : std::string("short write")));
  }
  ::close(fd);
}

std::string Updater::resolveURL(const std::string& ref) const {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return ref;
  if (ref.starts_with("/")) return baseURL_ + ref;
  return baseURL_ + "/" + ref;
}

std::string Updater::servicePath() const {
  std::string dir = ctrl_->ServiceDir();
  return (dir.empty() ? std::string(".") : dir) + "/" + platform::kAgentExeName;
}

bool Updater::serviceNeedsReplace(const UpdateManifest& m) const {
  if (!m.Service.SHA256.empty() && !m.Service.URL.empty()) {
    if (auto local = agentupdate::sha256HexFile(servicePath())) return !hashesEqual(*local, m.Service.SHA256);
  }
  return semverCompare(CurrentVersion(), m.Version) < 0;
}

bool Updater::trayNeedsReplace(const UpdateManifest& m) const {
  std::string exe = ctrl_->TrayExecutablePath();
  if (m.Tray.SHA256.empty() || m.Tray.URL.empty() || exe.empty()) return false;
  auto local = agentupdate::sha256HexFile(exe);
  // The tray carries no version of its own here: the agent's stands in.
  if (!local) return semverCompare(CurrentVersion(), m.Version) < 0;
  return !hashesEqual(*local, m.Tray.SHA256);
}

std::string Updater::installDirForUpdate(bool needService, bool needTray) const {
  std::string exe = ctrl_->TrayExecutablePath();
  if (needTray && !exe.empty()) return folderOf(exe);
  if (needService) return folderOf(servicePath());
  return "";
}

base::Error Updater::wait(const base::Context& ctx, base::Duration d) const {
  if (env_.sleep) return env_.sleep(ctx, d);
  return base::SleepCtx(ctx, d);
}

base::Result<Updater::Check> Updater::CheckForUpdate(const base::Context& ctx) {
  std::string url = manifestURL();
  writeUpdateLog(fmt::format("CheckForUpdate início url={} currentSemver={}", url, base::Quote(CurrentVersion())));
  auto resp = env_.http->Get(ctx, url, {}, kManifestMax);
  if (!resp) {
    writeUpdateLog(fmt::format("manifest download ERRO: {}", resp.error().Message()));
    return base::Wrapf(resp.error(), "failed to fetch manifest: {}", resp.error().Message());
  }
  if (resp->Status != 200) {
    writeUpdateLog(fmt::format("manifest HTTP status={}", resp->Status));
    return base::Errorf("manifest returned HTTP {}", resp->Status);
  }
  auto m = decodeUpdateManifest(resp->Body);
  if (!m) {
    writeUpdateLog(fmt::format("manifest JSON ERRO: {}", m.error().Message()));
    return base::Wrapf(m.error(), "failed to parse manifest: {}", m.error().Message());
  }
  bool needService = serviceNeedsReplace(*m), needTray = trayNeedsReplace(*m);
  writeUpdateLog(fmt::format("manifest OK version={} arch={} publishedAt={} needService={} needTray={}", m->Version,
                             m->Architecture, m->PublishedAt, yesNo(needService), yesNo(needTray)));
  if (!needService && !needTray) writeUpdateLog("nada a aplicar (já alinhado com o manifesto)");
  return Check{std::move(*m), needService || needTray};
}

base::Result<bool> Updater::DownloadAndApply(const base::Context& ctx, const UpdateManifest& m) {
  std::lock_guard l(applyMu_);
  auto r = apply(ctx, m);
  if (!r) {
    writeUpdateLog(fmt::format("DownloadAndApply FALHOU: {}", r.error().Message()));
  } else {
    writeUpdateLog(fmt::format("DownloadAndApply SUcesso restartTray={}", yesNo(*r)));
  }
  writeUpdateLog("=== DownloadAndApply fim ===");
  return r;
}

base::Error Updater::checkAgentVersion(const base::Context& ctx, const std::string& want) {
  if (!env_.agentVersion) return {};
  auto deadline = base::Clock::now() + env_.versionLimit;
  std::string got;
  for (;;) {
    auto v = env_.agentVersion(ctx);
    if (v) {
      got = *v;
      if (semverCompare(got, want) == 0) return {};
    }
    if (base::Clock::now() >= deadline) break;
    if (ctx.WaitFor(env_.versionPoll)) return ctx.Err();
  }
  return base::Wrapf(ErrInstallerFailed,
                     "{} terminou com código=0, mas o serviço responde com a versão {} em vez de {}",
                     platform::kUpdateExeName, got.empty() ? "—" : got, want);
}

base::Result<bool> Updater::apply(const base::Context& ctx, const UpdateManifest& m) {
  restartsItself_.store(false);
  writeUpdateLog(fmt::format("=== DownloadAndApply início targetVersion={} ===", m.Version));
  bool needService = serviceNeedsReplace(m), needTray = trayNeedsReplace(m);
  writeUpdateLog(
      fmt::format("componentes a atualizar needService={} needTray={}", yesNo(needService), yesNo(needTray)));
  if (!needService && !needTray) return false;

  std::string dir = installDirForUpdate(needService, needTray);
  writeUpdateLog(fmt::format("pasta instalação para escrita: {}", base::Quote(dir)));
  // This account's own write check, made once before anything writes the
  // folder as this account: an installer started without elevation, or the
  // tray itself. The elevated installer checks the folder itself.
  bool checked = false;
  auto checkWritable = [&]() -> base::Error {
    if (checked || dir.empty()) return {};
    checked = true;
    if (auto err = ensureWritableInstallDir(dir)) {
      writeUpdateLog(fmt::format("pré-check escrita FALHOU: {}", err.Message()));
      return err;
    }
    writeUpdateLog("pré-check escrita OK");
    return {};
  };

  std::string installer = dir + "/" + platform::kUpdateExeName;
  if (!dir.empty() && exists(installer)) {
    std::string url = resolveURL(kManifestPath);
    base::Error err;
    if (ctrl_->Mode() == corvanewinsvc::ServiceMode::Service) {
      writeUpdateLog("Admin Mode: a lançar CorvaneUpdate.exe elevado (UAC)...");
      err = launchExternalCorvaneUpdateElevated(ctx, installer, url, dir);
      // The installer ran and failed: its outcome, and nothing else starts.
      if (base::Is(err, ErrInstallerFailed) || ctx.Done()) return err;
      // The installer ran as root to its end: it neither waited for this
      // tray nor started one (root's would have no display). Done only when
      // the agent answers at the new version; a new tray executable is
      // started by this tray as it quits, in the user's own session.
      if (!err) {
        if (needService) {
          if (auto verr = checkAgentVersion(ctx, m.Version)) return verr;
        }
        writeUpdateLog(fmt::format("delegado a CorvaneUpdate.exe manifest={}", url));
        sendProgress({"tray", 0, 0, 100, "Atualização delegada ao CorvaneUpdate...", {}, true});
        restartsItself_.store(needTray);
        return needTray;
      }
      if (err) {
        writeUpdateLog(fmt::format("lançamento elevado falhou ({}); a tentar sem elevação...", err.Message()));
        if (auto werr = checkWritable()) {
          return base::Wrapf(werr, "lançamento elevado falhou ({}): {}", err.Message(), werr.Message());
        }
        err = launchExternalCorvaneUpdate(installer, url, dir);
      }
    } else {
      if (auto werr = checkWritable()) return werr;
      err = launchExternalCorvaneUpdate(installer, url, dir);
    }
    if (!err) {
      writeUpdateLog(fmt::format("delegado a CorvaneUpdate.exe manifest={}", url));
      sendProgress({"tray", 0, 0, 100, "Atualização delegada ao CorvaneUpdate...", {}, true});
      return needTray;
    }
    writeUpdateLog(fmt::format("CorvaneUpdate.exe não arrancou ({}); a usar fluxo legado na bandeja", err.Message()));
  }
  if (auto err = checkWritable()) return err;

  std::string root = env_.tempDir;
  if (root.empty()) {
    auto t = platform::PrivateTempDir();
    if (!t) return base::Wrapf(t.error(), "failed to create temp dir: {}", t.error().Message());
    root = *t;
  }
  std::string tmpl = root + "/corvane-update-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    auto err = base::PathError("mkdtemp", tmpl, errno);
    return base::Wrapf(err, "failed to create temp dir: {}", err.Message());
  }
  FolderGuard guard{tmpl};
  writeUpdateLog(fmt::format("tempDir={}", tmpl));

  if (needService) {
    if (auto err = applyService(ctx, m, tmpl)) return err;
  }
  if (!needTray) return false;
  if (auto err = applyTray(ctx, m, tmpl)) return err;
  return true;
}

base::Error Updater::applyService(const base::Context& ctx, const UpdateManifest& m, const std::string& tempDir) {
  const auto& c = m.Service;
  if (c.URL.empty() || c.SHA256.empty()) return base::New("manifest missing service artifact");
  sendProgress({"service", 0, 0, 0, "Iniciando download do serviço...", {}, false});
  std::string url = resolveURL(c.URL);
  auto name = agentupdate::artifactFileName(c.Filename);
  if (!name) return base::Wrapf(name.error(), "failed to download service: {}", name.error().Message());
  std::string file = tempDir + "/" + *name;
  writeUpdateLog(fmt::format("serviço: download {} -> {} sha256 esperado={}...", url, file, cut12(c.SHA256)));
  if (auto err = downloadWithProgress(ctx, "service", url, file, c.SHA256)) {
    return base::Wrapf(err, "failed to download service: {}", err.Message());
  }
  writeUpdateLog("serviço: download concluído");
  sendProgress({"service", 0, 0, 100, "Parando serviço...", {}, false});

  bool wasRunning = ctrl_->IsRunning();
  writeUpdateLog(fmt::format("serviço: parar (IsRunning={})", yesNo(wasRunning)));
  if (wasRunning) {
    if (auto err = ctrl_->Stop()) {
      writeUpdateLog(fmt::format("serviço: aviso ao parar: {}", err.Message()));
    } else {
      writeUpdateLog("serviço: Stop() OK");
    }
  }
  // What was stopped runs again when the replacement does not happen.
  auto restoreRunning = [&](const base::Error& why) {
    if (!wasRunning) return why;
    if (auto err = ctrl_->Start()) {
      writeUpdateLog(fmt::format("serviço: arranque do executável anterior falhou: {}", err.Message()));
    } else {
      writeUpdateLog("serviço: executável anterior reiniciado");
    }
    return why;
  };

  writeUpdateLog("serviço: aguardar 7s libertação de ficheiros...");
  if (auto err = wait(ctx, kServiceReleaseWait)) return restoreRunning(err);
  sendProgress({"service", 0, 0, 100, "Substituindo binário do serviço...", {}, false});

  std::string target = servicePath();
  // A running executable can be renamed over here, which would report
  // success while the old version goes on running.
  if (ctrl_->IsRunning()) {
    auto cause = base::Errorf("{} continua em execução", platform::kAgentExeName);
    writeUpdateLog(fmt::format("serviço: {}", cause.Message()));
    return base::Wrapf(cause, "failed to replace service binary: {}", cause.Message());
  }
  writeUpdateLog(fmt::format("serviço: substituir ficheiro dest={}", target));
  if (auto err = replaceFile(file, target)) {
    return restoreRunning(base::Wrapf(err, "failed to replace service binary: {}", err.Message()));
  }
  writeUpdateLog("serviço: ficheiro substituído");
  sendProgress({"service", 0, 0, 100, "Reiniciando serviço...", {}, false});
  if (auto err = ctrl_->Start()) return base::Wrapf(err, "failed to restart service: {}", err.Message());
  writeUpdateLog("serviço: arranque após update OK");
  sendProgress({"service", 0, 0, 100, "Serviço atualizado.", {}, true});
  return {};
}

base::Error Updater::applyTray(const base::Context& ctx, const UpdateManifest& m, const std::string& tempDir) {
  const auto& c = m.Tray;
  if (c.URL.empty() || c.SHA256.empty()) return base::New("manifest missing tray artifact");
  sendProgress({"tray", 0, 0, 0, "Baixando bandeja...", {}, false});
  std::string url = resolveURL(c.URL);
  auto name = agentupdate::artifactFileName(c.Filename);
  if (!name) return base::Wrapf(name.error(), "failed to download tray: {}", name.error().Message());
  std::string file = tempDir + "/" + *name;
  writeUpdateLog(fmt::format("bandeja: download {} sha256 esperado={}...", url, cut12(c.SHA256)));
  if (auto err = downloadWithProgress(ctx, "tray", url, file, c.SHA256)) {
    return base::Wrapf(err, "failed to download tray: {}", err.Message());
  }
  writeUpdateLog("bandeja: download concluído");

  std::string exe = ctrl_->TrayExecutablePath();
  if (exe.empty()) return base::New("cannot resolve tray executable path for self-update");
  std::string dir = folderOf(exe);
  if (dir.empty() || dir == ".") return base::New("cannot resolve install directory for tray update");
  writeUpdateLog(fmt::format("bandeja: staging installDir={} trayExe={}", dir, exe));

  std::string staged = dir + "/" + platform::kTrayExeName + ".new";
  if (auto err = copyFile(file, staged)) {
    auto hinted = wrapAccessDeniedHint(err, staged);
    return base::Wrapf(hinted, "failed to stage tray binary: {}", hinted.Message());
  }
  writeUpdateLog(fmt::format("bandeja: criado {}", staged));
  std::string script = dir + "/" + kTraySwapScriptName;
  if (auto err = writeTraySwapScript(script)) {
    return base::Wrapf(err, "failed to write tray swap script: {}", err.Message());
  }
  writeUpdateLog(fmt::format("bandeja: script swap escrito {}", script));
  if (auto err = launchDetachedTraySwapScript(script)) {
    return base::Wrapf(err, "failed to start tray swap script: {}", err.Message());
  }
  writeUpdateLog("bandeja: script swap lançado; a UI deve sair de seguida");
  sendProgress({"tray", 0, 0, 100, "Bandeja será reiniciada...", {}, true});
  return {};
}

base::Error Updater::downloadWithProgress(const base::Context& ctx, const std::string& component,
                                          const std::string& url, const std::string& file,
                                          const std::string& expected) {
  int fd = -1;
  int status = 0;
  base::Error createErr, writeErr;
  int64_t downloaded = 0, total = kUnknownDownloadSize;
  agentupdate::Sha256 digest;
  auto last = env_.now();
  auto event = [&](double pct, std::string text, base::Error err = {}) {
    sendProgress({component, downloaded, total, pct, std::move(text), std::move(err), false});
  };

  httpclient::Request req;
  req.URL = url;
  req.OnHeaders = [&](int st, const httpclient::Headers& headers) {
    status = st;
    if (st != 200) return false;
    for (const auto& h : headers) {
      if (base::ToLowerASCII(h.Name) != "content-length") continue;
      int64_t n = 0;
      std::string v(base::TrimSpace(h.Value));
      bool ok = !v.empty();
      for (char c : v) ok = ok && c >= '0' && c <= '9' && (n = n * 10 + (c - '0')) >= 0;
      if (ok && n > 0) total = n;
      break;
    }
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      createErr = base::PathError("open", file, errno);
      return false;
    }
    return true;
  };
  req.OnBody = [&](std::string_view data) {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      data.remove_prefix(piece.size());
      for (size_t off = 0; off < piece.size();) {
        ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          writeErr = base::PathError("write", file, errno);
          return false;
        }
        off += static_cast<size_t>(w);
      }
      digest.Update(piece);
      downloaded += static_cast<int64_t>(piece.size());
      auto now = env_.now();
      if (now - last > kProgressEvery) {
        last = now;
        event(static_cast<double>(downloaded) / static_cast<double>(total) * 100, "Baixando...");
      }
    }
    return true;
  };
  auto resp = env_.http->Do(ctx, req);
  base::Error closeErr;
  if (fd >= 0 && ::close(fd) != 0) closeErr = base::PathError("close", file, errno);

  if (status != 0 && status != 200) {
    auto err = base::Errorf("HTTP {}", status);
    writeUpdateLog(fmt::format("{}: download HTTP {} url={}", component, status, url));
    event(0, "Erro no download", err);
    return err;
  }
  if (createErr) {
    event(0, "Erro ao criar arquivo", createErr);
    return createErr;
  }
  if (writeErr) return writeErr;
  if (!resp) {
    if (status == 0) {
      writeUpdateLog(fmt::format("{}: falha de rede ao pedir url={} err={}", component, url, resp.error().Message()));
    }
    event(0, "Erro no download", resp.error());
    return resp.error();
  }
  if (closeErr) return closeErr;

  event(100, "Verificando integridade...");
  std::string got = digest.Hex();
  if (base::ToLowerASCII(got) == base::ToLowerASCII(expected)) {
    event(100, "Download concluído");
    return {};
  }
  auto err = base::Errorf("SHA256 mismatch: got {}, expected {}", got, expected);
  writeUpdateLog(fmt::format("{}: SHA256 inválido got={}… expected={}…", component, first12(got), first12(expected)));
  event(0, "Arquivo corrompido", err);
  return err;
}

base::Error Updater::launchExternalCorvaneUpdate(const std::string& installer, const std::string& manifestURL,
                                                 const std::string& dir) {
  auto pid = platform::StartDetached({installer, {"-manifest-url", manifestURL, "-install-dir", dir}, dir},
                                     {.Via = platform::DetachVia::Direct});
  if (!pid) return pid.error();
  return {};
}

// The last line the installer wrote to its standard error (each of its
// messages, the fatal one last), without its "[CorvaneUpdate] " prefix.
static std::string lastLineOf(int fd) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) text.erase(0, text.size() - (1u << 16));
  }
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view l = base::TrimSpace(std::string_view(text).substr(start, end - start));
    if (!l.empty()) last = std::string(l);
    start = end + 1;
  }
  constexpr std::string_view prefix = "[CorvaneUpdate] ";
  if (last.starts_with(prefix)) last.erase(0, prefix.size());
  return last;
}

// pkexec asks the user and then becomes the installer (it executes it in
// its own process), so the launch's child is the installer once the user
// consented, and its exit is the update's outcome: the tray waits for it.
// Only pkexec's own codes (126: not authorised or dismissed, 127: not found
// or cannot run) say that the elevation failed; any other code is the
// installer's failure, told with the last line it wrote (its fatal error).
base::Error Updater::launchExternalCorvaneUpdateElevated(const base::Context& ctx, const std::string& installer,
                                                         const std::string& manifestURL, const std::string& dir) {
  std::string pk = env_.pkexec;
  if (pk.empty()) {
    auto found = platform::LookPath("pkexec");
    if (found) pk = *found;
  }
  if (pk.empty()) return base::New("pkexec não encontrado");
  std::vector<std::string> words{pk, installer, "-manifest-url", manifestURL, "-install-dir", dir};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The installer's messages, in memory only: read once it has ended.
  int errFD = ::memfd_create("corvane-update-stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fdno = 0; fdno <= 2; ++fdno) {
    if (fdno == 2 && errFD >= 0) {
      posix_spawn_file_actions_adddup2(&fa, errFD, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, fdno, "/dev/null", fdno == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, pk.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{errFD};
  if (rc != 0) return base::PathError("pkexec", pk, rc);

  std::string asked = commOf(pid);
  bool consented = false;
  auto deadline = base::Clock::now() + env_.consentLimit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // Reaped elsewhere: how it ended is unknown.
    if (r < 0 && errno == ECHILD) {
      return base::Wrapf(ErrInstallerFailed, "{}: fim desconhecido", platform::kUpdateExeName);
    }
    if (r == pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (code == 126 || code == 127) return base::Errorf("pkexec falhou: código={}", code);
      std::string last = errFD >= 0 ? lastLineOf(errFD) : "";
      if (last.empty())
        return base::Wrapf(ErrInstallerFailed, "{} terminou com código={}", platform::kUpdateExeName, code);
      return base::Wrapf(ErrInstallerFailed, "{} terminou com código={}: {}", platform::kUpdateExeName, code, last);
    }
    if (!consented) {
      std::string now = commOf(pid);
      if (!now.empty() && now != asked) {
        consented = true;
        deadline = base::Clock::now() + env_.installerLimit;
      }
    }
    if (ctx.Done() || base::Clock::now() >= deadline) {
      // Still asking: the request is withdrawn. The installer itself runs as
      // root and is left to end by itself.
      if (!consented) ::kill(pid, SIGTERM);
      reapLater(pid);
      if (auto err = ctx.Err()) return err;
      if (consented) {
        return base::Wrapf(ErrInstallerFailed, "{}: sem fim em {}", platform::kUpdateExeName,
                           base::FormatDuration(env_.installerLimit));
      }
      return base::Errorf("pkexec: sem resposta ao pedido de elevação em {}", base::FormatDuration(env_.consentLimit));
    }
    ctx.WaitFor(env_.consentPoll);
  }
}

}  // namespace corvane::trayapp

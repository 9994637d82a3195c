#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agentupdate/agentupdate.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/dirs.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/proctable.h"

namespace corvane::agentupdate {

namespace {

using platform::kAgentExeName;
using platform::kTrayExeName;

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Writes all of data; false on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies src into a new file beside dst and renames it over dst, so dst is
// always either the old or the whole new file. The copy is executable and,
// for root, keeps the owner of the file it replaces.
base::Error copyOver(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Wrap(base::PathError("open", src, errno), "copy open src");
  std::string part = dst + ".partial";
  unlink(part.c_str());
  int out = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    close(in);
    return base::Wrap(base::PathError("open", part, e), "copy create dst");
  }
  auto fail = [&](std::string_view what, base::Error err) {
    close(in);
    close(out);
    unlink(part.c_str());
    return base::Wrap(err, what);
  };
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("copy data", base::PathError("read", src, errno));
    if (n == 0) break;
    if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n))))
      return fail("copy data", base::PathError("write", part, errno));
  }
  struct stat old {};
  if (geteuid() == 0 && stat(dst.c_str(), &old) == 0) (void)fchown(out, old.st_uid, old.st_gid);
  if (fchmod(out, 0755) != 0) return fail("copy data", base::PathError("chmod", part, errno));
  if (fsync(out) != 0) return fail("copy close", base::PathError("fsync", part, errno));
  close(in);
  if (close(out) != 0) {
    int e = errno;
    unlink(part.c_str());
    return base::Wrap(base::PathError("close", part, e), "copy close");
  }
  if (rename(part.c_str(), dst.c_str()) != 0) {
    int e = errno;
    unlink(part.c_str());
    return base::Wrap(base::PathError("rename", part, e), "copy rename");
  }
  if (int d = open(base::DirOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  return {};
}

class Run {
 public:
  Run(const RunEnv& env, const LogFunc& log) : env_(env), callerLog_(log) {
    logFn_ = [this](std::string_view line) { this->log(std::string(line)); };
  }

  base::Error exec(const std::string& manifestURL, const std::string& installDir, bool byService) {
    base::Error err = body(manifestURL, installDir, byService);
    cleanup();
    return err;
  }

 private:
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    log(fmt::format(f, std::forward<Args>(args)...));
  }

  void log(const std::string& line) {
    if (callerLog_) callerLog_(line);
    if (runLog_ >= 0) (void)writeAll(runLog_, line + "\n");
  }

  void step(std::string_view name) {
    if (env_.onStep) env_.onStep(name);
  }

  void sleep(base::Duration d) {
    if (env_.sleep) {
      env_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  base::Error body(const std::string& manifestURL, const std::string& installDir, bool byService);
  void openRunLog();
  base::Error acquireUpdateLock();
  base::Error replaceAgent(const std::string& base, const Component& c, const std::string& name);
  base::Error replaceTray(const std::string& base, const Component& c, const std::string& name);
  // This install's executable `exe`: a same-named program elsewhere is not
  // waited for. Texts name the file by its name alone.
  base::Error waitForProcessGone(const std::string& exe, base::Duration limit);
  base::Result<bool> isProcessGone(const std::string& exe);
  base::Result<std::string> replaceFileKeepBackup(const std::string& newFile, const std::string& target);
  base::Error replaceFile(const std::string& newFile, const std::string& target);
  base::Error moveFile(const std::string& src, const std::string& dst);
  void resetInheritedACL(const std::string& path);
  base::Error startAndCheckService();
  bool waitForServiceHTTPAPI(const std::string& url, base::Duration limit);
  base::Error rollbackService(const std::string& target, const std::string& backup);
  base::Error ensureWritableInstallDir(const std::string& dir);
  void startTrayIfNeeded(bool byService, const std::string& dir);
  // The account that ran pkexec to start this run; "" when it was not.
  std::string pkexecUID() const {
    if (env_.pkexecUID) return *env_.pkexecUID;
    const char* v = std::getenv("PKEXEC_UID");
    return v != nullptr ? v : "";
  }
  bool elevatedForTray_ = false;
  bool trayLeftRunning_ = false;  // the run did not wait for a tray that stays
  bool waitForTrayBack(const std::string& dir, base::Duration limit);
  base::Error startTrayInUserSession(const std::string& dir);
  base::Error startTrayDetached(const std::string& dir);
  void cleanup();

  const RunEnv& env_;
  LogFunc callerLog_;
  LogFunc logFn_;  // the run's: caller and run log
  std::string tempDir_;
  bool freshTempDir_ = false;  // made for this run alone: removed at its end
  int runLog_ = -1;
  std::string lockPath_;
  bool locked_ = false;
  std::string downloadDir_;
  std::unique_ptr<corvanewinsvc::ServiceController> ctl_;
  bool stoppedByRun_ = false;  // the recovery start is armed
  bool startedAgain_ = false;
};

base::Error Run::body(const std::string& manifestURL, const std::string& installDir, bool byService) {
  const std::string dir = base::CleanPath(installDir);
  if (callerLog_) {
    callerLog_(fmt::format("início manifest={} installDir={} lançadoPeloServiço={}", base::Quote(manifestURL),
                           base::Quote(dir), boolText(byService)));
  }
  base::Error tempErr;
  if (!env_.tempDir.empty()) {
    tempDir_ = env_.tempDir;
  } else if (auto t = PrivateRunFolder(callerLog_, &freshTempDir_)) {
    tempDir_ = *t;
  } else {
    tempErr = t.error();
  }
  if (!tempErr) openRunLog();
  if (tempErr) return tempErr;
  if (auto err = acquireUpdateLock()) return err;
  step("lock");
  RemoveStaleDownloads(tempDir_, env_.staleLockAge, logFn_);

  auto base = baseURLFromManifestURL(manifestURL);
  if (!base) return base::Wrapf(base.error(), "URL do manifesto inválida: {}", base.error().Message());

  // Only this install's tray (the install folder is the service folder of
  // the controller built for it below); a tray of another install is not
  // waited for.
  auto waitTrayGone = [&] {
    logf("aguardando encerramento de {} (máx {})...", kTrayExeName, base::FormatDuration(env_.trayExitWait));
    if (auto err = waitForProcessGone(base::JoinPath(dir, kTrayExeName), env_.trayExitWait)) {
      logf("aviso: {} — a continuar de qualquer forma", err);
    } else {
      logf("{} encerrado OK", kTrayExeName);
    }
  };
  // A tray that started this run through pkexec waits for its end and then
  // starts its new executable itself, as its own user on its own display:
  // the run neither waits for it nor starts one (root's tray would have no
  // display). The tray quits for every update the agent applies; a tray
  // that started the run quits only for its own replacement.
  elevatedForTray_ = !byService && geteuid() == 0 && !pkexecUID().empty();
  if (byService) waitTrayGone();

  Manifest m;
  if (auto err = fetchManifestWithRetry(manifestURL, m, logFn_, env_.net)) return err;
  step("manifest");

  ctl_ = corvanewinsvc::NewServiceControllerForUpdater(dir, logFn_, {env_.services, env_.selfPath});
  const bool needService = componentNeedsReplace(&m.Service, base::JoinPath(ctl_->GetServiceDir(), kAgentExeName));
  const bool needTray = componentNeedsReplace(&m.Tray, base::JoinPath(dir, kTrayExeName));
  logf("precisa serviço={} bandeja={} modo={} controla={}", boolText(needService), boolText(needTray),
       ctl_->ModeString(), boolText(ctl_->CanControl()));
  if (auto err = checkCanReplaceService(needService, *ctl_)) return err;
  if (!byService && !elevatedForTray_ && (needTray || !needService)) waitTrayGone();
  trayLeftRunning_ = !byService && !elevatedForTray_ && !needTray && needService;
  if (!needService && !needTray) {
    log("nada a substituir (já alinhado com o manifesto)");
    startTrayIfNeeded(byService, dir);
    return {};
  }
  // A name the server sent is checked before anything is downloaded.
  std::string serviceName, trayName;
  if (needService) {
    auto n = artifactFileName(m.Service.Filename);
    if (!n) return base::Wrapf(n.error(), "serviço: {}", n.error().Message());
    serviceName = *n;
  }
  if (needTray) {
    auto n = artifactFileName(m.Tray.Filename);
    if (!n) return base::Wrapf(n.error(), "bandeja: {}", n.error().Message());
    trayName = *n;
  }
  if (auto err = ensureWritableInstallDir(dir)) return err;

  std::string tmpl = base::JoinPath(tempDir_, std::string(kDownloadDirPrefix) + "XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
  downloadDir_ = tmpl;

  if (needService) {
    if (auto err = replaceAgent(*base, m.Service, serviceName)) return err;
  }
  if (needTray) {
    if (auto err = replaceTray(*base, m.Tray, trayName)) return err;
  }
  startTrayIfNeeded(byService, dir);
  log("concluído OK");
  step("done");
  return {};
}

void Run::openRunLog() {
  std::string path = base::JoinPath(tempDir_, kRunLogName);
  // Never through a link someone else planted in the folder.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  runLog_ = fd;
  (void)writeAll(runLog_, "\n=== " + localStamp() + " ===\n");
}

base::Error Run::acquireUpdateLock() {
  lockPath_ = base::JoinPath(tempDir_, kLockName);
  struct stat st {};
  if (lstat(lockPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    if (age > env_.staleLockAge) {
      logf("removendo lock obsoleto ({})", lockPath_);
      unlink(lockPath_.c_str());
    }
  }
  // O_EXCL: never opens an existing file, a link included; another
  // account's lock is never taken over.
  int fd = open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto cause = base::PathError("open", lockPath_, errno);
    return base::Wrapf(cause, "outra atualização já está em curso (lock={}): {}", lockPath_, cause.Message());
  }
  (void)writeAll(fd, std::to_string(getpid()) + "\n");
  close(fd);
  locked_ = true;
  logf("lock adquirido ({})", lockPath_);
  return {};
}

base::Error Run::replaceAgent(const std::string& base, const Component& c, const std::string& name) {
  if (c.URL.empty() || c.SHA256.empty()) return base::New("manifest sem artefacto service");
  std::string url = resolveArtifactURL(base, c.URL);
  std::string file = base::JoinPath(downloadDir_, name);
  logf("descarregar serviço {}", url);
  if (auto err = downloadWithRetry(url, file, c.SHA256, logFn_, env_.net)) {
    return base::Wrapf(err, "serviço: {}", err.Message());
  }
  step("downloaded");

  const bool wasRunning = ctl_->IsRunning();
  if (wasRunning) {
    log("parar serviço");
    base::Error stopErr = ctl_->Stop();
    if (stopErr) logf("erro ao parar serviço: {}", stopErr);
    if (auto err = checkServiceStopped(stopErr, ctl_->IsRunning())) return err;
    stoppedByRun_ = true;
    step("stopped");
  }
  const std::string target = base::JoinPath(ctl_->GetServiceDir(), kAgentExeName);
  logf("aguardar encerramento de {} (máx {})...", kAgentExeName, base::FormatDuration(env_.agentGoneWait));
  base::Error waitErr = waitForProcessGone(target, env_.agentGoneWait);
  if (waitErr) logf("erro a aguardar {}: {}", kAgentExeName, waitErr);
  auto gone = isProcessGone(target);
  if (auto err = checkServiceProcessGone(waitErr, !gone || !*gone)) return err;

  logf("substituir serviço {}", target);
  auto backup = replaceFileKeepBackup(file, target);
  if (!backup) return base::Wrapf(backup.error(), "substituir serviço: {}", backup.error().Message());
  step("replaced");

  if (wasRunning) {
    if (auto err = startAndCheckService()) {
      logf("serviço novo não ficou operacional: {}", err);
      if (auto rb = rollbackService(target, *backup)) {
        logf("ROLLBACK FALHOU: {}", rb);
        return base::Wrapf(err, "arranque serviço: {} (rollback falhou: {})", err.Message(), rb.Message());
      }
      startedAgain_ = true;
      return base::Wrapf(err, "arranque serviço: {} (rollback para a versão anterior OK)", err.Message());
    }
    startedAgain_ = true;
    step("started");
  }
  if (!backup->empty()) {
    unlink(backup->c_str());
    logf("backup removido: {}", *backup);
  }
  return {};
}

base::Error Run::replaceTray(const std::string& base, const Component& c, const std::string& name) {
  if (c.URL.empty() || c.SHA256.empty()) return base::New("manifest sem artefacto tray");
  std::string url = resolveArtifactURL(base, c.URL);
  logf("descarregar bandeja {}", url);
  std::string file = base::JoinPath(downloadDir_, name);
  if (auto err = downloadWithRetry(url, file, c.SHA256, logFn_, env_.net)) {
    return base::Wrapf(err, "bandeja: {}", err.Message());
  }
  std::string target = base::JoinPath(ctl_->GetServiceDir(), kTrayExeName);
  logf("substituir bandeja {}", target);
  if (auto err = replaceFile(file, target)) return base::Wrapf(err, "substituir bandeja: {}", err.Message());
  step("tray");
  return {};
}

base::Result<bool> Run::isProcessGone(const std::string& exe) {
  // By this install's file, never the kernel's short command name: a
  // running file of this install renamed since (moved to ".old", or shown
  // "(deleted)" after a rename over it) still counts.
  auto pids = platform::FindProcessesOfFile(exe);
  if (!pids) return base::Wrapf(pids.error(), "CreateToolhelp32Snapshot: {}", pids.error().Message());
  return pids->empty();
}

base::Error Run::waitForProcessGone(const std::string& exe, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  while (true) {
    auto gone = isProcessGone(exe);
    if (!gone) return gone.error();
    if (*gone) return {};
    if (base::Clock::now() >= deadline) break;
    sleep(env_.poll);
  }
  return base::Errorf("timeout ({}) aguardando {} encerrar", base::FormatDuration(limit), baseOf(exe));
}

base::Result<std::string> Run::replaceFileKeepBackup(const std::string& newFile, const std::string& target) {
  const std::string backup = target + ".backup";
  unlink(backup.c_str());
  struct stat st {};
  const bool existed = lstat(target.c_str(), &st) == 0;
  if (existed) {
    // The backup is a second name of the target (or a copy), so the target
    // never goes missing: a crash at any point leaves a whole executable.
    if (link(target.c_str(), backup.c_str()) != 0) {
      int e = errno;
      if (auto err = copyOver(target, backup)) {
        auto cause = base::PathError("link", target, e);
        return base::Wrapf(cause, "backup rename: {}", cause.Message());
      }
    }
    logf("backup: {} → {}", target, backup);
    step("backup");
  }
  if (auto err = moveFile(newFile, target)) {
    if (existed) {
      // The target was never touched: dropping the second name restores it.
      unlink(backup.c_str());
      log("backup restaurado após falha");
    }
    return base::Wrapf(err, "move para destino: {}", err.Message());
  }
  resetInheritedACL(target);
  logf("substituição OK: {}", target);
  return existed ? backup : std::string();
}

base::Error Run::replaceFile(const std::string& newFile, const std::string& target) {
  auto backup = replaceFileKeepBackup(newFile, target);
  if (!backup) return backup.error();
  if (!backup->empty()) unlink(backup->c_str());
  return {};
}

base::Error Run::moveFile(const std::string& src, const std::string& dst) {
  if (!copyOver(src, dst)) {
    unlink(src.c_str());
    return {};
  }
  if (rename(src.c_str(), dst.c_str()) != 0) return base::PathError("rename", src, errno);
  return {};
}

void Run::resetInheritedACL(const std::string& path) { agentupdate::resetInheritedACL(path, logFn_); }

base::Error Run::startAndCheckService() {
  log("arrancar serviço");
  if (auto err = ctl_->Start()) {
    logf("arranque falhou ({}); nova tentativa em 5 s", err);
    sleep(env_.startRetryPause);
    if (auto again = ctl_->Start()) return base::Wrapf(again, "SCM não arrancou o serviço: {}", again.Message());
  }
  if (!waitForServiceHTTPAPI(env_.healthURL, env_.healthLimit)) return base::New("API local não respondeu em 30 s");
  return {};
}

bool Run::waitForServiceHTTPAPI(const std::string& url, base::Duration limit) {
  logf("aguardando API do serviço em {} (máx {})...", url, base::FormatDuration(limit));
  httpclient::Options o;
  o.Timeout = env_.healthClientTimeout;
  httpclient::Client client(o);
  // "localhost" may resolve to ::1 first, where the agent does not listen.
  std::string fallback;
  if (auto at = url.find("://localhost"); at != std::string::npos) {
    fallback = url.substr(0, at) + "://127.0.0.1" + url.substr(at + 12);
  }
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    auto resp = client.Get(base::Context::Background(), url, {}, 64 * 1024);
    if (!resp && !fallback.empty()) resp = client.Get(base::Context::Background(), fallback, {}, 64 * 1024);
    if (resp && resp->Status == 200) {
      logf("API do serviço pronta ({})", url);
      return true;
    }
    sleep(env_.poll);
  }
  log("aviso: timeout aguardando API do serviço");
  return false;
}

base::Error Run::rollbackService(const std::string& target, const std::string& backup) {
  if (backup.empty()) return base::New("sem backup para repor");
  struct stat st {};
  if (lstat(backup.c_str(), &st) != 0) {
    auto cause = base::PathError("stat", backup, errno);
    return base::Wrapf(cause, "backup ausente: {}", cause.Message());
  }
  logf("rollback: a repor {} a partir de {}", target, backup);
  if (ctl_->IsRunning()) {
    (void)ctl_->Stop();
    (void)waitForProcessGone(target, env_.agentGoneWait);
  }
  const std::string failed = target + ".failed";
  unlink(failed.c_str());
  // The rejected file keeps a name while the backup is renamed over the
  // target in one step; only where links are refused is it moved away first.
  bool movedAway = false;
  if (link(target.c_str(), failed.c_str()) != 0) {
    if (rename(target.c_str(), failed.c_str()) != 0) {
      auto cause = base::PathError("rename", target, errno);
      return base::Wrapf(cause, "afastar o exe novo: {}", cause.Message());
    }
    movedAway = true;
  }
  if (rename(backup.c_str(), target.c_str()) != 0) {
    auto cause = base::PathError("rename", backup, errno);
    if (movedAway) {
      rename(failed.c_str(), target.c_str());
    } else {
      unlink(failed.c_str());
    }
    return base::Wrapf(cause, "repor backup: {}", cause.Message());
  }
  step("restored");
  unlink(failed.c_str());
  resetInheritedACL(target);
  if (auto err = ctl_->Start()) return base::Wrapf(err, "arrancar versão anterior: {}", err.Message());
  (void)waitForServiceHTTPAPI(env_.healthURL, env_.healthLimit);
  log("rollback concluído: versão anterior a correr");
  return {};
}

bool isAccessDeniedErr(const base::Error& err) {
  std::string t = base::ToLowerASCII(err.Message());
  return t.find("access is denied") != std::string::npos || t.find("permission denied") != std::string::npos ||
         t.find("acesso negado") != std::string::npos;
}

base::Error Run::ensureWritableInstallDir(const std::string& dir) {
  if (dir.empty() || dir == ".") return base::New("pasta de instalação inválida");
  const std::string probe = base::JoinPath(dir, kWriteProbeName);
  int fd = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A probe left by a killed run would otherwise block every update.
    if (fd >= 0 || errno != EEXIST || attempt > 0) break;
    unlink(probe.c_str());
  }
  if (fd < 0) {
    auto cause = base::PathError("open", probe, errno);
    if (isAccessDeniedErr(cause)) {
      return base::Wrapf(cause,
                         "sem permissão de escrita em {}: execute como administrador ou use o instalador modo "
                         "utilizador: {}",
                         base::Quote(dir), cause.Message());
    }
    return base::Wrapf(cause, "teste de escrita em {}: {}", base::Quote(dir), cause.Message());
  }
  close(fd);
  unlink(probe.c_str());
  return {};
}

void Run::startTrayIfNeeded(bool byService, const std::string& dir) {
  if (byService) {
    if (waitForTrayBack(dir, env_.trayBackWait)) {
      log("bandeja já está a correr");
      return;
    }
    log("a lançar a bandeja na sessão do utilizador");
    if (auto err = startTrayInUserSession(dir)) {
      logf("aviso: não foi possível lançar a bandeja na sessão do utilizador: {} — abre no próximo login", err);
    }
    return;
  }
  if (elevatedForTray_) {
    logf("a bandeja do utilizador {} reinicia-se sozinha no fim desta execução", pkexecUID());
    return;
  }
  if (trayLeftRunning_ && !isProcessGone(base::JoinPath(dir, kTrayExeName)).value_or(true)) {
    log("bandeja já está a correr");
    return;
  }
  log("arrancar bandeja");
  if (auto err = startTrayDetached(dir)) {
    logf("aviso arranque bandeja: {} — o utilizador pode iniciá-la manualmente", err);
  }
}

bool Run::waitForTrayBack(const std::string& dir, base::Duration limit) {
  auto deadline = base::Clock::now() + limit;
  auto found = [&] {
    auto gone = isProcessGone(base::JoinPath(dir, kTrayExeName));
    return gone && !*gone;
  };
  while (base::Clock::now() < deadline) {
    if (found()) return true;
    sleep(env_.trayBackPoll);
  }
  return found();
}

base::Error Run::startTrayInUserSession(const std::string& dir) {
  auto session = env_.locateSession ? env_.locateSession() : platform::ActiveGraphicalSession();
  if (!session) {
    auto cause = session.error();
    if (base::Is(cause, platform::ErrNoGraphicalSession)) {
      return base::Wrapf(cause, "nenhuma sessão ativa com utilizador ({})", cause.Message());
    }
    return base::Wrapf(cause, "sem sessão de utilizador ativa ({})", cause.Message());
  }
  // The user's own environment, none of the installer's.
  platform::DetachOptions opts;
  opts.Env = env_.sessionEnvironment ? env_.sessionEnvironment(*session) : platform::SessionEnvironment(*session);
  if (session->UID >= 0 && static_cast<uid_t>(session->UID) != geteuid()) opts.UID = session->UID;
  std::string exe = base::JoinPath(dir, kTrayExeName);
  auto pid = platform::StartDetached({exe, {}, dir}, opts);
  if (!pid) return base::Wrapf(pid.error(), "CreateProcessAsUser: {}", pid.error().Message());
  logf("bandeja lançada na sessão {} do utilizador (PID={})", session->ID, *pid);
  return {};
}

base::Error Run::startTrayDetached(const std::string& dir) {
  std::string exe = base::JoinPath(dir, kTrayExeName);
  struct stat st {};
  if (stat(exe.c_str(), &st) != 0) {
    auto cause = base::PathError("stat", exe, errno);
    return base::Wrapf(cause, "tray não encontrado em {}: {}", exe, cause.Message());
  }
  auto pid = platform::StartDetached({exe, {}, dir});
  if (!pid) return pid.error();
  logf("bandeja lançada PID={}", *pid);
  return {};
}

void Run::cleanup() {
  if (stoppedByRun_ && !startedAgain_ && ctl_) {
    // Never a second agent beside one that still runs: the service manager
    // says whether the service runs, or, for a plain process, whether this
    // install's executable does. A same-named program elsewhere is not ours.
    if (ctl_->IsRunning()) {
      logf("recuperação: {} ainda em execução, não é arrancado outro", kAgentExeName);
    } else {
      log("recuperação: a arrancar o serviço depois de falha");
      if (auto err = ctl_->Start()) logf("recuperação FALHOU: {}", err);
    }
  }
  if (!downloadDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(downloadDir_, ec);
  }
  if (locked_) {
    unlink(lockPath_.c_str());
    log("lock libertado");
  }
  if (runLog_ >= 0) {
    close(runLog_);
    runLog_ = -1;
  }
  // No other run uses it, and none would find it again.
  if (freshTempDir_) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

}  // namespace

void resetInheritedACL(const std::string& path, const LogFunc& log) {
  auto err = platform::ResetExecutablePermissions(base::DirOf(path), {baseOf(path)});
  if (!log) return;
  if (err) {
    log(fmt::format("aviso: icacls /reset em {} falhou: {} ({})", path, err, ""));
    return;
  }
  log(fmt::format("permissões herdadas repostas: {}", path));
}

base::Error RunWithEnv(const RunEnv& env, const std::string& manifestURL, const std::string& installDir,
                       bool launchedByService, const LogFunc& log) {
  Run run(env, log);
  return run.exec(manifestURL, installDir, launchedByService);
}

base::Error RunWithOptions(const std::string& manifestURL, const std::string& installDir, bool launchedByService,
                           const LogFunc& log) {
  return RunWithEnv(RunEnv{}, manifestURL, installDir, launchedByService, log);
}

}  // namespace corvane::agentupdate

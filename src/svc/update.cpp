// Published updates: the agent hands them to CorvaneUpdate.exe, which must
// replace the agent's own executable and so runs outside it. The agent
// claims a lease, refreshes the installer from the manifest, starts it and
// watches that it did its job.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agentupdate/agentupdate.h"
#include "api/server.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/process.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;
using platform::kUpdateExeName;

const base::Error ErrUpdaterMissing = base::New("CorvaneUpdate.exe não encontrado na pasta de instalação");

namespace {

constexpr auto kLeaseLife = 10min;
constexpr auto kWatchdog = 3min;

// Waits for the child `pid` to end, or for stop; its exit code (-1 after a
// signal), nothing when stop came first or the child is not ours to reap.
std::optional<int> reapChild(int pid, std::stop_token stop) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<int> code;
  {
    std::stop_callback onStop(stop, [wake] {
      uint64_t one = 1;
      if (wake >= 0) (void)!write(wake, &one, sizeof one);
    });
    for (;;) {
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (got < 0 && errno != EINTR) break;
      if (stop.stop_requested()) break;
      pollfd fds[2];
      nfds_t n = 0;
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
      // Without a pidfd (older kernels) the exit is looked for now and then.
      (void)poll(fds, n, pidfd >= 0 && wake >= 0 ? -1 : 200);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (wake >= 0) close(wake);
  return code;
}

// Brings the installer up to the manifest; its outcome never stops the
// update: a failure leaves the installer that is there.
void refreshUpdater(const std::string& manifestURL, const std::string& installDir, const agentupdate::LogFunc& log,
                    const agentupdate::Net& net) {
  auto refreshed = agentupdate::RefreshUpdater(manifestURL, installDir, log, net);
  if (!refreshed) {
    log(fmt::format("agent:update: não foi possível atualizar o {} ({}) — a usar o existente", kUpdateExeName,
                    refreshed.error()));
  } else if (*refreshed) {
    log(fmt::format("agent:update: {} substituído pela versão do manifesto", kUpdateExeName));
  }
}

}  // namespace

bool claimUpdateApply(std::atomic<int64_t>& lease, base::Clock::time_point now) {
  const int64_t mine = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t held = lease.load();
  for (;;) {
    if (held != 0 && base::Duration(mine - held) < kLeaseLife) return false;
    // A failed exchange reloads `held`: decide again on what is there now.
    if (lease.compare_exchange_weak(held, mine)) return true;
  }
}

base::Result<std::string> manifestURLFor(const std::string& serverURL) {
  auto u = agentupdate::parseSchemeHost(std::string(base::TrimSpace(serverURL)));
  if (!u) return base::Wrapf(u.error(), "serverUrl inválida ({}): {}", base::Quote(serverURL), u.error().Message());
  std::string scheme = u->scheme;
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if (scheme.empty() || u->host.empty())
    return base::Errorf("serverUrl sem esquema ou host: {}", base::Quote(serverURL));
  return scheme + "://" + u->host + "/public/downloads/version-v2.json";
}

base::Result<int> launchUpdater(const std::string& installer, const std::string& installDir,
                                const std::string& manifestURL) {
  platform::Command cmd{
      installer, {"-manifest-url", manifestURL, "-install-dir", installDir, "-launched-by", "service"}, installDir};
  auto pid = platform::StartDetached(cmd, {.Child = true});
  if (!pid) return base::Wrapf(pid.error(), "falha ao lançar {}: {}", kUpdateExeName, pid.error().Message());
  return *pid;
}

base::Result<std::string> Agent::executablePath() const {
  if (!opts_.selfPath.empty()) return opts_.selfPath;
  return platform::ExecutablePath();
}

base::Result<Agent::UpdaterPaths> Agent::resolveUpdaterPaths() const {
  auto exe = executablePath();
  if (!exe) return base::Wrapf(exe.error(), "caminho do executável desconhecido: {}", exe.error().Message());
  UpdaterPaths p;
  p.installDir = base::DirOf(*exe);
  p.installer = (std::filesystem::path(p.installDir) / kUpdateExeName).string();
  struct stat st {};
  if (stat(p.installer.c_str(), &st) != 0) {
    return base::Wrapf(ErrUpdaterMissing, "{}: {}", ErrUpdaterMissing.Message(), p.installer);
  }
  return p;
}

base::Error Agent::ApplyPublishedUpdate(const std::string& reason) {
  // On the monotonic clock: a stepped wall clock neither ages the lease
  // (a second installer) nor keeps it young.
  const auto t = monotonic();
  if (!claimUpdateApply(updateApplyingSince_, t)) return api::ErrUpdateInProgress;
  const int64_t claim = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto paths = resolveUpdaterPaths();
  if (!paths) {
    releaseUpdateApply(claim);
    return paths.error();
  }
  auto manifestURL = manifestURLFor(configCopy().ServerURL);
  if (!manifestURL) {
    releaseUpdateApply(claim);
    return manifestURL.error();
  }
  // The caller (a local API request, the dispatcher's task) learns at once
  // that the update was taken; a slow manifest server delays only the task.
  tasks_.Go([this, claim, p = *paths, url = *manifestURL, reason] { applyClaimed(claim, p, url, reason); });
  return {};
}

void Agent::applyClaimed(int64_t claim, const UpdaterPaths& paths, const std::string& manifestURL,
                         const std::string& reason) {
  const agentupdate::LogFunc log = [this](std::string_view line) { logger_.Print(line); };
  // The installer's own waits and requests, ended by the agent's stop.
  const agentupdate::Net net{agentupdate::DefaultNet().client, [this](base::Duration d) { sleepFor(d); }, workCtx_};
  refreshUpdater(manifestURL, paths.installDir, log, net);
  // An agent that is stopping starts no installer.
  if (stop_.stop_requested()) {
    releaseUpdateApply(claim);
    return;
  }
  if (client_) sendLogs();
  auto pid = launchUpdater(paths.installer, paths.installDir, manifestURL);
  if (!pid) {
    logger_.Printf("agent:update: {}", pid.error());
    releaseUpdateApply(claim);
    setUpdateState("failed", pid.error().Message());
    return;
  }
  logger_.Printf("agent:update: {} lançado (pid={}) motivo={} manifest={}", kUpdateExeName, *pid, reason, manifestURL);
  if (client_) sendLogs();
  setUpdateState("applying", "");
  watchUpdateApply(claim, *pid);
}

void Agent::watchUpdateApply(int64_t claim, int pid) {
  // Wakes the watchdog early: the agent's stop, or the installer ending
  // without error while this agent still runs (nothing of it to replace).
  struct Watch {
    std::stop_source wake;
    std::atomic<bool> doneClean{false};
  };
  auto w = std::make_shared<Watch>();
  tasks_.Go([this, w, pid] {
    auto code = reapChild(pid, stop_.get_token());
    if (!code) return;
    if (*code == 0) {
      w->doneClean.store(true);
      w->wake.request_stop();
      return;
    }
    logger_.Printf("agent:update: {} terminou com o código {}", kUpdateExeName, *code);
  });
  {
    // Three minutes from the launch, however long the refresh before it took.
    std::stop_callback onStop(stop_.get_token(), [w] { w->wake.request_stop(); });
    clock_->SleepUntil(w->wake.get_token(), monotonic() + kWatchdog);
  }
  // The installer stopping the service ends the watchdog silently.
  if (stop_.stop_requested()) return;
  if (updateApplyingSince_.load() != claim) return;
  if (w->doneClean.load()) {
    logger_.Printf("agent:update: {} terminou sem substituir o serviço — estado de atualização limpo", kUpdateExeName);
    releaseUpdateApply(claim);
    clearUpdateState();
    return;
  }
  logger_.Printf("agent:update: o atualizador não substituiu o serviço em {} — a libertar para nova tentativa",
                 base::FormatDuration(kWatchdog));
  // Free before it is told, so that whoever sees "failed" may try again.
  releaseUpdateApply(claim);
  setUpdateState("failed", "o atualizador não substituiu o serviço em 3 min");
}

void Agent::releaseUpdateApply(int64_t claim) {
  int64_t expected = claim;
  updateApplyingSince_.compare_exchange_strong(expected, 0);
}

void Agent::setUpdateState(const std::string& state, const std::string& errText) {
  if (apiProvider_) apiProvider_->SetUpdateState(state, errText);
  if (opts_.onUpdateState) opts_.onUpdateState(state, errText);
}

void Agent::clearUpdateState() {
  if (apiProvider_) apiProvider_->ClearUpdateInfo();
  if (opts_.onUpdateState) opts_.onUpdateState("", "");
}

void Agent::RepairInstallPermissions() {
  auto exe = executablePath();
  if (!exe) return;
  agentupdate::RepairInstallACLs(base::DirOf(*exe), [this](std::string_view line) { logger_.Print(line); });
}

}  // namespace corvane::svc

// Self-restart. A process cannot start itself after it has ended, so a
// detached helper that outlives it waits until it has ended and then runs an
// argument list: the service started again through the service manager, or
// this executable with its own arguments. Under systemd the helper is a
// POSIX sh in a scope of its own; elsewhere a forked process, no shell.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "platform/host.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/service.h"
#include "svc/svc.h"

extern char** environ;

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

// Time the old process gets to end before the new one starts.
constexpr base::Duration kRelaunchDelay = 3s;
// After the delay the helper also waits, up to this, for the old process
// to be gone: a service's lock and the local API's port must be free.
constexpr int kExitWaitMs = 60000;

// Runs in the helper between fork and exec: async-signal-safe calls only.
[[noreturn]] void relaunchHelper(int devnull, int self, const timespec& delay, const char* path, char* const argv[],
                                 char* const envp[]) {
  setsid();  // a session of its own: the old one's end does not reach it
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  int firstClosed = 3;
  if (self >= 0) {
    dup2(self, 3);
    firstClosed = 4;
  }
  // No descriptor of the old process stays open while the helper waits: a
  // service's lock or the API's socket would outlive it.
  if (close_range(static_cast<unsigned>(firstClosed), ~0U, 0) != 0) {
    for (int fd = firstClosed; fd < 1024; ++fd) close(fd);
  }
  // The entry point blocks SIGINT and SIGTERM and ignores SIGPIPE; neither
  // may carry over to the new process.
  platform::ResetSignalsInChild();
  timespec left = delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  if (self >= 0) {
    // The descriptor of the old process turns readable once it has ended.
    pollfd p{3, POLLIN, 0};
    while (poll(&p, 1, kExitWaitMs) < 0 && errno == EINTR) {
    }
    close(3);
  }
  execve(path, argv, envp);
  _exit(127);
}

// Starts argv after `delay` from a helper that is nobody's child here (no
// zombie is left, the caller may exit at once) and waits for this process
// to be gone before the program runs. What the program then does is not
// observed.
base::Error startDelayedExec(const std::vector<std::string>& words, base::Duration delay) {
  if (words.empty()) return base::New("relaunch: empty command");
  if (access(words[0].c_str(), X_OK) != 0) return base::Errorf("{}: {}", words[0], base::ErrnoText(errno));
  // Everything the children use is made before fork: they may not allocate.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  // This environment, marked: the new agent waits for this one's lock.
  const std::string mark = std::string(platform::kRelaunchEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(mark)) env.emplace_back(*e);
  }
  env.push_back(mark + "1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Errorf("open /dev/null: {}", base::ErrnoText(errno));
  // Kernels without pidfds leave the helper with the delay alone.
  int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(devnull);
    if (self >= 0) close(self);
    return base::Errorf("fork: {}", base::ErrnoText(e));
  }
  if (child == 0) {
    pid_t helper = fork();
    if (helper == 0) relaunchHelper(devnull, self, wait, argv[0], argv.data(), envp.data());
    _exit(helper < 0 ? 1 : 0);
  }
  close(devnull);
  if (self >= 0) close(self);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::New("fork: the helper could not be made");
  return {};
}

}  // namespace

std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
      out += '"' + a + '"';
    } else {
      out += a;
    }
  }
  return out;
}

namespace detail {

std::vector<std::string> relaunchCommand(bool asService, const std::string& exe,
                                         const std::vector<std::string>& ownArgs, const std::string& cfgPath) {
  if (!asService) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), ownArgs.begin(), ownArgs.end());
    return argv;
  }
  return {exe, "-config", cfgPath, "-action", "start"};
}

std::string systemdRelaunchScript(const std::vector<std::string>& argv) {
  // Descriptor 3 is a pipe whose other end only the old process holds: it
  // reads its end once that process has ended, however long it takes. A
  // start while the old unit is still active would do nothing at all.
  const auto waitSecs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(kExitWaitMs));
  std::string script = "timeout " + std::to_string(waitSecs.count()) + " cat <&3 >/dev/null 2>&1\nexec 3<&-\nexec";
  for (const auto& a : argv) script += " " + platform::ShellQuote(a);
  return script + "\n";
}

bool serviceMode(const base::Logger& log, const base::Result<bool>& detected) {
  if (detected) return *detected;
  log.Printf("restart: não foi possível detetar o modo de execução ({}) — a assumir serviço", detected.error());
  return true;
}

}  // namespace detail

namespace {

// Under systemd: a helper in a scope of its own (the service's control group
// ends with the old process, and takes every process in it along), which
// waits for the old process to end and then runs argv.
base::Error startSystemdHelper(const std::vector<std::string>& argv) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  platform::DetachOptions opts;
  opts.Via = platform::DetachVia::SystemdRun;
  opts.InheritFD = ends[0];
  auto started = platform::StartDetached({"/bin/sh", {"-c", detail::systemdRelaunchScript(argv)}, ""}, opts);
  close(ends[0]);
  if (!started) {
    close(ends[1]);
    return started.error();
  }
  // The write end stays open, close-on-exec, until this process ends: its
  // closing is what the helper waits for.
  return {};
}

}  // namespace

base::Error restartSelf(const base::Logger& log, const std::string& cfgPath) {
  const bool asService =
      detail::serviceMode(log, platform::NewSystemServiceManager()->CheckRunningAsService(platform::kServiceName));
  auto exe = platform::ExecutablePath();
  std::vector<std::string> args;
  if (asService) {
    log.Printf("restart: relançamento agendado pelo SCM (serviço {})", platform::kServiceName);
  } else {
    if (!exe) return base::Wrapf(exe.error(), "caminho do executável desconhecido: {}", exe.error().Message());
    auto own = platform::OwnArguments();
    if (!own) return base::Wrapf(own.error(), "caminho do executável desconhecido: {}", own.error().Message());
    args = std::move(*own);
    log.Printf("restart: relançamento agendado em modo utilizador ({})", *exe);
  }
  if (!exe) return base::Wrapf(exe.error(), "caminho do executável desconhecido: {}", exe.error().Message());
  std::error_code ec;
  const std::string cfg = std::filesystem::absolute(cfgPath, ec).string();
  const bool systemd = asService && platform::UnderSystemd();
  auto argv = detail::relaunchCommand(asService, *exe, args, ec ? cfgPath : cfg);
  base::Error err;
  if (systemd) {
    log.Printf("restart: {} quando este processo terminar", quoteArgs(argv));
    err = startSystemdHelper(argv);
  } else {
    log.Printf("restart: {} dentro de {}", quoteArgs(argv), base::FormatDuration(kRelaunchDelay));
    err = startDelayedExec(argv, kRelaunchDelay);
  }
  if (err) return base::Wrapf(err, "falha ao lançar o cmd.exe de relançamento: {}", err.Message());
  return {};
}

}  // namespace corvane::svc

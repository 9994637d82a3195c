#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

extern char** environ;

namespace corvane::platform {

namespace {

// What the helper processes report back through the pipe.
struct Report {
  char kind;  // 'P': the program's process id; 'C': chdir failed; 'E': exec failed; 'F': fork failed; 'U': changing the
              // account failed
  int value;  // process id or errno
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Writes all of r, retrying on EINTR; async-signal-safe.
void sendReport(int fd, char kind, int value) {
  Report r{kind, value};
  const char* p = reinterpret_cast<const char*>(&r);
  size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs in the grandchild between fork and exec: only async-signal-safe calls.
struct Identity {
  int uid = -1;
  int gid = -1;
  std::vector<gid_t> groups;
};

[[noreturn]] void execDetached(int reportFd, const char* dir, int inheritFd, int maxFd, const char* path,
                               char* const argv[], char* const envp[], const Identity& who) {
  setsid();  // a session of its own, with no controlling terminal
  if (who.uid >= 0) {
    // Groups first: once the user id has changed they cannot be.
    if (setgroups(who.groups.size(), who.groups.data()) != 0 ||
        (who.gid >= 0 && setgid(static_cast<gid_t>(who.gid)) != 0) || setuid(static_cast<uid_t>(who.uid)) != 0) {
      sendReport(reportFd, 'U', errno);
      _exit(127);
    }
  } else if (who.gid >= 0 && setgid(static_cast<gid_t>(who.gid)) != 0) {
    sendReport(reportFd, 'U', errno);
    _exit(127);
  }
  if (dir != nullptr && chdir(dir) != 0) {
    sendReport(reportFd, 'C', errno);
    _exit(127);
  }
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (devnull > 2 && devnull != inheritFd) close(devnull);
  }
  int firstClosed = 3;
  if (inheritFd >= 0) {
    if (inheritFd == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(inheritFd, 3);  // the copy does not close on exec
    }
    firstClosed = 4;
  }
  // Everything else of ours closes at exec (the report pipe only then, so
  // that an exec failure can still be told).
  if (close_range(static_cast<unsigned>(firstClosed), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = firstClosed; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Ignored signals (SIGPIPE) and blocked ones would carry over exec.
  ResetSignalsInChild();
  execve(path, argv, envp);
  sendReport(reportFd, 'E', errno);
  _exit(127);
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::New("start: empty program name");
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return base::Errorf("start {}: executable file not found in $PATH", name);
}

// Only sigaction, sigemptyset and sigprocmask: all async-signal-safe, and
// none allocates.
void ResetSignalsInChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool UnderSystemd() { return access("/run/systemd/system", F_OK) == 0; }

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

base::Result<int> StartDetached(const Command& cmd, const DetachOptions& opts) {
  auto program = LookPath(cmd.Path);
  if (!program) return program.error();

  bool viaSystemd =
      opts.Via == DetachVia::SystemdRun || (opts.Via == DetachVia::Auto && geteuid() == 0 && UnderSystemd());
  std::vector<std::string> words;
  std::string execPath = *program;
  if (viaSystemd) {
    auto runner = LookPath("systemd-run");
    if (!runner) return runner.error();
    execPath = *runner;
    words = {"systemd-run", "--scope", "--quiet", "--collect"};
    if (geteuid() != 0) words.push_back("--user");
    // systemd-run changes the account itself, inside the new scope.
    if (opts.UID >= 0) words.push_back("--uid=" + std::to_string(opts.UID));
    if (opts.GID >= 0) words.push_back("--gid=" + std::to_string(opts.GID));
    words.push_back("--");
    words.push_back(*program);
  } else {
    words.push_back(*program);
  }
  words.insert(words.end(), cmd.Args.begin(), cmd.Args.end());
  // Everything the children need is built before fork: they may not allocate.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const char* dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  std::vector<std::string> envWords = opts.Env;
  std::vector<char*> envv;
  for (auto& e : envWords) envv.push_back(e.data());
  envv.push_back(nullptr);
  char* const* envp = opts.Env.empty() ? environ : envv.data();
  Identity who;
  if (!viaSystemd) who = {opts.UID, opts.GID, {}};
  if (who.uid >= 0) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(static_cast<uid_t>(who.uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      if (who.gid < 0) who.gid = static_cast<int>(pw.pw_gid);
      int n = 64;
      who.groups.resize(static_cast<size_t>(n));
      if (getgrouplist(pw.pw_name, static_cast<gid_t>(who.gid), who.groups.data(), &n) < 0) {
        who.groups.resize(static_cast<size_t>(n));
        getgrouplist(pw.pw_name, static_cast<gid_t>(who.gid), who.groups.data(), &n);
      }
      who.groups.resize(static_cast<size_t>(std::max(n, 0)));
    } else if (who.gid >= 0) {
      who.groups = {static_cast<gid_t>(who.gid)};
    }
  }
  long openMax = sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("start {}: pipe: {}", *program, base::ErrnoText(errno));
  // Above 3, so that handing InheritFD over as descriptor 3 cannot hit them.
  int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  int wr = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  close(fds[1]);
  if (rd < 0 || wr < 0) {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
    return base::Errorf("start {}: pipe: {}", *program, base::ErrnoText(errno));
  }

  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(rd);
    close(wr);
    return base::Errorf("start {}: fork: {}", *program, base::ErrnoText(e));
  }
  if (child == 0 && opts.Child) {
    close(rd);
    execDetached(wr, dir, opts.InheritFD, maxFd, execPath.c_str(), argv.data(), envp, who);
  }
  if (child == 0) {
    // The intermediate: forks the program and exits at once, so that the
    // program is nobody's child here.
    close(rd);
    pid_t grandchild = fork();
    if (grandchild < 0) {
      sendReport(wr, 'F', errno);
      _exit(1);
    }
    if (grandchild == 0) execDetached(wr, dir, opts.InheritFD, maxFd, execPath.c_str(), argv.data(), envp, who);
    sendReport(wr, 'P', grandchild);
    _exit(0);
  }

  close(wr);
  int pid = 0;
  int failErrno = 0;
  char failKind = 0;
  while (true) {
    Report r{};
    size_t got = 0;
    char* p = reinterpret_cast<char*>(&r);
    while (got < sizeof r) {
      ssize_t n = read(rd, p + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof r) break;  // end: the program was executed or never made
    if (r.kind == 'P') {
      pid = r.value;
    } else {
      failKind = r.kind;
      failErrno = r.value;
    }
  }
  close(rd);
  if (opts.Child) {
    // The program itself: executed once the pipe closed without a report.
    if (failKind == 0) pid = child;
    if (failKind != 0) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } else {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  if (failKind == 'U')
    return base::Errorf("start {}: become user {}: {}", *program, opts.UID, base::ErrnoText(failErrno));
  if (failKind == 'C') return base::Errorf("start {}: chdir {}: {}", *program, cmd.Dir, base::ErrnoText(failErrno));
  if (failKind != 0) {
    return base::Errorf("start {}: {}", viaSystemd ? execPath : *program, base::ErrnoText(failErrno));
  }
  if (pid <= 0) return base::Errorf("start {}: the helper process died", *program);
  return pid;
}

base::Result<int> StartDelayed(const Command& cmd, base::Duration delay, const DetachOptions& opts) {
  auto program = LookPath(cmd.Path);
  if (!program) return program.error();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (ms < 0) ms = 0;
  // sleep takes fractions here (coreutils and busybox alike).
  std::string seconds = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  Command sh{
      "/bin/sh", {"-c", "sleep \"$1\" && shift && exec \"$@\"", "corvane-delayed-start", seconds, *program}, cmd.Dir};
  sh.Args.insert(sh.Args.end(), cmd.Args.begin(), cmd.Args.end());
  return StartDetached(sh, opts);
}

base::Result<RunResult> RunAndWait(const Command& cmd, base::Duration limit) {
  auto program = LookPath(cmd.Path);
  if (!program) return program.error();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("run {}: pipe: {}", *program, base::ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words{*program};
  words.insert(words.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Errorf("run {}: {}", *program, base::ErrnoText(rc));
  }
  RunResult out;
  auto deadline = base::Clock::now() + limit;
  bool timedOut = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the program (and whatever it started) closed its output
    out.Output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The output closed: the program has ended or is about to; a program that
  // left a child holding the pipe ends here the same way, so bound the wait.
  while (true) {
    pid_t w = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w == pid || w < 0) break;
    if (base::Clock::now() >= deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timedOut) {
    return base::Errorf("run {}: no end within {}", *program, base::FormatDuration(limit));
  }
  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace corvane::platform

#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "testing/tempdir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What /proc shows of a running process.
struct ProcView {
  std::string exe, cwd;
  int ppid = -1, sid = -1;
  std::map<int, std::string> fds;  // descriptor → target
  std::string sigIgnored, sigBlocked;
};

ProcView view(int pid) {
  ProcView v;
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  v.exe = fs::read_symlink(base + "/exe", ec).string();
  v.cwd = fs::read_symlink(base + "/cwd", ec).string();
  if (auto stat = base::ReadFile(base + "/stat")) {
    std::istringstream in(stat->substr(stat->rfind(')') + 2));
    std::string state;
    int pgrp = 0;
    in >> state >> v.ppid >> pgrp >> v.sid;
  }
  for (const auto& e : fs::directory_iterator(base + "/fd", ec)) {
    v.fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  if (auto status = base::ReadFile(base + "/status")) {
    std::istringstream in(*status);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("SigIgn:")) v.sigIgnored = std::string(base::TrimSpace(line.substr(7)));
      if (line.starts_with("SigBlk:")) v.sigBlocked = std::string(base::TrimSpace(line.substr(7)));
    }
  }
  return v;
}

// Waits (at most 10 s) until pid runs `exe` and has settled (the program
// opens and closes its locale files as it starts); the view then.
ProcView awaitExec(int pid, const std::string& exe) {
  ProcView v;
  for (int i = 0; i < 200; ++i) {
    v = view(pid);
    if (v.exe == exe) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    ProcView again = view(pid);
    if (again.fds == v.fds) break;
    v = again;
  }
  return v;
}

std::string realSleep() { return fs::canonical("/bin/sleep").string(); }

TEST(Detached, ProgramRunsInItsOwnSessionWithNothingOfOursButTheInheritedDescriptor) {
  testing::TempDir tmp{"cvt-proc"};
  // A descriptor without close-on-exec that the program must not get.
  int leaky = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int inherited = open((tmp.Path() + "/held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(inherited, 0);
  // SIGPIPE is ignored here, as at every entry point; the program gets the default.
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  auto pid = StartDetached({"/bin/sh", {"-c", "exec sleep 30"}, tmp.Path()},
                           {.Via = DetachVia::Direct, .InheritFD = inherited});
  signal(SIGPIPE, oldPipe);
  close(leaky);
  close(inherited);
  ASSERT_TRUE(pid) << pid.error().Message();
  ProcView v = awaitExec(*pid, realSleep());
  kill(*pid, SIGKILL);

  EXPECT_EQ(v.exe, realSleep());
  EXPECT_EQ(v.sid, *pid) << "session leader";
  EXPECT_NE(v.ppid, getpid()) << "not our child";
  errno = 0;
  EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(v.cwd, tmp.Path());
  std::map<int, std::string> want = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {3, tmp.Path() + "/held"}};
  EXPECT_EQ(v.fds, want);
  EXPECT_EQ(v.sigIgnored, "0000000000000000");
  EXPECT_EQ(v.sigBlocked, "0000000000000000");
}

TEST(Detached, WithoutAnInheritedDescriptorOnlyTheStandardStreamsRemainAndNamesAreFoundOnPath) {
  auto pid = StartDetached({"sleep", {"30"}, ""}, {.Via = DetachVia::Direct});
  ASSERT_TRUE(pid) << pid.error().Message();
  ProcView v = awaitExec(*pid, realSleep());
  kill(*pid, SIGKILL);
  std::map<int, std::string> want = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(v.fds, want);
  EXPECT_EQ(v.sid, *pid);
}

TEST(Detached, AsAChildTheProgramStaysOursToReapWithItsExitCodeAndAFailedStartLeavesNoZombie) {
  auto pid = StartDetached({"/bin/sh", {"-c", "exit 7"}, ""}, {.Via = DetachVia::Direct, .Child = true});
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  auto running = StartDetached({"sleep", {"30"}, ""}, {.Via = DetachVia::Direct, .Child = true});
  ASSERT_TRUE(running) << running.error().Message();
  ProcView v = awaitExec(*running, realSleep());
  kill(*running, SIGKILL);
  EXPECT_EQ(waitpid(*running, nullptr, 0), *running);
  EXPECT_EQ(v.ppid, getpid());
  EXPECT_EQ(v.sid, *running) << "session leader";
  std::map<int, std::string> want = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(v.fds, want);

  auto missing = StartDetached({"/nonexistent/CorvaneUpdate.exe", {}, ""}, {.Via = DetachVia::Direct, .Child = true});
  ASSERT_FALSE(missing);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Detached, FailuresToStartAreErrors) {
  testing::TempDir tmp{"cvt-proc"};
  struct Case {
    const char* name;
    Command cmd;
    const char* want;
  };
  std::string notExec = tmp.Path() + "/plain";
  std::ofstream(notExec) << "#!/bin/sh\n";
  const Case cases[] = {
      {"missing file", {tmp.Path() + "/nothing", {}, ""}, "no such file or directory"},
      {"not executable", {notExec, {}, ""}, "permission denied"},
      {"unknown name", {"corvane-no-such-program", {}, ""}, "executable file not found in $PATH"},
      {"missing folder", {"/bin/true", {}, tmp.Path() + "/gone"}, "chdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid = StartDetached(c.cmd, {.Via = DetachVia::Direct});
    ASSERT_FALSE(pid);
    EXPECT_THAT(pid.error().Message(), ::testing::HasSubstr(c.want));
  }
}

TEST(Detached, ThroughSystemdRunTheProgramGoesIntoAScopeOfItsOwn) {
  testing::TempDir tmp{"cvt-proc"};
  // A stand-in for systemd-run that records its arguments and then becomes
  // the program, as `systemd-run --scope` does.
  std::string fake = tmp.Path() + "/systemd-run";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" >\"" +
                             tmp.Path() +
                             "/args\"\n"
                             "while [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (tmp.Path() + ":" + oldPath).c_str(), 1);
  auto pid = StartDetached({"/bin/sh", {"-c", "exec sleep 30", "it's"}, ""}, {.Via = DetachVia::SystemdRun});
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(pid) << pid.error().Message();
  ProcView v = awaitExec(*pid, realSleep());
  kill(*pid, SIGKILL);
  EXPECT_EQ(v.exe, realSleep()) << "the id is the program's";
  auto args = base::ReadFile(tmp.Path() + "/args");
  ASSERT_TRUE(args);
  std::string user = geteuid() == 0 ? "" : "--user\n";
  EXPECT_EQ(*args, "--scope\n--quiet\n--collect\n" + user + "--\n/bin/sh\n-c\nexec sleep 30\nit's\n");
}

TEST(ShellQuote, EveryTextSurvivesTheShell) {
  const char* cases[] = {"", "plain", "it's", "''", "a b\tc", "$HOME `x` \"q\" \\ ;&|", "new\nline"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string cmd = "printf %s " + ShellQuote(c);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, c);
  }
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace corvane::platform

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "testing/tempdir.h"
#include "trayapp/trayapp.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Ran {
  int code = -1;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the tray with exactly this environment, its stderr to a file.
Ran runTray(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const corvane::testing::TempDir& dir) {
  std::vector<std::string> argv{CORVANE_TRAY_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  std::string errPath = dir.File("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Ran r;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = slurp(errPath);
  return r;
}

// The environment the sanitizers and the tray need, without DISPLAY.
std::vector<std::string> baseEnv(const std::string& runtime) {
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin", "HOME=" + runtime};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(k)) env.push_back(std::string(k) + "=" + v);
  }
  return env;
}

TEST(TrayProgram, AnExplicitLogThatCannotBeOpenedIsFatal) {
  corvane::testing::TempDir dir{"traycmd"};
  auto r = runTray({"-log", "/nonexistent/d/t.log"}, baseEnv(dir.Path()), dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("failed to open log file:"));
}

TEST(TrayProgram, ASecondTrayLogsAndExitsZero) {
  corvane::testing::TempDir dir{"traycmd"};
  auto guard = corvane::trayapp::acquireTraySingleInstance(dir.Path());
  ASSERT_TRUE(guard.acquired);
  std::string log = dir.File("t.log");
  auto r = runTray({"-log", log, "-server", "http://127.0.0.1:1"}, baseEnv(dir.Path()), dir);
  guard.release();
  EXPECT_EQ(r.code, 0) << r.err;
  std::string text = slurp(log);
  EXPECT_THAT(text, StartsWith("[tray] "));
  EXPECT_THAT(text, ::testing::ContainsRegex(" [0-9:]+ main.cpp:[0-9]+: Corvane Tray vdev starting"));
  EXPECT_THAT(text, HasSubstr("Corvane Tray vdev starting\n"));
  EXPECT_THAT(text, HasSubstr("Using server URL: http://127.0.0.1:1\n"));
  EXPECT_THAT(text, EndsWith("another tray instance is already running — exiting\n"));
}

TEST(TrayProgram, UnknownFlagsAreRefused) {
  corvane::testing::TempDir dir{"traycmd"};
  auto r = runTray({"-nope"}, baseEnv(dir.Path()), dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -nope"));
}

}  // namespace

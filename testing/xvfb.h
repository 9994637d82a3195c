#pragma once

// A private X server for one test program: Xvfb on the first free display
// (it picks the number itself, so parallel test programs never collide),
// $DISPLAY pointed at it, and the server ended with the program. Also the
// tray host the tray tests dock into. Header-only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

// Starts argv[0] (looked up on PATH) with the given arguments; -1 on failure.
inline pid_t SpawnProgram(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* fa = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], fa, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

inline void EndProgram(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

class Xvfb {
 public:
  // Attempts Start makes before it gives up: the server's own pick, then
  // numbers of our own.
  static constexpr int kAttempts = 4;

  // Starts the server (1024 × 768, 24 bits) and sets $DISPLAY; false when
  // no attempt starts. Xvfb picks the first free display first; when that
  // fails (two programs raced for one number, a lock left behind), the
  // start is tried again on other numbers, spread by our pid so that
  // parallel programs do not race again.
  bool Start() {
    if (startOn("")) return true;
    int number = 200 + static_cast<int>(::getpid() % 400);
    for (int attempt = 1; attempt < kAttempts; ++attempt, number += 7) {
      // A number with a lock file is taken: the next one.
      while (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) number += 7;
      if (startOn(":" + std::to_string(number))) return true;
    }
    return false;
  }
  ~Xvfb() { EndProgram(pid_); }
  const std::string& Display() const { return display_; }

 private:
  // One start on `display` ("" lets the server pick).
  bool startOn(const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv = {"Xvfb"};
    if (!display.empty()) argv.push_back(display);
    // The server writes its display number to this descriptor once ready.
    argv.insert(argv.end(),
                {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    pid_ = SpawnProgram(argv, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid_ <= 0 || number.empty()) {
      EndProgram(pid_);
      return false;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }

  pid_t pid_ = -1;
  std::string display_;
};

// Polls cond every 20 ms until it holds or `limit` passes; for conditions
// another process brings about (a window docked, an event delivered).
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::testing

#pragma once

// The built agent (CorvaneService.exe) started as a child of a test, in an
// environment of the test's own: its HOME and its emulated service registry
// are the test's folders, so that it never sees the machine's services.
// Header-only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/service.h"

namespace corvane::testing {

// PATH=/usr/bin:/bin, HOME=home, the emulated service registry at `registry`
// (platform::kServiceRootEnv) and this process's sanitizer options; nothing
// else of this process's environment.
inline std::vector<std::string> AgentEnv(const std::string& home, const std::string& registry) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home,
                               std::string(platform::kServiceRootEnv) + "=" + registry};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
  }
  return env;
}

// Starts `exe` with `args` in `env`: standard input from /dev/null, output
// to the file `out`, errors to the file `err` (to `out` as well when `err`
// is ""); both files are made afresh. The child's pid; -1 when it could not
// be started.
inline pid_t SpawnAgent(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env,
                        const std::string& out, const std::string& err = "") {
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace corvane::testing

// Stands in for CorvaneService.exe in the whole-update test until the
// agent's entry point exists: the real Agent of corvane_svc, built from
// "-config PATH" (the install folder is the folder of this program's file),
// started, and stopped on SIGTERM or SIGINT. SIGUSR1 hands the published
// update to it as the server's "agent:update" would
// (ApplyPublishedUpdate("agent:update")); the outcome is one log line.
// Exit codes: 0 after a stop, 1 when the configuration cannot be loaded,
// 2 for an unusable command line.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/version.h"
#include "config/config.h"
#include "svc/svc.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-config") != 0) {
    std::fprintf(stderr, "usage: %s -config PATH\n", argc > 0 ? argv[0] : "standin_agent");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  const std::string path = argv[2];
  auto cfg = corvane::config::Load(path);
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto agent = corvane::svc::New(*cfg, path, corvane::base::kVersion);
  // The stand-in's own lines go to the agent's log file, where a test reads.
  auto note = [&](const std::string& line) {
    if (FILE* f = std::fopen(cfg->LogFile.c_str(), "a")) {
      std::fprintf(f, "[standin] %s\n", line.c_str());
      std::fclose(f);
    }
  };
  if (auto err = agent->Start()) note("start: " + err.Message());
  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    auto err = agent->ApplyPublishedUpdate("agent:update");
    note("ApplyPublishedUpdate: " + (err ? err.Message() : std::string("ok")));
  }
  if (auto err = agent->Stop()) note("stop: " + err.Message());
  agent.reset();
  return 0;
}

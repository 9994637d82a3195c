// The agent at rest: resident memory and CPU of one started agent over a
// span of idle time, connected to the stand-in management server, with N
// known printers seeded from printers.json and a held reading of 116 raw
// values for each. Run it once per N (a fresh process each, so that one
// run's heap does not weigh on the next), as root under a namespace with a
// loopback only:
//
//   svc_bench [--printers N] [--seconds S]     (defaults 0 and 60)
//
// The figures are those of the whole process, the benchmark's own few
// kilobytes included; the management server runs in node, outside it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/agent_bed.h"

namespace corvane::svc::detail {
struct AgentAccess {
  static void storeReading(Agent& a, const collector::PrinterReading& r) { a.storeReading(r); }
  static size_t roster(Agent& a) { return a.snapshotKnownPrinters().size(); }
};
}  // namespace corvane::svc::detail

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// utime + stime of this process in seconds, from /proc/self/stat.
double cpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int printers = 0, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--printers") == 0)
      printers = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
  }
  auto made = bench::NewAgentBed("corvane-svc-bench", printers);
  if (!made) {
    std::fprintf(stderr, "svc_bench: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto& server = made->server;
  auto& agent = made->agent;
  for (int i = 0; i < printers; ++i) svc::detail::AgentAccess::storeReading(*agent, bench::readingOf(i));
  if (auto err = agent->Start()) {
    std::fprintf(stderr, "svc_bench: start: %s\n", err.Message().c_str());
    return 1;
  }
  for (int i = 0; i < 400 && server->Live() != 1; ++i) std::this_thread::sleep_for(25ms);
  if (server->Live() != 1) {
    std::fprintf(stderr, "svc_bench: the agent did not connect\n");
    return 1;
  }

  const long rssStart = statusKB("VmRSS");
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss = statusKB("VmRSS"), hwm = statusKB("VmHWM");
  const long anon = statusKB("RssAnon"), file = statusKB("RssFile");
  const size_t beats = server->Events("agent:heartbeat").size();

  const auto held = agent->GetLastPrinterReadings();
  std::printf("printers=%d (roster %zu, held readings %zu of 116 values)\n", printers,
              svc::detail::AgentAccess::roster(*agent), held ? held->size() : size_t{0});
  std::printf(
      "idle %.1f s connected: CPU %.3f s = %.4f %%, resident %.1f MB at start, %.1f MB at end "
      "(%.1f MB anonymous, %.1f MB file-backed), peak %.1f MB, heartbeats %zu\n",
      wall, cpu, 100.0 * cpu / wall, rssStart / 1024.0, rss / 1024.0, anon / 1024.0, file / 1024.0, hwm / 1024.0,
      beats);
  if (auto err = agent->Stop()) std::fprintf(stderr, "svc_bench: stop: %s\n", err.Message().c_str());
  agent.reset();
  return 0;
}

// The agent's own local API under load: the started agent, connected to the
// stand-in management server, with 200 known printers and a held reading
// of 116 raw values for each, answers GET /status and GET /printers to wrk
// on 2 threads while a collection round rewrites the readings. Prints
// wrk's figures for each route and a summary against the goals (/status at
// least 20,000 requests/s with p99 at most 2 ms, /printers p99 at most
// 20 ms). Run as root under a namespace of its own (Release build):
//
//   agent_api_bench [--seconds S] [--connections C]     (defaults 10 and 32)
//
// Until collection rounds read printers here, the round is a stand-in that
// does what a round does to the agent's state, only faster: for each
// printer in turn a new reading under the readings' write lock and a
// success noted in the roster, one printer per millisecond, round after
// round.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
  static void success(Agent& a, const std::string& ip) { a.noteCollectSuccess(ip, a.now()); }
  static uint16_t apiPort(Agent& a) { return a.apiServer_->Port(std::chrono::seconds(5)).value_or(0); }
  static APIProvider& provider(Agent& a) { return *a.apiProvider_; }
};
}  // namespace corvane::svc::detail

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Access = svc::detail::AgentAccess;

constexpr int kPrinters = 200;

// Mean microseconds of one call of fn on this thread, over `n` calls.
template <typename Fn>
double microsPerCall(int n, Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

struct Figures {
  double rps = -1;
  double p99ms = -1;
};

// "123.45us", "1.20ms", "2.00s" in milliseconds.
double millis(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "us") == 0) return v / 1000;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) return v;
  return v * 1000;
}

Figures runWrk(uint16_t port, const char* path, int seconds, int conns) {
  const std::string cmd = "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                          "s --timeout 10s --latency http://127.0.0.1:" + std::to_string(port) + path;
  std::printf("== GET %s (%s)\n", path, cmd.c_str());
  std::fflush(stdout);
  Figures f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return f;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::fputs(buf, stdout);
    std::istringstream words(buf);
    std::string first, second;
    words >> first >> second;
    if (first == "99%") f.p99ms = millis(second);
    if (first == "Requests/sec:") f.rps = std::atof(second.c_str());
  }
  if (::pclose(p) != 0) std::fprintf(stderr, "agent_api_bench: wrk failed\n");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, conns = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--connections") == 0)
      conns = std::atoi(argv[i + 1]);
  }
  auto made = bench::NewAgentBed("corvane-agent-api-bench", kPrinters);
  if (!made) {
    std::fprintf(stderr, "agent_api_bench: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto& server = made->server;
  auto& agent = made->agent;
  for (int i = 0; i < kPrinters; ++i) Access::storeReading(*agent, bench::readingOf(i));
  if (auto err = agent->Start()) {
    std::fprintf(stderr, "agent_api_bench: start: %s\n", err.Message().c_str());
    return 1;
  }
  const uint16_t port = Access::apiPort(*agent);
  for (int i = 0; i < 400 && server->Live() != 1; ++i) std::this_thread::sleep_for(25ms);
  if (port == 0 || server->Live() != 1) {
    std::fprintf(stderr, "agent_api_bench: the agent did not start its API or connect\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::thread round([&] {
    for (int64_t n = 1; !stop.load(); ++n) {
      for (int i = 0; i < kPrinters && !stop.load(); ++i) {
        Access::storeReading(*agent, bench::readingOf(i, n));
        Access::success(*agent, bench::ipOf(i));
        written.fetch_add(1);
        std::this_thread::sleep_for(1ms);
      }
    }
  });

  // The provider alone, without the server, while the round writes.
  svc::APIProvider& provider = Access::provider(*agent);
  size_t sink = 0;
  const double statusUs = microsPerCall(20000, [&] { sink += provider.GetStatus().Uptime.size(); });
  const double printersUs = microsPerCall(2000, [&] { sink += provider.GetPrinters().size(); });

  const Figures status = runWrk(port, "/status", seconds, conns);
  const Figures printers = runWrk(port, "/printers", seconds, conns);
  stop.store(true);
  round.join();

  std::printf("\nsummary (%d printers, %lld readings written by the round meanwhile, %d connections):\n", kPrinters,
              static_cast<long long>(written.load()), conns);
  std::printf("  GET /status:   %.0f requests/s (goal >= 20000), p99 %.2f ms (goal <= 2)\n", status.rps, status.p99ms);
  std::printf("  GET /printers: %.0f requests/s, p99 %.2f ms (goal <= 20)\n", printers.rps, printers.p99ms);
  std::printf("  the provider alone, one thread: GetStatus %.2f us, GetPrinters %.1f us per call (%zu)\n", statusUs,
              printersUs, sink % 2);
  if (auto err = agent->Stop()) std::fprintf(stderr, "agent_api_bench: stop: %s\n", err.Message().c_str());
  agent.reset();
  return 0;
}

// snmpx against local snmpd agents: GET requests per second, and the cost of
// a negotiation with and without a cached winner.
//
//   build/<dir>/bench/snmpx_bench            starts the SNMP test peers itself
//   SNMPX_BENCH_PEERS=running snmpx_bench    uses peers that are already up
//
// The peers (testing/snmp/peers.sh, run as root: they bind UDP 161 on
// 127.0.0.11-16) go into a temporary folder and are stopped at the end. The
// bench holds /tmp/corvane-snmp.lock meanwhile, as the tests do, so that it
// never runs beside the test fixture.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "snmpx/detail.h"
#include "snmpx/snmpx.h"

namespace {

using namespace std::chrono_literals;
using corvane::snmpx::Dialect;
namespace snmpx = corvane::snmpx;

constexpr const char* kV2c = "127.0.0.11";  // v2c/public only
constexpr const char* kV1 = "127.0.0.12";   // v1/private only: the fourth rung of DefaultLadder

const corvane::base::Context kCtx;

const std::vector<std::string> kProbe = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"};

std::unique_ptr<snmpx::Session> OpenOrSkip(benchmark::State& state, const char* ip, Dialect d) {
  auto s = snmpx::detail::newSession(ip, d, 1s);
  if (!s || snmpx::Get(kCtx, *s, kProbe).value_or({}).empty()) {
    state.SkipWithError("agent does not answer");
    return nullptr;
  }
  return s;
}

// One GET request of three objects per iteration.
void BM_Get(benchmark::State& state, const char* ip, Dialect d) {
  auto s = OpenOrSkip(state, ip, d);
  if (!s) return;
  for (auto _ : state) {
    auto got = snmpx::Get(kCtx, *s, kProbe);
    benchmark::DoNotOptimize(got);
  }
  state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Get, v2c_3_objects, kV2c, Dialect{1, "public"})->UseRealTime();
BENCHMARK_CAPTURE(BM_Get, v1_3_objects, kV1, Dialect{0, "private"})->UseRealTime();

// One full request of 60 objects per iteration.
void BM_Get60(benchmark::State& state) {
  auto s = OpenOrSkip(state, kV2c, {1, "public"});
  if (!s) return;
  std::vector<std::string> oids;
  for (int i = 0; i < 60; ++i) oids.push_back(kProbe[i % 3]);
  for (auto _ : state) {
    auto got = snmpx::Get(kCtx, *s, oids);
    benchmark::DoNotOptimize(got);
  }
  state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["objects/s"] = benchmark::Counter(double(state.iterations()) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Get60)->UseRealTime();

// Negotiate plus closing the session. `cached`: the winner is known, so the
// first rung asked is the one that answers. Without it every rung before the
// winner costs two time-outs (the request and its one resend).
void BM_Negotiate(benchmark::State& state, const char* ip, bool cached) {
  const auto timeout = std::chrono::milliseconds(state.range(0));
  snmpx::detail::ResetDialectCache();
  if (!snmpx::Negotiate(kCtx, ip, snmpx::DefaultLadder, timeout)) {
    state.SkipWithError("agent does not answer");
    return;
  }
  for (auto _ : state) {
    if (!cached) snmpx::detail::ResetDialectCache();
    auto n = snmpx::Negotiate(kCtx, ip, snmpx::DefaultLadder, timeout);
    if (!n) state.SkipWithError("negotiation failed");
    benchmark::DoNotOptimize(n);
  }
  state.counters["negotiations/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Negotiate, v2c_first_rung_cached, kV2c, true)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Negotiate, v2c_first_rung_uncached, kV2c, false)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Negotiate, v1_fourth_rung_cached, kV1, true)->Arg(100)->UseRealTime();
BENCHMARK_CAPTURE(BM_Negotiate, v1_fourth_rung_uncached, kV1, false)
    ->Arg(100)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A GETBULK walk of the system group (13 objects).
void BM_WalkSystem(benchmark::State& state) {
  auto s = OpenOrSkip(state, kV2c, {1, "public"});
  if (!s) return;
  for (auto _ : state) {
    int n = 0;
    auto err = snmpx::Walk(kCtx, *s, "1.3.6.1.2.1.1", [&](const snmpx::VarBind&) {
      ++n;
      return corvane::base::Error{};
    });
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkSystem)->UseRealTime();

// Starts the peers in a temporary folder and stops them on exit.
class Peers {
 public:
  bool Start() {
    lockFd_ = open("/tmp/corvane-snmp.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
      std::perror("snmpx_bench: /tmp/corvane-snmp.lock");
      return false;
    }
    char tmpl[] = "/tmp/snmpx-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    return Run("start");
  }
  ~Peers() {
    if (!dir_.empty()) {
      Run("stop");
      std::filesystem::remove_all(dir_);
    }
    if (lockFd_ >= 0) close(lockFd_);
  }

 private:
  bool Run(const char* what) {
    const std::string cmd =
        std::string("bash '") + CORVANE_SOURCE_DIR + "/testing/snmp/peers.sh' " + what + " '" + dir_ + "' >&2";
    return std::system(cmd.c_str()) == 0;
  }
  int lockFd_ = -1;
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  snmpx::Init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* mode = std::getenv("SNMPX_BENCH_PEERS");
  Peers peers;
  if (mode == nullptr || std::string(mode) != "running") {
    if (!peers.Start()) {
      std::fprintf(stderr,
                   "snmpx_bench: could not start the SNMP peers (run as root, or set "
                   "SNMPX_BENCH_PEERS=running with peers already up)\n");
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The collection driver reading 50 simulated colour lasers one after another
// with one Collector (time-out 3 s, no profile, no template), as a
// collection round does: a first pass with the discovery walk (the first read
// of each printer: negotiation and a walk of its whole MIB), then passes
// without it (later rounds). Prints per pass the wall time per printer (mean,
// median, max), this process's CPU time per printer and the SNMP requests
// the agent received per printer.
//
//   build/<dir>/bench/collector_bench [passes without the walk, default 3]
//
// Starts src/collector/testdata/snmpsim.sh start-bench itself (one snmpsimd,
// endpoints 127.0.3.1 ... 127.0.3.50, needs root for UDP 161) in a temporary
// folder and stops it at the end. Requests are counted from snmpsimd's log:
// a line "selected by candidate" per request it served, "No data file
// selected" per request with a community it does not serve. Holds
// /tmp/corvane-snmp.lock meanwhile, as the tests do, so that it never shares
// the machine with the SNMP test fixtures.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "snmpx/snmpx.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPrinters = 50;

// The bench's snmpsimd, held under the SNMP peers' lock; stopped by the
// destructor on every way out of main.
class Peers {
 public:
  Peers() {
    lockFd_ = open("/tmp/corvane-snmp.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
      std::perror("collector_bench: /tmp/corvane-snmp.lock");
      return;
    }
    char tmpl[] = "/tmp/corvane-collector-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    started_ = script("start-bench");
  }
  ~Peers() {
    if (!dir_.empty()) {
      script("stop");
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (lockFd_ >= 0) close(lockFd_);
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  bool started() const { return started_; }

  // The lines of snmpsimd's log that contain `what`.
  long count(const std::string& what) const {
    std::ifstream workdir(dir_ + "/workdir");
    std::string work;
    std::getline(workdir, work);
    std::ifstream log(work + "/log/snmpsim.log");
    long n = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(what) != std::string::npos) n++;
    }
    return n;
  }

 private:
  bool script(const char* what) const {
    const std::string cmd = std::string("bash '") + CORVANE_SOURCE_DIR + "/src/collector/testdata/snmpsim.sh' " + what +
                            " '" + dir_ + "' >&2";
    return std::system(cmd.c_str()) == 0;
  }

  int lockFd_ = -1;
  std::string dir_;
  bool started_ = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process (the driver, not the agent) in milliseconds.
double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Pass {
  std::string name;
  std::vector<double> ms;  // one per printer
  int readings = 0;
  long walked = 0;  // values of the discovery walks
  long served = 0;
  long refused = 0;
  size_t logLines = 0;
  double cpuMs = 0;
};

void print(const Pass& p) {
  std::vector<double> v = p.ms;
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  const double p50 = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  const double n = double(v.size());
  std::printf("%-22s %4d/%-3zu %9.1f %9.1f %9.1f %9.2f %10.1f %10.1f %9.1f %8.1f\n", p.name.c_str(), p.readings,
              v.size(), mean, p50, v.back(), p.cpuMs / n, double(p.served) / n, double(p.refused) / n,
              double(p.walked) / n, double(p.logLines) / n);
}

}  // namespace

int main(int argc, char** argv) {
  int later = 3;
  if (argc > 1) later = std::max(1, std::atoi(argv[1]));

  corvane::snmpx::Init();
  Peers peers;
  if (!peers.started()) {
    std::fprintf(stderr, "collector_bench: the bench snmpsim did not start\n");
    return 1;
  }
  auto sink = std::make_shared<corvane::base::MemorySink>();
  corvane::collector::Collector collector(sink);

  std::printf("%d printers (snmpsim, 127.0.3.1-%d), t = 3 s, one Collector, one read after another\n", kPrinters,
              kPrinters);
  std::printf("%-22s %8s %9s %9s %9s %9s %10s %10s %9s %8s\n", "pass", "readings", "mean ms", "p50 ms", "max ms",
              "cpu ms", "req/print", "refused/p", "walked/p", "logs/p");
  for (int pass = 0; pass <= later; pass++) {
    const bool skipWalk = pass > 0;
    Pass p;
    p.name = skipWalk ? "later read " + std::to_string(pass) : "first read (walk)";
    sink->Clear();
    const long served0 = peers.count("selected by candidate");
    const long refused0 = peers.count("No data file selected");
    const double cpu0 = cpuMs();
    for (int i = 1; i <= kPrinters; i++) {
      const std::string ip = "127.0.3." + std::to_string(i);
      const auto t0 = Clock::now();
      auto r = collector.CollectWithProfile(corvane::base::Context(), ip, 3s, nullptr, nullptr, skipWalk);
      p.ms.push_back(ms(Clock::now() - t0));
      if (r) {
        p.readings++;
        p.walked += long(r->RawSnmpFull.size());
      }
    }
    p.cpuMs = cpuMs() - cpu0;
    p.served = peers.count("selected by candidate") - served0;
    p.refused = peers.count("No data file selected") - refused0;
    p.logLines = sink->Lines().size();
    print(p);
  }
  return 0;
}

// Subnet scan of a /24 in a test namespace: 10 simulated printers (snmpsim
// and port 9100, planted by testing/scan/plant.sh) and 244 silent
// addresses. Reports wall time, CPU time, peak threads, peak descriptors and
// peak memory of this process, and, when nmap is installed, the wall time of
// `nmap -sn` with the same five TCP ports as a reference.
//
// Run it through scanner_bench.sh, which builds the namespace and the hosts.
// Reverse DNS is left out (no resolver can be reached in the namespace).

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "scanner/scanner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoDNS : public corvane::scanner::ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string&, corvane::base::Duration) const override { return {}; }
};

long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

int openFDs() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ns = std::getenv("CORVANE_NETNS");
  if (!ns || std::string(ns).rfind("cvt-scan-", 0) != 0) {
    std::fprintf(stderr, "scanner_bench: run it through bench/scanner_bench.sh (inside a cvt-scan-* namespace)\n");
    return 2;
  }
  const std::string cidr = argc > 1 ? argv[1] : "10.203.0.0/24";
  const auto t = 800ms;

  std::atomic<bool> done{false};
  long peakThreads = 0;
  int peakFDs = 0;
  std::thread sampler([&] {
    while (!done) {
      peakThreads = std::max(peakThreads, statusField("Threads"));
      peakFDs = std::max(peakFDs, openFDs());
      std::this_thread::sleep_for(5ms);
    }
  });

  NoDNS dns;
  auto sink = std::make_shared<corvane::base::MemorySink>();
  corvane::scanner::Scanner scanner(corvane::base::Logger("[scanner] ", sink), &dns);
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto hosts = scanner.Scan(corvane::base::Context(), cidr, t);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  done = true;
  sampler.join();

  int printers = 0;
  for (const auto& h : hosts.value_or(std::vector<corvane::scanner::DiscoveredHost>{})) printers += h.IsPrinter;
  std::printf("scan %s, per-host time-out 800ms: %zu hosts found, %d printers\n", cidr.c_str(),
              hosts ? hosts->size() : 0, printers);
  std::printf("wall %.2f s, cpu %.2f s, peak threads %ld (sampler included), peak descriptors %d, peak RSS %ld KiB\n",
              wall, cpu, peakThreads, peakFDs, statusField("VmHWM"));

  if (std::system("command -v nmap >/dev/null 2>&1") == 0) {
    const auto n0 = Clock::now();
    const std::string cmd = "nmap -sn -n -PS9100,515,631,80,443 " + cidr + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    const double nwall = std::chrono::duration<double>(Clock::now() - n0).count();
    std::printf("nmap -sn -PS9100,515,631,80,443: wall %.2f s (exit %d); scan/nmap ratio %.2f\n", nwall, rc,
                wall / nwall);
  } else {
    std::printf("nmap not installed: no reference figure\n");
  }
  return hosts && printers == 10 ? 0 : 1;
}

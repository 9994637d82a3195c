// Subnet scan of a /24 in a test namespace: 10 simulated printers (snmpsim
// and port 9100, planted by testing/scan/plant.sh) and 244 silent
// addresses. Reports wall time, CPU time, peak threads, peak descriptors and
// peak memory of this process, the ratio of the wall time to the floor that
// the silent addresses impose, and, when nmap is installed, the wall time of
// `nmap -sn` with the same five TCP ports as a reference.
//
// The sampler looks every 100 ms (threads from /proc/self/stat, descriptors
// from /proc/self/fd) and its own CPU time is left out of the figure.
//
// Run it through scanner_bench.sh, which builds the namespace and the hosts.
// Reverse DNS is left out (no resolver can be reached in the namespace).

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/ipv4.h"
#include "base/json.h"
#include "base/log.h"
#include "scanner/scanner.h"
#include "snmpx/snmpx.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoDNS : public corvane::scanner::ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string&, corvane::base::Duration) const override { return {}; }
};

// Field 20 of /proc/self/stat (num_threads); the command name in field 2
// may hold blanks, so fields are counted after its closing parenthesis.
long threadCount() {
  std::ifstream f("/proc/self/stat");
  std::string stat;
  std::getline(f, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 20 && rest >> field; i++) {
  }
  long n = -1;
  rest >> n;
  return n;
}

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

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const char* ns = std::getenv("CORVANE_NETNS");
  if (!ns || std::string(ns).rfind("cvt-scan-", 0) != 0) {
    std::fprintf(stderr, "scanner_bench: run it through bench/scanner_bench.sh (inside a cvt-scan-* namespace)\n");
    return 2;
  }
  // scanner_bench [GOLDEN.json]: the hosts, sorted by address, must give
  // that JSON text (corvane-scan's form).
  const std::string golden = argc > 1 ? argv[1] : "";
  const std::string cidr = "10.203.0.0/24";
  const auto t = 800ms;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  long peakThreads = 0;
  int peakFDs = 0;
  double samplerCPU = 0;
  std::thread sampler([&] {
    std::unique_lock lock(mu);
    do {
      peakThreads = std::max(peakThreads, threadCount());
      peakFDs = std::max(peakFDs, openFDs());
    } while (!cv.wait_for(lock, 100ms, [&] { return done; }));
    samplerCPU = cpuSeconds(RUSAGE_THREAD);
  });

  NoDNS dns;
  auto sink = std::make_shared<corvane::base::MemorySink>();
  corvane::scanner::Scanner scanner(corvane::base::Logger("[scanner] ", sink), &dns);
  // What the process holds before the scan: its code and libraries, then
  // the SNMP library's set-up (which also sets OpenSSL up), made once per
  // process whoever uses SNMP first (counted in the time and CPU figures, as a
  // first scan pays it).
  const long rssStart = statusField("VmRSS");
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  corvane::snmpx::Init();
  const long rssInit = statusField("VmRSS");
  auto hosts = scanner.Scan(corvane::base::Context(), cidr, t);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  sampler.join();
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - samplerCPU;
  // The SNMP phase holds each silent address for both rungs of the scan
  // ladder, each request sent twice and waited 3t: with 100 addresses at
  // once, ceil(silent / 100) such rounds.
  const size_t silent = 254 - 10;
  const double floor = double((silent + 99) / 100) * 2 * 2 * 3 * std::chrono::duration<double>(t).count();

  int printers = 0;
  for (const auto& h : hosts.value_or(std::vector<corvane::scanner::DiscoveredHost>{})) printers += h.IsPrinter;
  std::printf("scan %s, per-host time-out 800ms: %zu hosts found, %d printers\n", cidr.c_str(),
              hosts ? hosts->size() : 0, printers);
  std::printf(
      "wall %.2f s (floor %.1f s, ratio %.3f), cpu %.3f s (sampler's %.3f s left out), peak threads %ld "
      "(sampler included), peak descriptors %d, peak RSS %ld KiB\n",
      wall, floor, wall / floor, cpu, samplerCPU, peakThreads, peakFDs, statusField("VmHWM"));
  std::printf(
      "resident at start %ld KiB, after the SNMP library's set-up %ld KiB; after the scan %ld KiB, of which anonymous "
      "%ld KiB, file-backed %ld KiB\n",
      rssStart, rssInit, statusField("VmRSS"), statusField("RssAnon"), statusField("RssFile"));

  bool same = true;
  if (hosts && !golden.empty()) {
    auto sorted = *hosts;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return corvane::base::ParseIPv4(a.IP).value_or(0) < corvane::base::ParseIPv4(b.IP).value_or(0);
    });
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& h : sorted) arr.push_back(h);
    std::ifstream f(golden);
    std::stringstream want;
    want << f.rdbuf();
    same = corvane::base::DumpJSON(arr) + "\n" == want.str();
    std::printf("JSON of the hosts: %s %s\n", same ? "same as" : "DIFFERS from", golden.c_str());
  }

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
  return hosts && printers == 10 && same ? 0 : 1;
}

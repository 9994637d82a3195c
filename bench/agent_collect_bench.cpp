// Collection rounds and a network scan run through the agent (its round and
// scan functions, with the link up to the stand-in management server), not
// through the collector or the scanner alone.
//
//   agent_collect_bench rounds [later rounds, default 3]
//       50 simulated colour lasers (src/collector/testdata/snmpsim.sh
//       start-bench: snmpsimd on 127.0.3.1-50, needs root) in the roster: a
//       first round with the discovery walks, then rounds that skip them.
//       Per round: wall time, SNMP requests per printer (snmpsimd's log),
//       this process's CPU per printer and the readings sent; and the goal
//       of later rounds, 1.2 x the simulator's own answer time per request
//       x the requests per printer.
//   agent_collect_bench scan
//       The /24 of a test namespace with the "bench" hosts of
//       testing/scan/plant.sh (10 printers, 244 silent addresses), scanned
//       by the scanner alone and then by the agent ("scan_now" without the
//       round): wall time, CPU and peak threads of each. Run it through
//       agent_collect_bench.sh, which builds the namespace and the hosts.
//   agent_collect_bench site LIST [later rounds, default 1]
//       The printers of a simulated site (agent_site_bench.sh builds it and
//       writes LIST): a first round with the discovery walks, then rounds
//       that skip them. Per round: wall time, the readings sent (how many
//       without a serial, how many with a walk) and this process's resident
//       memory after it.
//
// Reverse DNS is left out (no resolver is reached from a namespace).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "collector/collector.h"
#include "snmpx/snmpx.h"
#include "svc/svc.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

namespace corvane::svc::detail {
struct AgentAccess {
  static void runCollect(Agent& a) { a.runCollect(); }
  static void runScan(Agent& a) { a.runScanFrom("server", false); }
  static int merge(Agent& a, const std::map<std::string, std::string>& found) {
    return a.mergeScanResults(found, a.now());
  }
  static bool connected(Agent& a) { return a.linkConnected(); }
};
}  // namespace corvane::svc::detail

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Access = svc::detail::AgentAccess;

constexpr int kPrinters = 50;

class NoDNS : public scanner::ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string&, base::Duration) const override { return {}; }
};

double cpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time, CPU and peak threads of fn.
struct Measured {
  double wall = 0, cpu = 0;
  long peakThreads = 0;
};
template <typename Fn>
Measured measure(Fn&& fn) {
  std::atomic<bool> done{false};
  Measured m;
  std::thread sampler([&] {
    while (!done) {
      m.peakThreads = std::max(m.peakThreads, threads());
      std::this_thread::sleep_for(5ms);
    }
  });
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  fn();
  m.wall = seconds(Clock::now() - t0);
  m.cpu = cpuSeconds() - cpu0;
  done = true;
  sampler.join();
  return m;
}

// An agent over a folder of its own, linked to the stand-in server.
struct Bed {
  testing::TempDir dir{"corvane-agent-bench"};
  NoDNS dns;
  std::unique_ptr<testing::MgmtServer> server;
  std::unique_ptr<svc::Agent> agent;

  bool Start() {
    auto s = testing::MgmtServer::Start();
    if (!s) {
      std::fprintf(stderr, "agent_collect_bench: management server: %s\n", s.error().Message().c_str());
      return false;
    }
    server = std::move(*s);
    config::Config cfg;
    cfg.ServerURL = server->URL();
    cfg.InstallCode = "bench";
    cfg.InstanceID = "bench-1";
    cfg.LogLevel = "error";
    if (auto err = config::Save(dir.File("config.json"), cfg)) return false;
    svc::Options opts;
    opts.apiAddress = "127.0.0.1:0";
    opts.resolver = &dns;
    opts.host.gatewayMAC = [] { return std::string("02:00:00:00:00:01"); };
    opts.host.routeTarget = "127.0.0.1";
    opts.stdoutFD = open("/dev/null", O_WRONLY | O_CLOEXEC);
    agent = svc::New(cfg, dir.File("config.json"), "2.4.7", opts);
    static_cast<void>(agent->Start());
    for (int i = 0; i < 400 && !Access::connected(*agent); ++i) std::this_thread::sleep_for(25ms);
    return Access::connected(*agent);
  }
};

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

int rounds(int later) {
  // The SNMP test fixtures use the same addresses: hold their lock.
  const int lock = open("/tmp/corvane-snmp.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  testing::TempDir peers{"corvane-agent-bench-sim"};
  const std::string script = std::string("bash '") + CORVANE_SOURCE_DIR + "/src/collector/testdata/snmpsim.sh' ";
  if (std::system((script + "start-bench '" + peers.Path() + "' >&2").c_str()) != 0) return 1;
  struct Stopper {
    std::string cmd;
    ~Stopper() { static_cast<void>(std::system(cmd.c_str())); }
  } stopOnReturn{script + "stop '" + peers.Path() + "' >/dev/null 2>&1"};
  auto served = [&] {
    return std::atol(
        sh("grep -c 'selected by candidate' \"$(cat '" + peers.Path() + "/workdir')/log/snmpsim.log\"").c_str());
  };

  // The simulator's own time per request: GETs on one session, of one
  // object and of 40 objects (the collector asks for up to 60 at a time).
  auto perRequest = [](const std::vector<std::string>& oids) {
    auto n = snmpx::Negotiate(base::Context(), "127.0.3.1", snmpx::DefaultLadder, 3s);
    if (!n) return 0.0;
    constexpr int kSamples = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < kSamples; ++i) static_cast<void>(snmpx::Get(base::Context(), *n->session, oids));
    return seconds(Clock::now() - t0) / kSamples;
  };
  std::vector<std::string> forty;
  for (int i = 1; i <= 40; ++i) forty.push_back("1.3.6.1.2.1.43.11.1.1.9.1." + std::to_string(i));
  const double perOne = perRequest({"1.3.6.1.2.1.1.1.0"});
  const double perForty = perRequest(forty);
  if (perOne == 0) return 1;

  // The collector alone, reading as a later round does, for the agent's own
  // share of a round.
  double aloneMs = 0;
  {
    collector::Collector alone(std::make_shared<base::MemorySink>());
    const auto t0 = Clock::now();
    for (int i = 1; i <= kPrinters; ++i) {
      static_cast<void>(
          alone.CollectWithProfile(base::Context(), "127.0.3." + std::to_string(i), 3s, nullptr, nullptr, true));
    }
    aloneMs = seconds(Clock::now() - t0) * 1e3 / kPrinters;
  }

  Bed bed;
  if (!bed.Start()) return 1;
  std::map<std::string, std::string> roster;
  for (int i = 1; i <= kPrinters; ++i) roster["127.0.3." + std::to_string(i)] = "ACME ColorPrint 700cdn";
  Access::merge(*bed.agent, roster);

  std::printf("%d printers (snmpsim on 127.0.3.1-%d) in the roster, rounds through the agent, t = 3 s\n", kPrinters,
              kPrinters);
  std::printf("simulator answer time per request (mean of 200 GETs): %.3f ms for 1 object, %.3f ms for 40\n",
              perOne * 1e3, perForty * 1e3);
  std::printf("collector alone, reads without the walk: %.2f ms per printer\n", aloneMs);
  std::printf(
      "goal of later rounds: 1.2 x answer time x requests (1-object answer time; with the 40-object one "
      "in brackets)\n");
  std::printf("%-18s %8s %11s %10s %11s %9s  %s\n", "round", "wall s", "ms/printer", "req/print", "cpu ms/pr",
              "readings", "goal ms/printer");
  int sent = 0;
  for (int r = 0; r <= later; ++r) {
    const long served0 = served();
    const Measured m = measure([&] { Access::runCollect(*bed.agent); });
    const double req = double(served() - served0) / kPrinters;
    // Readings are sent fire-and-forget; a moment for the last ones.
    int now = 0;
    for (int i = 0; i < 200; ++i) {
      now = static_cast<int>(bed.server->Events("agent:printer:reading").size());
      if (r > 0 || now - sent >= kPrinters) break;
      std::this_thread::sleep_for(10ms);
    }
    const double msPer = m.wall * 1e3 / kPrinters;
    char goal[48] = "-";
    if (r > 0) {
      const double g1 = 1.2 * perOne * 1e3 * req, g40 = 1.2 * perForty * 1e3 * req;
      std::snprintf(goal, sizeof goal, "%.2f %s (%.2f %s)", g1, msPer <= g1 ? "met" : "missed", g40,
                    msPer <= g40 ? "met" : "missed");
    }
    std::printf("%-18s %8.2f %11.2f %10.1f %11.2f %9d  %s\n",
                r == 0 ? "first (walks)" : ("later " + std::to_string(r)).c_str(), m.wall, msPer, req,
                m.cpu * 1e3 / kPrinters, now - sent, goal);
    sent = now;
  }
  return 0;
}

long residentKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Rounds over a simulated site that agent_site_bench.sh built: the
// printers' addresses, one a line, in the file `list`.
int site(const std::string& list, int later) {
  if (const char* ns = std::getenv("CORVANE_NETNS"); !ns || std::string(ns).rfind("cvt-agentsite-", 0) != 0) {
    std::fprintf(stderr, "agent_collect_bench site: run it through bench/agent_site_bench.sh\n");
    return 2;
  }
  std::map<std::string, std::string> roster;
  std::ifstream in(list);
  for (std::string ip; std::getline(in, ip);) {
    if (!ip.empty()) roster[ip] = "ACME ColorPrint 700cdn";
  }
  if (roster.empty()) return 2;
  Bed bed;
  if (!bed.Start()) return 1;
  const long startKB = residentKB();
  Access::merge(*bed.agent, roster);
  const size_t n = roster.size();
  std::printf("%zu printers, rounds through the agent; this process resident at start %.1f MB\n", n,
              static_cast<double>(startKB) / 1024.0);
  std::printf("%-16s %9s %11s %10s\n", "round", "wall s", "ms/printer", "RSS MB");
  for (int r = 0; r <= later; ++r) {
    const Measured m = measure([&] { Access::runCollect(*bed.agent); });
    // Readings are sent fire-and-forget: the first round's all go out; a
    // moment for a later round's. The server's log is read only at the end,
    // so that its copy of the readings is not in the figures.
    if (r == 0) {
      static_cast<void>(bed.server->WaitEvents("agent:printer:reading", static_cast<int>(n), 120s));
    } else {
      std::this_thread::sleep_for(1s);
    }
    std::printf("%-16s %9.2f %11.2f %10.1f\n", r == 0 ? "first (walks)" : ("later " + std::to_string(r)).c_str(),
                m.wall, m.wall * 1e3 / static_cast<double>(n), static_cast<double>(residentKB()) / 1024.0);
  }
  const auto events = bed.server->Events("agent:printer:reading");
  auto tally = [&](size_t from, size_t to, const char* what) {
    size_t noSerial = 0, walks = 0;
    for (size_t i = from; i < to && i < events.size(); ++i) {
      if (events[i].data.value("serialNumber", std::string()).empty()) ++noSerial;
      if (events[i].data.contains("rawSnmpFull")) ++walks;
    }
    std::printf("readings of %s: %zu (%zu without a serial, %zu with a full walk)\n", what,
                std::min(to, events.size()) - std::min(from, events.size()), noSerial, walks);
  };
  tally(0, n, "the first round");
  tally(n, events.size(), "the later rounds");
  return 0;
}

int scan() {
  const char* ns = std::getenv("CORVANE_NETNS");
  if (!ns || std::string(ns).rfind("cvt-scan-", 0) != 0) {
    std::fprintf(stderr, "agent_collect_bench scan: run it through bench/agent_collect_bench.sh\n");
    return 2;
  }
  const std::string cidr = "10.203.0.0/24";
  NoDNS dns;
  auto sink = std::make_shared<base::MemorySink>();
  scanner::Scanner alone(base::Logger("[scanner] ", sink), &dns);
  size_t aloneHosts = 0;
  const Measured s = measure([&] {
    auto hosts = alone.Scan(base::Context(), cidr, 800ms);
    aloneHosts = hosts ? hosts->size() : 0;
  });

  Bed bed;
  if (!bed.Start()) return 1;
  const Measured a = measure([&] { Access::runScan(*bed.agent); });
  const auto st = bed.agent->ScanStatus();
  std::printf("scan of %s, per-host time-out 800ms\n", cidr.c_str());
  std::printf("%-14s %8s %8s %13s %7s %9s\n", "", "wall s", "cpu s", "peak threads", "hosts", "printers");
  std::printf("%-14s %8.2f %8.2f %13ld %7zu %9s\n", "scanner alone", s.wall, s.cpu, s.peakThreads, aloneHosts, "-");
  std::printf("%-14s %8.2f %8.2f %13ld %7lld %9lld\n", "agent", a.wall, a.cpu, a.peakThreads,
              static_cast<long long>(st.Hosts), static_cast<long long>(st.Printers));
  std::printf(
      "agent / scanner wall: %.3f (goal <= 1.05: %s); threads counted with the sampler's, the agent's "
      "link, loop and API threads included\n",
      a.wall / s.wall, a.wall <= 1.05 * s.wall ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  snmpx::Init();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rounds") return rounds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  if (mode == "scan") return scan();
  if (mode == "site" && argc > 2) return site(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
  std::fprintf(stderr, "usage: agent_collect_bench rounds [later rounds] | scan | site LIST [later rounds]\n");
  return 2;
}

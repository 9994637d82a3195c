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

#include "base/json.h"
#include "svc/svc.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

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

std::string ipOf(int i) { return "10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

void writePrinters(const std::string& path, int n) {
  nlohmann::ordered_json printers = nlohmann::ordered_json::object();
  for (int i = 0; i < n; ++i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "00:17:c8:00:%02x:%02x", i / 256, i % 256);
    printers[ipOf(i)] = {{"ip", ipOf(i)},
                         {"macAddresses", {mac}},
                         {"serialNumber", "SN" + std::to_string(100000 + i)},
                         {"sysDescr", "ACME ColorLaser 5000; FW 3.1"},
                         {"firstSeenAt", "2024-01-01T00:00:00Z"},
                         {"lastSeenAt", "2024-05-01T10:00:00Z"},
                         {"lastSuccessAt", "2024-05-01T10:00:00Z"}};
  }
  std::ofstream(path) << base::DumpJSON(nlohmann::ordered_json{{"printers", printers}}, 2);
}

collector::PrinterReading readingOf(int i) {
  collector::PrinterReading r;
  r.IP = ipOf(i);
  r.TotalPages = 120000 + i;
  r.MonoPages = 80000 + i;
  r.ColorPages = 40000;
  r.TonerBlack = 37;
  r.PrinterStatus = "idle";
  r.SerialNumber = "SN" + std::to_string(100000 + i);
  r.Manufacturer = "ACME";
  r.Model = "ColorLaser 5000";
  r.SysDescr = "ACME ColorLaser 5000; FW 3.1";
  for (int k = 0; k < 116; ++k) {
    r.RawSnmp["1.3.6.1.2.1.43.11.1.1." + std::to_string(k / 10 + 1) + ".1." + std::to_string(k % 10 + 1)] =
        std::to_string(1000 + k);
  }
  return r;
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
  auto server = testing::MgmtServer::Start();
  if (!server) {
    std::fprintf(stderr, "svc_bench: %s\n", server.error().Message().c_str());
    return 1;
  }
  testing::TempDir dir("corvane-svc-bench");
  config::Config cfg;
  cfg.ServerURL = (*server)->URL();
  cfg.AgentToken = "bench-token";
  cfg.InstanceID = "bench-instance";
  cfg.DisplayName = "bench";
  const std::string cfgPath = dir.File("config.json");
  if (auto err = config::Save(cfgPath, cfg)) {
    std::fprintf(stderr, "svc_bench: %s\n", err.Message().c_str());
    return 1;
  }
  writePrinters(dir.File("printers.json"), printers);

  svc::Options opts;
  opts.apiAddress = "127.0.0.1:0";
  opts.stdoutFD = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto agent = svc::New(cfg, cfgPath, "2.4.7", opts);
  for (int i = 0; i < printers; ++i) svc::detail::AgentAccess::storeReading(*agent, readingOf(i));
  if (auto err = agent->Start()) {
    std::fprintf(stderr, "svc_bench: start: %s\n", err.Message().c_str());
    return 1;
  }
  for (int i = 0; i < 400 && (*server)->Live() != 1; ++i) std::this_thread::sleep_for(25ms);
  if ((*server)->Live() != 1) {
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
  const size_t beats = (*server)->Events("agent:heartbeat").size();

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

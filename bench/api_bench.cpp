// The local API under load: GET /status and GET /printers (1,000 printers)
// driven by wrk on 2 threads. Prints wrk's requests per second and latency
// percentiles for each route. Usage: api_bench [seconds] [connections].

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/log.h"

namespace {

using namespace corvane;

// Fixed answers; the printers list is built once.
class BenchProvider : public api::DataProvider {
 public:
  BenchProvider() {
    auto now = base::Time::Now();
    for (int i = 0; i < 1000; ++i) {
      api::Printer p;
      p.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      p.Model = "HP LaserJet MFP M428fdw";
      p.Serial = "VNB3K" + std::to_string(100000 + i);
      p.Status = "online";
      p.TotalPages = 120000 + i;
      p.ColorPages = -1;
      p.MonoPages = 120000 + i;
      p.LastCollect = p.LastSuccessAt = p.KnownSince = now;
      printers_.push_back(p);
    }
    status_.Version = "2.4.7";
    status_.Connected = true;
    status_.AgentID = "5f1c9a7e-3d2b-4c1a-9e8f-0a1b2c3d4e5f";
    status_.Uptime = "12h 3m 4s";
    status_.LastHeartbeat = now;
    status_.Collector = true;
  }
  base::Result<api::AddPrinterResult> AddPrinter(const base::Context&, const std::string&) override {
    return base::New("not in the bench");
  }
  base::Error ApplyUpdate() override { return {}; }
  bool ForgetPrinter(const std::string&) override { return false; }
  api::FleetInfo GetFleet() override { return {}; }
  std::vector<api::LogEntry> GetLogs(int64_t, const std::string&) override { return {}; }
  api::MachineInfo GetMachineInfo() override { return {}; }
  std::vector<api::Printer> GetPrinters() override { return printers_; }
  api::ScanStatus GetScanStatus() override { return {}; }
  api::Status GetStatus() override { return status_; }
  api::UpdateInfo GetUpdateInfo() override { return {}; }
  base::Error IgnoreDevice(const std::string&) override { return {}; }
  bool IsCollector() override { return true; }
  api::SupportOutcome RequestSupport(const api::SupportRequestBody&) override { return {}; }
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context&, const api::LocalActionRequest&) override {
    return api::ErrLocalActionsDisabled;
  }
  base::Error SetDeviceNickname(const std::string&, const std::string&) override { return {}; }
  void Shutdown() override {}
  base::Error TriggerScan() override { return {}; }

 private:
  std::vector<api::Printer> printers_;
  api::Status status_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 32;
  auto provider = std::make_shared<BenchProvider>();
  auto server = api::NewServer(provider, base::Logger("[agent] "), "127.0.0.1:0");
  server->Start();
  auto port = server->Port(std::chrono::seconds(5));
  if (!port) {
    std::fprintf(stderr, "api_bench: the server did not start\n");
    return 1;
  }
  int rc = 0;
  for (const char* path : {"/status", "/printers"}) {
    std::string cmd = "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                      "s --timeout 10s --latency http://127.0.0.1:" + std::to_string(*port) + path;
    std::printf("== GET %s (%s)\n", path, cmd.c_str());
    std::fflush(stdout);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 1;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
    if (::pclose(p) != 0) rc = 1;
  }
  server->Stop();
  return rc;
}

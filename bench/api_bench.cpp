// The local API under load, driven by wrk on 2 threads:
//   - GET /status, beside a plain node http server giving the same body;
//   - GET /printers with 1,000 printers;
//   - GET /printers with 20,000 printers and 60 clients, with the process's
//     resident memory at its peak and after the run.
// Prints wrk's output for each and a summary of requests per second and
// latency percentiles. Usage: api_bench [seconds] [connections].
//
// With API_BENCH_WRK_CPUS set (a taskset CPU list, "4-7"), wrk runs on those
// CPUs only; pin the bench itself to others (`taskset -c 0-3 api_bench`) to
// keep the load generator off the server's cores.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "api/api.h"
#include "base/json.h"
#include "base/log.h"

namespace {

using namespace corvane;

// Fixed answers; the printers list is built once and never changes, so its
// version stays the same.
class BenchProvider : public api::DataProvider {
 public:
  explicit BenchProvider(int printers) {
    auto now = base::Time::Now();
    for (int i = 0; i < printers; ++i) {
      api::Printer p;
      p.IP =
          "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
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
  uint64_t PrintersVersion() override { return 1; }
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

struct Run {
  double rps = 0;
  std::string p50, p99;
};

// Runs wrk against `url`, echoes its output and picks the figures out of it.
Run wrk(const std::string& url, int seconds, int conns) {
  std::string cmd =
      "wrk -t2 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) + "s --timeout 10s --latency " + url;
  if (const char* cpus = std::getenv("API_BENCH_WRK_CPUS"); cpus != nullptr && *cpus != '\0') {
    cmd = "taskset -c " + std::string(cpus) + " " + cmd;
  }
  std::printf("== %s\n", cmd.c_str());
  std::fflush(stdout);
  Run r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::fputs(line, stdout);
    out += line;
  }
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::atof(m[1].str().c_str());
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  return r;
}

// A value of /proc/self/status in MB ("VmHWM", "VmRSS").
double statusMB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line[std::strlen(key)] == ':')
      return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
  }
  return 0;
}

// A plain node http server answering every request with `body` as
// application/json; it ends when its standard input closes.
class NodeServer {
 public:
  explicit NodeServer(const std::string& body) {
    const std::string script =
        "const body = Buffer.from(process.argv[1]);"
        "const srv = require('http').createServer((q, s) => {"
        "  s.setHeader('Content-Type', 'application/json'); s.end(body); });"
        "srv.listen(0, '127.0.0.1', () => console.log(srv.address().port));"
        "process.stdin.on('end', () => process.exit(0)); process.stdin.resume();";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", "-e", script.c_str(), body.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) std::fclose(f);
  }
  ~NodeServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

std::unique_ptr<api::Server> serve(std::shared_ptr<api::DataProvider> provider, uint16_t& port) {
  auto server = api::NewServer(std::move(provider), base::Logger("[agent] "), "127.0.0.1:0");
  server->Start();
  auto p = server->Port(std::chrono::seconds(5));
  if (!p) return nullptr;
  port = *p;
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 32;

  auto small = std::make_shared<BenchProvider>(1000);
  uint16_t port = 0;
  auto server = serve(small, port);
  if (!server) {
    std::fprintf(stderr, "api_bench: the server did not start\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Run status = wrk(base + "/status", seconds, conns);
  Run printers = wrk(base + "/printers", seconds, conns);
  server->Stop();
  server.reset();

  Run node;
  {
    NodeServer n(base::DumpJSON(api::ToJSON(small->GetStatus())) + "\n");
    if (n.Port() > 0) node = wrk("http://127.0.0.1:" + std::to_string(n.Port()) + "/status", seconds, conns);
  }
  small.reset();

  const double before = statusMB("VmRSS");
  auto large = std::make_shared<BenchProvider>(20000);
  server = serve(large, port);
  if (!server) return 1;
  Run many = wrk("http://127.0.0.1:" + std::to_string(port) + "/printers", seconds, 60);
  const double peak = statusMB("VmHWM"), after = statusMB("VmRSS");
  server->Stop();

  std::printf("\napi_bench summary (wrk -t2, %d s each)\n", seconds);
  std::printf("%-44s %10s %9s %9s\n", "", "req/s", "p50", "p99");
  auto row = [](const char* what, const Run& r) {
    std::printf("%-44s %10.0f %9s %9s\n", what, r.rps, r.p50.c_str(), r.p99.c_str());
  };
  row(("GET /status, -c" + std::to_string(conns)).c_str(), status);
  row(("GET /status from plain node http, -c" + std::to_string(conns)).c_str(), node);
  row(("GET /printers (1,000), -c" + std::to_string(conns)).c_str(), printers);
  row("GET /printers (20,000), -c60", many);
  std::printf("GET /status against node: %.2fx\n", node.rps > 0 ? status.rps / node.rps : 0.0);
  std::printf("resident memory with 20,000 printers: %.1f MB before, %.1f MB peak, %.1f MB after 60 clients\n", before,
              peak, after);
  return 0;
}

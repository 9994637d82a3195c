// The local API while hostile local clients hold it: 85 POST /printers
// whose handlers wait 25 s (an address where nothing answers) and 640
// clients that send one byte of a request and reconnect as soon as the
// server closes them, while the tray polls GET /status every 200 ms.
// Prints how many polls were answered, their latency percentiles, the
// connections the slow clients made and the process's threads.
// Usage: api_load_bench [seconds] [slow-clients] [slow-posts].

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/log.h"
#include "testing/apiload.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// Answers the read routes at once; AddPrinter waits for its context (25 s).
class SlowProvider : public api::DataProvider {
 public:
  base::Result<api::AddPrinterResult> AddPrinter(const base::Context& ctx, const std::string& ip) override {
    ctx.WaitFor(60s);
    return api::AddPrinterResult{.IP = ip, .Message = "nada respondeu"};
  }
  base::Error ApplyUpdate() override { return {}; }
  bool ForgetPrinter(const std::string&) override { return false; }
  api::FleetInfo GetFleet() override { return {}; }
  std::vector<api::LogEntry> GetLogs(int64_t, const std::string&) override { return {}; }
  api::MachineInfo GetMachineInfo() override { return {}; }
  std::vector<api::Printer> GetPrinters() override { return {}; }
  api::ScanStatus GetScanStatus() override { return {}; }
  api::Status GetStatus() override {
    api::Status s;
    s.Version = "2.4.7";
    s.Connected = true;
    return s;
  }
  api::UpdateInfo GetUpdateInfo() override { return {}; }
  base::Error IgnoreDevice(const std::string&) override { return {}; }
  bool IsCollector() override { return true; }
  api::SupportOutcome RequestSupport(const api::SupportRequestBody&) override { return {}; }
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context&, const api::LocalActionRequest&) override {
    return nlohmann::ordered_json::object();
  }
  base::Error SetDeviceNickname(const std::string&, const std::string&) override { return {}; }
  void Shutdown() override {}
  base::Error TriggerScan() override { return {}; }
};

// One GET /status on a connection of its own: true when 200 came back.
bool pollStatus(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ok = raw.starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  return ok;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int slowClients = argc > 2 ? std::atoi(argv[2]) : 640;
  const int slowPosts = argc > 3 ? std::atoi(argv[3]) : 85;
  testing::RaiseFileLimit();
  auto sink = std::make_shared<base::MemorySink>();
  auto server = api::NewServer(std::make_shared<SlowProvider>(), base::Logger("[agent] ", sink), "127.0.0.1:0");
  server->Start();
  const uint16_t port = server->Port(5s).value_or(0);
  if (port == 0) {
    std::fprintf(stderr, "api_load_bench: the server did not listen\n");
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body = R"({"ip":"10.9.9.9"})";
  const std::string post = "POST /printers HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  std::vector<int> posts;
  for (int i = 0; i < slowPosts; ++i) posts.push_back(testing::SendAndHold(port, post));

  std::vector<double> ms;
  int answered = 0;
  uint64_t connects = 0;
  size_t peakThreads = 0;
  {
    testing::Reconnectors flood(port, slowClients);
    std::this_thread::sleep_for(1s);
    const uint64_t before = flood.Connects();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * 5; ++i) {
      std::this_thread::sleep_until(start + i * 200ms);
      const auto t0 = std::chrono::steady_clock::now();
      if (pollStatus(port)) ++answered;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      peakThreads = std::max(peakThreads, threads());
    }
    connects = flood.Connects() - before;
  }
  int busy = 0;
  for (int fd : posts) {
    if (testing::Arrived(fd).starts_with("HTTP/1.1 503")) ++busy;
    ::close(fd);
  }
  server->Stop();

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))]; };
  std::printf("GET /status every 200 ms for %d s beside %d slow POST /printers and %d reconnecting slow clients\n",
              seconds, slowPosts, slowClients);
  std::printf("  answered %d of %zu; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", answered, ms.size(), pct(0.5),
              pct(0.99), ms.back());
  std::printf("  slow clients' connections: %llu (%.0f/s); POSTs answered 503 at once: %d; peak threads %zu\n",
              static_cast<unsigned long long>(connects), connects / static_cast<double>(seconds), busy, peakThreads);
  return answered == static_cast<int>(ms.size()) ? 0 : 1;
}

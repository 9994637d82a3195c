// Tunnel streaming: throughput and peak memory of relaying a printer page
// of 32 MiB (the cap) through the runner, with every frame encoded as the
// server link would encode it; then the memory of 30 submitted uploads
// whose bodies are as large as a server message carries (15 MiB of base64),
// at their peak and once they have ended.
//
//   tunnel_bench [N]     (N requests one after the other, 8 by default)
//
// The printer is an HTTP fixture server in a child process, so that its
// copy of the body does not count: the figure is this process's peak
// resident memory (VmHWM, reset before the run) above what it held before.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "testing/http/httpfixture.h"
#include "tunnel/tunnel.h"

namespace {

using namespace std::chrono_literals;
namespace tunnel = corvane::tunnel;

constexpr const char* kPrinterIP = "127.0.0.205";
constexpr size_t kBody = 32u << 20;

// Encodes each frame as the link does and counts what it would write.
class CountingSender : public tunnel::Sender {
 public:
  corvane::base::Error SendCtx(const corvane::base::Context&, const std::string& event,
                               const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu);
    if (event == tunnel::kResponseEvent && data["status"] == 200) ++stored;
    if (event == tunnel::kChunkEvent && data["last"].get<bool>()) ++ended;
    std::string pkt = "42/pm-agents,[\"" + event + "\"," + corvane::base::DumpJSON(data) + "]";
    wire += pkt.size();
    if (event == tunnel::kChunkEvent) {
      ++chunks;
      const auto& b64 = data["dataB64"].get_ref<const std::string&>();
      payload += b64.size() / 4 * 3 -
                 static_cast<size_t>(std::count(b64.end() - std::min<size_t>(b64.size(), 2), b64.end(), '='));
    }
    return {};
  }
  void Reset() {
    std::lock_guard lock(mu);
    wire = payload = chunks = 0;
    stored = ended = 0;
  }
  std::mutex mu;
  size_t wire = 0, payload = 0, chunks = 0;  // guarded by mu
  int stored = 0, ended = 0;                 // guarded by mu: answers 200, requests ended
};

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 8;
  signal(SIGPIPE, SIG_IGN);

  // The printer, before this process starts any thread.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    corvane::testing::HttpFixture printer(kPrinterIP, 0);
    std::string body(kBody, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
    printer.Handle("/big", [&](const corvane::testing::HttpRequest&) {
      return corvane::testing::HttpReply{200, {{"Content-Type", "application/octet-stream"}}, body};
    });
    printer.Handle("/upload", [](const corvane::testing::HttpRequest& r) {
      return corvane::testing::HttpReply{200, {}, "stored " + std::to_string(r.Body.size())};
    });
    uint16_t port = printer.Port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) {
    std::cerr << "printer did not start\n";
    return 1;
  }

  auto sender = std::make_shared<CountingSender>();
  auto runner = tunnel::New(sender, std::make_shared<corvane::base::MemorySink>());
  tunnel::detail::RunnerAccess::setPorts(*runner, port, 443);
  tunnel::detail::RunnerAccess::allowLoopback(*runner, true);

  // One request first, so that libraries have set themselves up.
  runner->Serve(corvane::base::Context(), "warm", "s", kPrinterIP, "GET", "/big", {}, "");
  long before = statusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  sender->Reset();

  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpuStart = cpu();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    runner->Serve(corvane::base::Context(), "r" + std::to_string(i), "s", kPrinterIP, "GET", "/big", {}, "");
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = statusKiB("VmHWM:");
  double cpuSecs = cpu() - cpuStart;

  // Uploads submitted as the link's reader hands them over, one after the
  // other; the runner's tasks serve them meanwhile.
  const bool streamed = sender->payload == static_cast<size_t>(n) * kBody;
  const size_t streamedBytes = sender->payload, streamedChunks = sender->chunks, streamedWire = sender->wire;
  sender->Reset();
  constexpr int kUploads = 30;
  const std::string upload = corvane::base::DumpJSON(nlohmann::ordered_json{{"reqId", "#"},
                                                                            {"sid", "s"},
                                                                            {"ip", kPrinterIP},
                                                                            {"method", "POST"},
                                                                            {"url", "/upload"},
                                                                            {"bodyB64", std::string(15 << 20, 'A')}});
  long uploadBefore = statusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  auto uploadStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    std::string p = upload;
    p.replace(p.find("\"#\""), 3, "\"u" + std::to_string(i) + "\"");
    runner->Submit(std::move(p));
  }
  for (;;) {
    {
      std::lock_guard lock(sender->mu);
      if (sender->ended == kUploads) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  double uploadSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - uploadStart).count();
  long uploadPeak = statusKiB("VmHWM:");
  long uploadAfter = statusKiB("VmRSS:");

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  sender->payload = streamedBytes;
  sender->chunks = streamedChunks;
  sender->wire = streamedWire;
  double mib = static_cast<double>(sender->payload) / (1 << 20);
  std::printf("tunnel: %d requests of %zu MiB, %zu chunks, %.1f MiB of body in %.2f s\n", n, kBody >> 20,
              sender->chunks, mib, secs);
  std::printf("tunnel: throughput %.1f MiB/s of body (%.1f MiB/s on the wire)\n", mib / secs,
              static_cast<double>(sender->wire) / (1 << 20) / secs);
  std::printf("tunnel: this process used %.2f CPU s: %.1f MiB of body per CPU second\n", cpuSecs, mib / cpuSecs);
  std::printf("tunnel: resident before %.1f MiB, peak %.1f MiB, peak above before %.2f MiB\n", before / 1024.0,
              peak / 1024.0, (peak - before) / 1024.0);
  std::printf("tunnel: %d uploads of 15 MiB base64 submitted at once: %d stored, %d busy in %.2f s\n", kUploads,
              sender->stored, kUploads - sender->stored, uploadSecs);
  std::printf("tunnel: resident before %.1f MiB, peak %.1f MiB, after they ended %.1f MiB\n", uploadBefore / 1024.0,
              uploadPeak / 1024.0, uploadAfter / 1024.0);
  return streamed ? 0 : 1;
}

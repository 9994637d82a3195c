// CorvaneTray.exe against a scripted agent on 127.0.0.1:19847 with 200
// printers, under a private Xvfb: resident memory with the main window open
// (no tray host, so the window shows at start) and CPU use while idle with
// the window hidden (trayer as the tray host). Run it inside a network
// namespace of its own (the agent's port is fixed):
//   /work/tools/nsrun NAME -- build/rel/bench/tray_bench
// Goals: resident memory ≤ 40 MB, idle CPU ≤ 0.1 %.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "api/api.h"
#include "base/log.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "testing/xvfb.h"

using namespace std::chrono_literals;
using namespace corvane;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// utime + stime in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

pid_t startTray(const std::string& dir) {
  return testing::SpawnProgram({CORVANE_TRAY_EXE, "-log", dir + "/tray.log", "-server", "http://127.0.0.1:1"});
}

void endTray(pid_t& pid) { testing::EndProgram(pid); }

}  // namespace

int main() {
  testing::Xvfb x;
  if (!x.Start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testing::TempDir dir("tray-bench");
  ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);

  auto provider = std::make_shared<testing::ScriptedProvider>();
  provider->status.Version = "2.4.7";
  provider->status.Connected = true;
  provider->status.CustomerName = "ACME";
  provider->status.DisplayName = "PC-1";
  provider->machine = {"pc-1", "127.0.0.1", "Debian 12"};
  for (int i = 0; i < 200; ++i) {
    api::Printer p;
    p.IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    p.Model = "Modelo de teste " + std::to_string(i);
    p.Serial = "SN" + std::to_string(100000 + i);
    p.Status = i % 7 ? "online" : "offline";
    p.TotalPages = 1000 * i;
    provider->printers.push_back(p);
  }
  auto server = api::NewServer(provider, base::Logger("[agent] ", std::make_shared<base::MemorySink>()));
  server->Start();
  if (!server->Port(5s)) {
    std::fprintf(stderr, "the local API did not bind 127.0.0.1:19847 (run inside a namespace of its own)\n");
    return 1;
  }

  // The window open with 200 printers: memory after a few polls.
  pid_t tray = startTray(dir.Path());
  std::this_thread::sleep_for(12s);
  long rssOpen = rssKiB(tray);
  endTray(tray);

  // Hidden behind a tray host: CPU over 30 s of idling.
  pid_t trayer = testing::SpawnProgram(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24"});
  std::this_thread::sleep_for(2s);
  tray = startTray(dir.Path());
  std::this_thread::sleep_for(8s);
  long long t0 = cpuTicks(tray);
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  long long t1 = cpuTicks(tray);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  long rssHidden = rssKiB(tray);
  endTray(tray);
  testing::EndProgram(trayer);
  server->Stop();

  double cpu = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  std::printf("tray resident memory, main window open, 200 printers: %.1f MB (goal <= 40 MB)\n", rssOpen / 1024.0);
  std::printf("tray resident memory, window hidden: %.1f MB\n", rssHidden / 1024.0);
  std::printf("tray idle CPU, window hidden, 30 s: %.3f %% (goal <= 0.1 %%)\n", cpu);
  return 0;
}

// CorvaneTray.exe against a scripted agent on 127.0.0.1:19847 with 200
// printers, under a private Xvfb: resident memory with the main window open
// (no tray host, so the window shows at start) and CPU use while idle with
// the window hidden (trayer as the tray host). Run it inside a network
// namespace of its own (the agent's port is fixed):
//   sudo testing/netns/isolated.sh --pid -- build/rel/bench/tray_bench
// Goals: resident memory ≤ 40 MB, idle CPU ≤ 0.1 %. A bare GL window
// (tray_gl_floor) is measured too: the driver's share of the figure. Last,
// a tray behind trayer that opens a window once (the setup wizard of an
// unconfigured install) is measured before, while and after it shows: what
// a window shown once leaves behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "api/api.h"
#include "base/log.h"
#include "testing/scripted_agent.h"
#include "testing/tempdir.h"
#include "testing/xvfb.h"

// Last: its macros (Status, None, …) would break the headers above.
#include <X11/Xlib.h>
#undef Status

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

// Resident memory by where it lives, from /proc/PID/smaps: the GL driver
// (Mesa's DRI module, LLVM and the GL dispatch libraries), the other shared
// libraries, the program's own image, and anonymous memory (the heap, the
// thread stacks and whatever the driver allocates: smaps cannot tell whose).
struct Breakdown {
  long gl = 0, llvm = 0, libs = 0, self = 0, heap = 0, anon = 0, stacks = 0, other = 0;
  long total() const { return gl + llvm + libs + self + heap + anon + stacks + other; }
};

Breakdown breakdown(pid_t pid) {
  Breakdown b;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, path;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 && line.find(' ') > line.find('-')) {
      // "start-end perms offset dev inode   path"
      std::istringstream in(line);
      std::string range, perms, off, dev, inode;
      in >> range >> perms >> off >> dev >> inode;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      continue;
    }
    if (line.rfind("Rss:", 0) != 0) continue;
    long kib = std::stol(line.substr(4));
    auto has = [&](const char* s) { return path.find(s) != std::string::npos; };
    if (has("libLLVM"))
      b.llvm += kib;
    else if (has("/dri/") || has("libgallium") || has("libglapi") || has("libGLX") || has("libGL.so") ||
             has("libGLdispatch") || has("libdrm") || has("libEGL") || has("libgbm"))
      b.gl += kib;
    else if (has(".so"))
      b.libs += kib;
    else if (path == "[heap]")
      b.heap += kib;
    else if (path.empty())
      b.anon += kib;
    else if (has("[stack"))
      b.stacks += kib;
    else if (has("CorvaneTray") || has("tray_gl_floor"))
      b.self += kib;
    else
      b.other += kib;
  }
  return b;
}

void printBreakdown(const char* what, const Breakdown& b) {
  std::printf(
      "  %s: GL driver %.1f MB (of which libLLVM %.1f MB), other shared libraries %.1f MB, program image %.1f MB, "
      "heap %.1f MB, other anonymous %.1f MB, stack %.1f MB, other %.1f MB\n",
      what, (b.gl + b.llvm) / 1024.0, b.llvm / 1024.0, b.libs / 1024.0, b.self / 1024.0, b.heap / 1024.0,
      b.anon / 1024.0, b.stacks / 1024.0, b.other / 1024.0);
}

// Context switches of all the process's threads (each one a wake-up) and
// the number of threads.
struct Wakeups {
  long long switches = 0;
  int threads = 0;
};

Wakeups wakeups(pid_t pid) {
  Wakeups w;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    ++w.threads;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) w.switches += std::stoll(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) w.switches += std::stoll(line.substr(27));
    }
  }
  return w;
}

// The tray as installed: a copy in `dir` with an enrolled config.json beside
// it, so that the first-run wizard does not open.
pid_t startTray(const std::string& dir) {
  const std::string exe = dir + "/CorvaneTray.exe";
  if (!std::filesystem::exists(exe)) {
    std::filesystem::copy_file(CORVANE_TRAY_EXE, exe);
    std::ofstream(dir + "/config.json") << R"({"serverUrl":"http://127.0.0.1:1","agentToken":"t"})";
  }
  return testing::SpawnProgram({exe, "-log", dir + "/tray.log", "-server", "http://127.0.0.1:1"});
}

void endTray(pid_t& pid) { testing::EndProgram(pid); }

int threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ++n;
  return n;
}

// Presses the close button of the top-level window whose name starts with
// `prefix`, as a window manager does (WM_DELETE_WINDOW); false when there
// is none.
bool closeWindow(const std::string& prefix) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  ::Window root = DefaultRootWindow(d), r = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  bool sent = false;
  if (XQueryTree(d, root, &r, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name) {
        if (std::string(name).rfind(prefix, 0) == 0) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = kids[i];
          ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
          ev.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(d, kids[i], False, NoEventMask, &ev) != 0;
        }
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return sent;
}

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

  // The floor: a bare GL window of the same size, nothing of ours in it.
  pid_t floorPid = testing::SpawnProgram({CORVANE_TRAY_GL_FLOOR});
  std::this_thread::sleep_for(3s);
  long rssFloor = rssKiB(floorPid);
  Breakdown floor = breakdown(floorPid);
  endTray(floorPid);

  // The window open with 200 printers: memory after a few polls.
  pid_t tray = startTray(dir.Path());
  std::this_thread::sleep_for(12s);
  long rssOpen = rssKiB(tray);
  Breakdown open = breakdown(tray);
  // Idle with the window open: the polls go on, nothing changes on screen.
  long long o0 = cpuTicks(tray);
  auto ow0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  long long o1 = cpuTicks(tray);
  double openWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - ow0).count();
  endTray(tray);

  // Hidden behind a tray host: CPU over 30 s of idling.
  pid_t trayer = testing::SpawnProgram(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "24"});
  std::this_thread::sleep_for(2s);
  tray = startTray(dir.Path());
  std::this_thread::sleep_for(8s);
  long long t0 = cpuTicks(tray);
  Wakeups k0 = wakeups(tray);
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  long long t1 = cpuTicks(tray);
  Wakeups k1 = wakeups(tray);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  long rssHidden = rssKiB(tray);
  Breakdown hidden = breakdown(tray);
  endTray(tray);

  // A window shown once: an install without a token opens the wizard at
  // start; closing it leaves the tray behind trayer.
  testing::TempDir fresh("tray-bench-wizard");
  std::filesystem::copy_file(CORVANE_TRAY_EXE, fresh.File("CorvaneTray.exe"));
  std::ofstream(fresh.File("config.json")) << R"({"serverUrl":"http://127.0.0.1:1"})";
  tray = testing::SpawnProgram({fresh.File("CorvaneTray.exe"), "-log", fresh.File("tray.log")});
  std::this_thread::sleep_for(10s);
  long rssShown = rssKiB(tray);
  int threadsShown = threads(tray);
  Breakdown shown = breakdown(tray);
  bool closed = closeWindow("Configura");
  std::this_thread::sleep_for(10s);
  long rssClosed = rssKiB(tray);
  int threadsClosed = threads(tray);
  Breakdown afterClose = breakdown(tray);
  endTray(tray);
  testing::EndProgram(trayer);
  server->Stop();

  double cpu = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  std::printf("tray resident memory, main window open, 200 printers: %.1f MB (goal <= 40 MB)\n", rssOpen / 1024.0);
  printBreakdown("window open", open);
  std::printf("bare GL window (GLFW, OpenGL 2.1 context, 700 x 500, same driver): %.1f MB\n", rssFloor / 1024.0);
  printBreakdown("bare GL window", floor);
  std::printf("tray resident memory, window hidden: %.1f MB\n", rssHidden / 1024.0);
  printBreakdown("window hidden", hidden);
  std::printf("tray idle CPU, window open, 20 s: %.3f %%\n",
              100.0 * static_cast<double>(o1 - o0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / openWall);
  std::printf("tray idle CPU, window hidden, 30 s: %.3f %% (goal <= 0.1 %%)\n", cpu);
  std::printf("  %.1f wake-ups a second over %d threads\n", static_cast<double>(k1.switches - k0.switches) / wall,
              k1.threads);
  std::printf("tray behind trayer, before a window was shown: %.1f MB, %d threads\n", rssHidden / 1024.0, k1.threads);
  std::printf("tray behind trayer, its wizard shown: %.1f MB, %d threads\n", rssShown / 1024.0, threadsShown);
  printBreakdown("wizard shown", shown);
  if (!closed) std::printf("  (the wizard's window was not found: nothing closed)\n");
  std::printf("tray behind trayer, after the wizard was closed: %.1f MB, %d threads\n", rssClosed / 1024.0,
              threadsClosed);
  printBreakdown("after the wizard was closed", afterClose);
  return 0;
}

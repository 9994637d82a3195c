// The tray's task runner (App::Go) over 10,000 finished tasks: resident
// memory, address space and threads before and after, first with tasks that
// end one after the other, then in bursts of 50 at once. For scale, the same
// number of threads left unjoined (what the runner held before it reaped).
// No agent is needed: the tasks do nothing.
//   build/release/bench/tray_tasks_bench
// Goal: resident memory flat within 1 MB across the 10,000 tasks.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/tempdir.h"
#include "trayapp/tray_testing.h"
#include "trayapp/trayapp.h"

using namespace corvane;

namespace {

constexpr int kTasks = 10000;
constexpr int kBurst = 50;

// A field of /proc/self/status in KiB, or the plain count ("Threads").
long selfStatus(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Figures {
  long rss, size, threads;
  static Figures Now() { return {selfStatus("VmRSS"), selfStatus("VmSize"), selfStatus("Threads")}; }
};

void report(const char* what, const Figures& a, const Figures& b, double seconds) {
  std::printf("%-34s VmRSS %7ld -> %7ld KiB (%+ld)  VmSize %9ld -> %9ld KiB (%+ld)  threads %ld -> %ld  %.1f µs/task\n",
              what, a.rss, b.rss, b.rss - a.rss, a.size, b.size, b.size - a.size, a.threads, b.threads,
              seconds * 1e6 / kTasks);
}

// Counts finished tasks and lets the caller wait for a number of them.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;  // guarded by mu
  void One() {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  void WaitFor(int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= want; });
  }
};

// Runs `total` tasks on the app, `burst` at a time, each burst finished
// before the next starts.
void run(trayapp::App& app, int total, int burst) {
  Finished done;
  for (int started = 0; started < total;) {
    for (int i = 0; i < burst && started < total; ++i, ++started) {
      app.Go([&done](const base::Context&) { done.One(); });
    }
    done.WaitFor(started);
  }
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  testing::TempDir dir{"tray-tasks-bench"};
  trayapp::Options o;
  o.APIBaseURL = "http://127.0.0.1:1";
  o.ConfigDir = dir.Path();
  o.Control = std::make_shared<trayapp::testbed::ScriptedControl>();
  auto app = trayapp::App::New("dev", "http://127.0.0.1:1",
                               base::Logger("[tray] ", std::make_shared<base::MemorySink>()), std::move(o));

  // The allocator's arenas and the thread library's stack cache first.
  run(*app, 500, kBurst);

  for (int burst : {1, kBurst}) {
    auto before = Figures::Now();
    auto t = std::chrono::steady_clock::now();
    run(*app, kTasks, burst);
    double s = since(t);
    auto after = Figures::Now();
    report(burst == 1 ? "App::Go, one after the other:" : "App::Go, in bursts of 50:", before, after, s);
  }
  app->StopTasks();

  // For scale: the same threads, finished but never joined.
  auto before = Figures::Now();
  auto t = std::chrono::steady_clock::now();
  std::vector<std::thread> kept;
  kept.reserve(kTasks);
  Finished done;
  for (int i = 0; i < kTasks; ++i) {
    kept.emplace_back([&done] { done.One(); });
    done.WaitFor(i + 1);
  }
  double s = since(t);
  auto after = Figures::Now();
  report("threads left unjoined (reference):", before, after, s);
  for (auto& k : kept) k.join();
  return 0;
}

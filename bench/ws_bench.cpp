// Server-link throughput against the real Socket.IO server (npm socket.io),
// beside the npm socket.io-client doing the same work on the same server.
//
//   ws_bench [N]     (N events of each kind, 10000 by default)
//
// Fire-and-forget: N Send calls, timed until the server has counted all N
// (it answers "bench:reached"). Send drops when its queue of 64 is full; the
// benchmark then sleeps briefly (the writer drains the queue meanwhile) and
// sends that event again, so the figure is the rate the link sustains, and
// the number of such retries is printed beside it.
// Acknowledged one by one: N SendAck calls one after the other.
// Acknowledged, pipelined: N calls with 64 in flight, twice: SendAckAsync
// in 64 lanes, each call's callback making its lane's next call (as node's
// 64 lanes on its one thread do), then SendAck from 64 callers, each
// waiting for its own acknowledgement.
// Memory: the benchmark process's peak resident set before the 64 callers
// start (our client and its threads), and after (with the callers' stacks),
// beside node's for the npm client.
// Three rounds of both clients in turn; the rates compared are the medians.
// Through each pipelined round it also reads the server's load from /proc
// (node reads the same for its client): CPU, sleeps, reads and writes per
// event, which show whether the server or the client sets the pace.

#include <signal.h>

#include <pthread.h>

#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/socketio/sio_server.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;
using corvane::base::Context;
using corvane::testing::SocketIOServer;

// Counts the queue-full drops and keeps every other line away from the output.
class DropCounter : public corvane::base::LogSink {
 public:
  void Write(std::string_view line) override {
    if (line.find("send queue full") != std::string_view::npos) drops.fetch_add(1);
  }
  std::atomic<int> drops{0};
};

nlohmann::ordered_json payload(int i) {
  return {{"seq", i}, {"agentVersion", "2.4.7"}, {"uptime", 12345}, {"printers", 3}};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The server's main thread and process, read from /proc: the thread's time
// on a CPU, its sleeps, and the process's read and write calls.
struct ServerLoad {
  double cpuSeconds = 0;
  long sleeps = 0, reads = 0, writes = 0;
};
ServerLoad serverLoad(pid_t pid) {
  ServerLoad l;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  char line[256];
  if (FILE* f = std::fopen((dir + "schedstat").c_str(), "r")) {
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) l.cpuSeconds = ns / 1e9;
    std::fclose(f);
  }
  if (FILE* f = std::fopen((dir + "status").c_str(), "r")) {
    while (std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "voluntary_ctxt_switches: %ld", &l.sleeps);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((dir + "io").c_str(), "r")) {
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::sscanf(line, "syscr: %ld", &l.reads);
      std::sscanf(line, "syscw: %ld", &l.writes);
    }
    std::fclose(f);
  }
  return l;
}
ServerLoad operator-(const ServerLoad& a, const ServerLoad& b) {
  return {a.cpuSeconds - b.cpuSeconds, a.sleeps - b.sleeps, a.reads - b.reads, a.writes - b.writes};
}

struct Figures {
  double ff = 0, ack = 0, pipelined = 0;  // seconds
  double callers = 0;                     // seconds, the 64 callers' run
  double rssMB = 0;                       // peak resident set before the callers
  double rssCallersMB = 0;                // peak resident set at the end
  double rssSequentialMB = 0;             // its peak before the pipelined runs
  int retries = 0;
  ServerLoad server;  // through the pipelined run (SendAckAsync's for ours)
};

constexpr int kInFlight = 64;
constexpr int kRounds = 3;

// A value of /proc/self/status ("VmHWM", "RssAnon", "RssFile"), in MB.
double statusMB(const std::string& key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  double mb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') {
      mb = std::atof(line + key.size() + 1) / 1024.0;
    }
  }
  std::fclose(f);
  return mb;
}
double peakRSS() { return statusMB("VmHWM"); }

// Runs fn on `count` threads with small stacks (a caller needs little), so
// that the callers weigh little beside the client being measured.
void onThreads(int count, const std::function<void(int)>& fn) {
  struct Arg {
    const std::function<void(int)>* fn;
    int index;
  };
  std::vector<pthread_t> ids(count);
  std::vector<Arg> args(count);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < count; ++i) {
    args[i] = {&fn, i};
    pthread_create(
        &ids[i], &attr,
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          (*a->fn)(a->index);
          return nullptr;
        },
        &args[i]);
  }
  pthread_attr_destroy(&attr);
  for (auto id : ids) pthread_join(id, nullptr);
}

bool armCount(SocketIOServer& srv, int n) {
  auto r = srv.Command({{"cmd", "count"}, {"event", "bench:ff"}, {"notifyAt", n}, {"notifyEvent", "bench:reached"}});
  if (!r) std::fprintf(stderr, "%s\n", r.error().Message().c_str());
  return r.ok();
}

bool runOurs(SocketIOServer& srv, int n, Figures& out) {
  auto sink = std::make_shared<DropCounter>();
  std::promise<void> reached;
  auto client = corvane::ws::NewClient(
      srv.URL(), "/pm-agents",
      [&](const std::string& name, std::string) {
        if (name == "bench:reached") reached.set_value();
      },
      sink);
  std::thread runner([&] { client->Run(); });
  auto stop = [&] {
    client->Stop();
    runner.join();
  };
  for (int i = 0; i < 1000 && !client->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  if (!client->IsConnected() || !armCount(srv, n)) {
    std::fprintf(stderr, "ws_bench: our client did not connect\n");
    stop();
    return false;
  }

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    for (;;) {
      int before = sink->drops.load();
      client->Send("bench:ff", payload(i));
      if (sink->drops.load() == before) break;
      out.retries++;
      // Room comes as the writer drains the queue: wait a little instead of
      // spinning through the scheduler.
      std::this_thread::sleep_for(100us);
    }
  }
  if (reached.get_future().wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "ws_bench: the server did not count all events\n");
    stop();
    return false;
  }
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = client->SendAck(Context::WithTimeout(Context(), 30s), "bench:ack", payload(i));
    if (!r) {
      std::fprintf(stderr, "ws_bench: SendAck: %s\n", r.error().Message().c_str());
      stop();
      return false;
    }
  }
  out.rssSequentialMB = peakRSS();
  const ServerLoad before = serverLoad(srv.Pid());
  auto t2 = std::chrono::steady_clock::now();

  // 64 lanes, as node's: each call's callback makes the lane's next call.
  std::mutex mu;
  std::condition_variable allDone;
  int lanesEnded = 0, asyncFailed = 0;  // guarded by mu
  std::atomic<int> nextCall{0};
  const auto ctx = Context::WithTimeout(Context(), 120s);
  auto endLane = [&] {
    std::lock_guard lk(mu);
    if (++lanesEnded == kInFlight) allDone.notify_one();
  };
  std::function<void()> lane = [&] {
    const int i = nextCall.fetch_add(1);
    if (i >= n) return endLane();
    client->SendAckAsync(ctx, "bench:ack", payload(i), [&](corvane::base::Result<std::string> r) {
      if (r) return lane();
      // A failed lane ends: its next call could fail at once, inside this one.
      {
        std::lock_guard lk(mu);
        if (asyncFailed++ == 0) std::fprintf(stderr, "ws_bench: SendAckAsync: %s\n", r.error().Message().c_str());
      }
      endLane();
    });
  };
  for (int k = 0; k < kInFlight; ++k) lane();
  {
    std::unique_lock lk(mu);
    allDone.wait(lk, [&] { return lanesEnded == kInFlight; });
    if (asyncFailed > 0) {
      lk.unlock();
      stop();
      return false;
    }
  }
  auto t3 = std::chrono::steady_clock::now();
  out.server = serverLoad(srv.Pid()) - before;
  out.rssMB = peakRSS();

  std::atomic<int> next{0}, failed{0};
  onThreads(kInFlight, [&](int) {
    for (int i; (i = next.fetch_add(1)) < n;) {
      auto r = client->SendAck(Context::WithTimeout(Context(), 30s), "bench:ack", payload(i));
      if (!r && failed.fetch_add(1) == 0) std::fprintf(stderr, "ws_bench: SendAck: %s\n", r.error().Message().c_str());
    }
  });
  auto t4 = std::chrono::steady_clock::now();
  stop();
  if (failed.load() > 0) return false;
  out.ff = seconds(t1 - t0);
  out.ack = seconds(t2 - t1);
  out.pipelined = seconds(t3 - t2);
  out.callers = seconds(t4 - t3);
  out.rssCallersMB = peakRSS();
  return true;
}

bool runNpm(SocketIOServer& srv, int n, Figures& out) {
  if (!armCount(srv, n)) return false;
  std::string cmd = "node '" + corvane::testing::SocketIODir() + "/bench_client.js' " + srv.URL() + " " +
                    std::to_string(n) + " " + std::to_string(kInFlight) + " " + std::to_string(srv.Pid());
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  while (size_t got = fread(buf, 1, sizeof buf, p)) text.append(buf, got);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "ws_bench: bench_client.js failed\n");
    return false;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  out.ff = j["ffSeconds"].get<double>();
  out.ack = j["ackSeconds"].get<double>();
  out.pipelined = j["pipelinedSeconds"].get<double>();
  out.rssMB = j["peakRssMB"].get<double>();
  const auto& l = j["server"];
  out.server = {l["cpuSeconds"].get<double>(), l["sleeps"].get<long>(), l["reads"].get<long>(),
                l["writes"].get<long>()};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto srv = SocketIOServer::Start();
  if (!srv) {
    std::fprintf(stderr, "ws_bench: %s\n", srv.error().Message().c_str());
    return 1;
  }
  (void)(*srv)->Command({{"cmd", "set"}, {"record", false}});

  // Rounds of both clients in turn, so that a slow moment of the shared
  // machine or the server weighs on both alike; the medians are compared.
  // Memory is the first round's (a process's peak only grows).
  std::vector<Figures> ours(kRounds), npm(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    if (!runOurs(**srv, n, ours[r]) || !runNpm(**srv, n, npm[r])) return 1;
  }
  auto rate = [&](double s) { return s > 0 ? n / s : 0.0; };
  auto median = [&](const std::vector<Figures>& f, double Figures::*field) {
    std::vector<double> v;
    for (const auto& x : f) v.push_back(rate(x.*field));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  struct Row {
    const char* name;
    double Figures::*ours;
    double Figures::*npm;
  };
  const Row rows[] = {
      {"fire-and-forget events", &Figures::ff, &Figures::ff},
      {"acknowledged (one by one)", &Figures::ack, &Figures::ack},
      {"acknowledged (64 in flight)", &Figures::pipelined, &Figures::pipelined},
      {"  the same, 64 callers", &Figures::callers, &Figures::pipelined},
  };
  std::printf("ws_bench: %d events of each kind against socket.io 4.8.4 on 127.0.0.1, %d rounds\n", n, kRounds);
  for (int r = 0; r < kRounds; ++r) {
    std::printf("round %d:", r + 1);
    for (const auto& row : rows) {
      std::printf(" %.0f/%.0f", rate(ours[r].*row.ours), rate(npm[r].*row.npm));
    }
    std::printf("\n");
  }
  // What the server did per event in the pipelined runs: if it is busy all
  // the time, the client that costs it less per event goes faster.
  auto perEvent = [&](const char* who, const std::vector<Figures>& f) {
    for (const auto& x : f) {
      std::printf("  %s: server %.1f us CPU/event (%.0f%% busy), %.2f reads, %.2f writes, %.3f sleeps per event\n", who,
                  x.server.cpuSeconds * 1e6 / n, 100 * x.server.cpuSeconds / x.pipelined, double(x.server.reads) / n,
                  double(x.server.writes) / n, double(x.server.sleeps) / n);
    }
  };
  std::printf("the server through the pipelined runs:\n");
  perEvent("ours", ours);
  perEvent("npm ", npm);
  std::printf("%-26s %14s %14s %8s\n", "median", "corvane::ws", "socket.io-client", "ratio");
  for (const auto& row : rows) {
    const double a = median(ours, row.ours), b = median(npm, row.npm);
    std::printf("%-26s %12.0f/s %14.0f/s %8.2f\n", row.name, a, b, a / b);
  }
  std::printf("%-26s %12.1fMB %14.1fMB %8.2f\n", "peak resident memory", ours[0].rssMB, npm[0].rssMB,
              npm[0].rssMB > 0 ? ours[0].rssMB / npm[0].rssMB : 0.0);
  std::printf("fire-and-forget resends after a full queue: %d\n", ours[0].retries);
  std::printf("our peak before the pipelined runs: %.1f MB; with the 64 callers: %.1f MB\n", ours[0].rssSequentialMB,
              ours[0].rssCallersMB);
  std::printf("resident now: %.1f MB anonymous, %.1f MB file-backed\n", statusMB("RssAnon"), statusMB("RssFile"));
  return 0;
}

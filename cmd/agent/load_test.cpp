// The built CorvaneService.exe against a hostile stand-in management
// server: events of 10 MB that the agent logs, a flood of tunnel requests
// held by a printer that never answers, tunnel uploads as large as a message
// may carry and slow pages asked for at once, and floods of every kind of
// queued work under a task limit of 200, as an account of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testing/agent_process.h"
#include "testing/http/httpfixture.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kExe = CORVANE_AGENT_EXE;
// The printer of the tunnel tests: an address of this test's namespace.
constexpr const char* kPrinterIP = "10.77.0.1";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // resident memory is the sanitizer's, not ours
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/<pid>/status in kB or as a count; -1 when unreadable.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

bool alive(pid_t pid) {
  int st = 0;
  return waitpid(pid, &st, WNOHANG) == 0;
}

// One GET on 127.0.0.1:19847: the status and the body (status 0 when no
// answer came within 10 s).
std::pair<int, std::string> get(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(19847);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:19847\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
  auto end = raw.find("\r\n\r\n");
  return {status, end == std::string::npos ? "" : raw.substr(end + 4)};
}

// The highest thread count of `pid` (or another field of its status, such
// as "VmRSS") while it runs, sampled every 20 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid, std::string key = "Threads")
      : t_([this, pid, key](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), procStatus(pid, key));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long Peak() const { return peak_; }

 private:
  std::atomic<long> peak_{0};
  std::jthread t_;
};

// The stand-in server, a folder with config.json, and the agent on them.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = corvane::testing::MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    cfg = dir.File("config.json");
    std::ofstream(cfg) << json{{"serverUrl", server->URL()},
                               {"agentToken", "tok-1"},
                               {"instanceId", "inst-1"},
                               {"displayName", "PC"},
                               {"logFile", dir.File("agent.log")}}
                              .dump();
    fs::create_directories(dir.File("services"));
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the agent (through `wrapper` when given) and waits for it to
  // register.
  void StartAgent(const std::vector<std::string>& wrapper = {}, const std::string& exe = kExe) {
    std::vector<std::string> args = wrapper;
    args.push_back(exe);
    args.insert(args.end(), {"-config", cfg});
    const std::string first = args.front();
    args.erase(args.begin());
    pid = corvane::testing::SpawnAgent(first, args, corvane::testing::AgentEnv(dir.Path(), dir.File("services")),
                                       dir.File("agent.out"));
    ASSERT_GT(pid, 0);
    int st = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (auto err = server->WaitEvents("agent:register", 1, 30s)) {
      std::printf("register wait failed after %.1f s\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const bool gone = waitpid(pid, &st, WNOHANG) == pid;
      if (gone) pid = -1;
      FAIL() << err << (gone ? " (the agent ended)" : "") << "\n" << Output();
    }
  }

  void FloodUnderATaskLimit(int tasks, bool startsFail);

  std::string Output() const { return corvane::base::ReadFile(dir.File("agent.out")).value_or(""); }

  std::vector<json> Events(const std::string& event) {
    auto got = server->Command({{"cmd", "events"}, {"event", event}}, 60s);
    EXPECT_TRUE(got) << got.error();
    return got ? (*got)["events"].get<std::vector<json>>() : std::vector<json>{};
  }

  corvane::testing::TempDir dir{"cvt-agentload"};
  std::string cfg;
  std::unique_ptr<corvane::testing::MgmtServer> server;
  pid_t pid = -1;
};

// 100 events of 10 MB that the agent logs whole ("scan ack: %s"): its
// memory, GET /logs and agent.log stay small, and every log upload is one
// the server accepts (under 1 MB), so the session never ends for it.
TEST_F(Hostile, HugeLoggedEventsKeepMemoryTheLogsAndTheUploadsSmall) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const long idleKB = procStatus(pid, "VmRSS");
  ThreadPeak peak(pid, "VmRSS");
  // A sanitized agent reads a gigabyte in minutes: it gets a fifth.
  const int events = kSanitized ? 20 : 100;
  ASSERT_TRUE(
      server->Command({{"cmd", "flood"}, {"event", "agent:scan:ack"}, {"count", events}, {"pad", 10'000'000}}, 120s));
  // The agent has read them all once it logged the last one.
  for (int i = 0; i < 600; ++i) {
    auto out = corvane::base::ReadFile(dir.File("agent.log")).value_or("");
    size_t n = 0;
    for (size_t at = 0; (at = out.find("scan ack: ", at)) != std::string::npos; ++at) ++n;
    if (n >= static_cast<size_t>(events)) break;
    std::this_thread::sleep_for(100ms);
  }
  const long rssKB = procStatus(pid, "VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto [status, body] = get("/logs?lines=500");
  const auto logsTook = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 200);
  EXPECT_LT(body.size(), 500u * 9000) << "500 lines of at most about 8 KiB";
  EXPECT_LT(logsTook, kSanitized ? 5s : 1s);
  const long peakKB = peak.Peak();
  std::printf(
      "%d logged events of 10 MB: resident %ld kB idle, %ld kB at the peak, %ld kB after; GET /logs %zu bytes in "
      "%.1f ms\n",
      events, idleKB, peakKB, rssKB, body.size(), std::chrono::duration<double, std::milli>(logsTook).count());
  if (!kSanitized) {
    EXPECT_LT(peakKB, 64 * 1024);
    EXPECT_LT(rssKB, idleKB + 16 * 1024) << "back near idle";
  }
  EXPECT_LT(fs::file_size(dir.File("agent.log")), 2u << 20) << "a hundred lines of 8 KiB, not a gigabyte";

  // The first upload, 30 s after the start, carries them.
  ASSERT_FALSE(server->WaitEvents("agent:log", 1, 60s));
  std::this_thread::sleep_for(2s);
  const auto uploads = Events("agent:log");
  size_t lines = 0, biggest = 0;
  for (const auto& e : uploads) {
    biggest = std::max(biggest, e["bytes"].get<size_t>());
    lines += e["data"]["lines"].size();
  }
  std::printf("%zu agent:log upload(s), %zu lines, the largest %zu bytes\n", uploads.size(), lines, biggest);
  EXPECT_GE(uploads.size(), 1u);
  EXPECT_LT(biggest, 1'000'000u);
  auto state = server->Command({{"cmd", "state"}});
  ASSERT_TRUE(state);
  // (A sanitized agent may read the gigabyte too slowly to answer the
  // server's pings in time; that ends a session too.)
  if (!kSanitized) {
    EXPECT_EQ((*state)["connects"], 1) << "no session ended for a message too big";
  }
  EXPECT_THAT(Output(), ::testing::Not(::testing::HasSubstr("too big")));
  EXPECT_TRUE(alive(pid));
}

// 25,000 tunnel requests (5,000 sanitized) for a printer that takes the
// connection and never answers: the printer's part of the fetches (4) and of
// the waiting places (96) are held, the rest are answered 503 "agent busy"
// at once, and the agent's threads stay few.
TEST_F(Hostile, ATunnelFloodIsAnsweredBusyWithFewThreads) {
  ASSERT_EQ(std::system((std::string("ip addr replace ") + kPrinterIP + "/32 dev lo").c_str()), 0);
  corvane::testing::HttpFixture printer(kPrinterIP, 80);
  printer.Handle("*", [](const corvane::testing::HttpRequest&) {
    corvane::testing::HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const long threadsBefore = procStatus(pid, "Threads");
  // A sanitized agent reads 25,000 events in a minute: it gets a fifth.
  const int kFlood = kSanitized ? 5000 : 25000;
  ThreadPeak threads(pid);
  const auto floodStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Command({{"cmd", "flood"},
                               {"event", "agent:tunnel:request"},
                               {"count", kFlood},
                               {"index", "reqId"},
                               {"prefix", "t"},
                               {"data", {{"sid", "s"}, {"ip", kPrinterIP}, {"method", "GET"}, {"url", "/"}}}},
                              120s));
  constexpr int kHeld = 4 + 96;
  if (auto err = server->WaitEvents("agent:tunnel:response", kFlood - kHeld, 60s)) {
    auto out = Output();
    ADD_FAILURE() << err << "\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  }
  std::this_thread::sleep_for(2s);  // the last busy answers, should a fetch's 502 have come first
  const long peak = threads.Peak();
  const auto responses = Events("agent:tunnel:response");
  int busy = 0;
  std::set<std::string> answered;
  for (const auto& e : responses) {
    EXPECT_TRUE(answered.insert(e["data"]["reqId"].get<std::string>()).second) << "one answer per request";
    if (e["data"]["status"] == 503 && e["data"]["error"] == "agent busy") {
      ++busy;
    } else {
      EXPECT_EQ(e["data"]["status"], 502) << "a fetch the printer never answered";
    }
  }
  // Four fetches end every 30 s (the printer's time-out): a slow reader of
  // the flood takes in four more for each round that ended meanwhile.
  const int rounds = static_cast<int>((std::chrono::steady_clock::now() - floodStart) / 30s);
  std::printf("%d tunnel requests: %d answered 503 at once; threads %ld before, %ld at the peak\n", kFlood, busy,
              threadsBefore, peak);
  EXPECT_LE(busy, kFlood - kHeld);
  EXPECT_GE(busy, kFlood - kHeld - 4 * rounds) << "all but four fetching and 96 waiting";
  EXPECT_LT(peak, threadsBefore + 40);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(get("/status").first, 200);
}

// The highest resident memory of `pid` while it lives, sampled every 20 ms.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid)
      : t_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), procStatus(pid, "VmRSS"));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long Peak() const { return peak_; }

 private:
  std::atomic<long> peak_{0};
  std::jthread t_;
};

// 30 tunnel requests (2 sanitized) whose bodies are as large as a message may
// carry (15 MiB of base64): each body is held once, decoded, within the
// tunnel's byte bound (the rest are answered busy), and the memory goes back
// once they have ended. Then 30 requests at once of a printer that takes
// 1.5 s for each: they wait for a slot and all are answered 200.
TEST_F(Hostile, LargeTunnelBodiesAreBoundedAndSlowPagesAllServed) {
  ASSERT_EQ(std::system((std::string("ip addr replace ") + kPrinterIP + "/32 dev lo").c_str()), 0);
  corvane::testing::HttpFixture printer(kPrinterIP, 80);
  std::atomic<size_t> bodies{0};
  printer.Handle("/upload", [&](const corvane::testing::HttpRequest& r) {
    if (r.Body.size() == 15u * 1024 * 1024 / 4 * 3) ++bodies;
    return corvane::testing::HttpReply{200, {}, "stored"};
  });
  printer.Handle("/page", [](const corvane::testing::HttpRequest&) {
    corvane::testing::HttpReply r{200, {}, "page"};
    r.Delay = 1500ms;
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // A sanitized agent decodes a message of 15 MiB for seconds on the link's
  // reader, which must still answer the server's pings: it gets two.
  const int kUploads = kSanitized ? 2 : 30;
  const long idleKB = procStatus(pid, "VmRSS");
  long peakKB = 0;
  {
    RssPeak rss(pid);
    ASSERT_TRUE(server->Command({{"cmd", "flood"},
                                 {"event", "agent:tunnel:request"},
                                 {"count", kUploads},
                                 {"index", "reqId"},
                                 {"prefix", "big"},
                                 {"data",
                                  {{"sid", "s"},
                                   {"ip", kPrinterIP},
                                   {"method", "POST"},
                                   {"url", "/upload"},
                                   {"bodyB64", std::string(15 * 1024 * 1024, 'A')}}}},
                                120s));
    ASSERT_FALSE(server->WaitEvents("agent:tunnel:response", kUploads, 300s)) << Output();
    peakKB = rss.Peak();
  }
  int stored = 0, busy = 0;
  for (const auto& e : Events("agent:tunnel:response")) {
    if (e["data"]["status"] == 200) ++stored;
    if (e["data"]["status"] == 503 && e["data"]["error"] == "agent busy") ++busy;
  }
  EXPECT_EQ(stored + busy, kUploads);
  EXPECT_GE(stored, std::min(kUploads, 5)) << "what fits in one printer's part of the bytes at least";
  EXPECT_EQ(bodies.load(), static_cast<size_t>(stored)) << "each stored body arrived whole";
  // The last chunks of the stored ones follow their responses.
  std::this_thread::sleep_for(2s);
  const long afterKB = procStatus(pid, "VmRSS");
  std::printf("%d tunnel requests of 15 MiB: %d stored, %d busy; resident %ld kB idle, %ld kB peak, %ld kB after\n",
              kUploads, stored, busy, idleKB, peakKB, afterKB);
  if (!kSanitized) {
    EXPECT_LT(peakKB, 300 * 1000);
    EXPECT_LT(afterKB, 80 * 1000);
  }

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Command({{"cmd", "flood"},
                               {"event", "agent:tunnel:request"},
                               {"count", 30},
                               {"index", "reqId"},
                               {"prefix", "page"},
                               {"data", {{"sid", "s"}, {"ip", kPrinterIP}, {"method", "GET"}, {"url", "/page"}}}},
                              60s));
  ASSERT_FALSE(server->WaitEvents("agent:tunnel:response", kUploads + 30, 85s)) << Output();
  int pages = 0;
  for (const auto& e : Events("agent:tunnel:response")) {
    if (e["data"]["reqId"].get<std::string>().starts_with("page")) {
      EXPECT_EQ(e["data"]["status"], 200) << e.dump();
      ++pages;
    }
  }
  EXPECT_EQ(pages, 30);
  std::printf("30 requests at once of a printer that takes 1.5 s: all answered in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_TRUE(alive(pid));
}

// A fleet answer of 1 GB: refused with the fleet's error after 16 MiB,
// while the agent's memory stays small and the cached fleet stays as it was.
TEST_F(Hostile, AGigabyteFleetIsRefusedAndTheCachedOneKept) {
  const std::string cached =
      R"({"fleet": {"version": "7", "devices": [{"deviceId": "d1", "ip": "10.0.0.5", "serial": null, "macs": null,)"
      R"( "nickname": null, "model": null, "driverLinks": null, "assetTag": null, "location": null,)"
      R"( "updatedAt": ""}]}, "etag": "\"7\""})";
  std::ofstream(dir.File("fleet.json")) << cached;
  ASSERT_TRUE(
      server->Command({{"cmd", "serve"}, {"path", "/print-fleet/agent/fleet"}, {"streamBytes", 1'000'000'000}}));
  ASSERT_FALSE(
      server->Reply("agent:register", json::array({{{"emit", "agent:registered"}, {"data", json::object()}}})));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::string out;
  long rssKB = 0;
  for (int i = 0; i < 300 && out.find("fleet refresh (after register) failed") == std::string::npos; ++i) {
    rssKB = std::max(rssKB, procStatus(pid, "VmRSS"));
    std::this_thread::sleep_for(100ms);
    out = Output();
  }
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "fleet refresh (after register) failed: fleet decode: answer larger than 16777216 bytes"));
  std::printf("a fleet answer of 1 GB: peak resident %ld kB while it was read\n", rssKB);
  if (!kSanitized) {
    EXPECT_LT(rssKB, 64 * 1024);
  }
  EXPECT_EQ(corvane::base::ReadFile(dir.File("fleet.json")).value_or(""), cached);
  auto [status, body] = get("/fleet");
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, ::testing::HasSubstr(R"("version":"7")"));
  EXPECT_TRUE(alive(pid));
}

// 5,000 update announcements at once and 8,000 heartbeat answers naming a
// new fleet version, with a fleet route that never answers: one waiting
// announcement, applied once, and one fleet fetch at a time, so threads and
// descriptors stay few and /status answers every poll.
TEST_F(Hostile, FloodsOfAnnouncementsAndFleetVersionsStartNoTaskEach) {
  ASSERT_TRUE(server->Command({{"cmd", "serve"}, {"path", "/print-fleet/agent/fleet"}, {"stall", true}}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const long threadsBefore = procStatus(pid, "Threads");
  ThreadPeak threads(pid);
  std::atomic<long> fdPeak{0};
  std::atomic<int> polls{0}, answered{0};
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      long fds = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++fds;
      }
      fdPeak = std::max(fdPeak.load(), fds);
      ++polls;
      if (get("/status").first == 200) ++answered;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto floodStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->Command({{"cmd", "flood"},
                               {"event", "agent:update"},
                               {"count", 5000},
                               {"data", {{"version", "9.9.9"}, {"url", "http://127.0.0.1:9/x.exe"}, {"sha256", "00"}}}},
                              120s));
  ASSERT_TRUE(server->Command(
      {{"cmd", "flood"}, {"event", "agent:heartbeat:ack"}, {"count", 8000}, {"data", {{"fleetVersion", "99"}}}}, 120s));
  // The reader takes events in order: once it logged this one, it took all.
  ASSERT_FALSE(server->Emit("agent:scan:ack", "the end"));
  auto waitLine = [&](const std::string& line) {
    for (int i = 0; i < 1200 && Output().find(line) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    return Output().find(line) != std::string::npos;
  };
  ASSERT_TRUE(waitLine("scan ack: \"the end\""));
  // Announcements that keep coming after one was taken wait for the next
  // apply, 4 s on: one more for each 4 s the reader took over the flood.
  const auto reading = std::chrono::steady_clock::now() - floodStart;
  const size_t maxApplies = 2 + static_cast<size_t>(reading / 4s);
  // The announcement waits 4 s, finds no installer and tries the legacy way.
  ASSERT_TRUE(waitLine("agent:update: FALHOU: "));
  std::this_thread::sleep_for(5s);  // a second apply would come 4 s after the first
  watch.request_stop();
  watch.join();
  const std::string out = Output();
  size_t applies = 0;
  for (size_t at = 0; (at = out.find("agent:update: v1 a aplicar", at)) != std::string::npos; ++at) ++applies;
  std::printf(
      "5,000 announcements and 8,000 fleet versions: threads %ld before, %ld at the peak; %ld descriptors at "
      "the peak; /status %d of %d; %zu apply(ies)\n",
      threadsBefore, threads.Peak(), fdPeak.load(), answered.load(), polls.load(), applies);
  EXPECT_GE(applies, 1u);
  EXPECT_LE(applies, maxApplies) << "the flood was read in "
                                 << std::chrono::duration_cast<std::chrono::seconds>(reading).count() << " s";
  EXPECT_LT(threads.Peak(), threadsBefore + 20);
  EXPECT_LT(fdPeak.load(), 200);
  EXPECT_EQ(answered.load(), polls.load());
  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(alive(pid));
}

// 60 fleet answers of 17 MiB, one after the other, each refused at the
// 16 MiB cap: the agent's memory goes back near its idle figure after
// them, and the cached list stays.
TEST_F(Hostile, RefusedFleetAnswersLeaveTheMemoryNearIdle) {
  const std::string cached = R"({"fleet": {"version": "7", "devices": []}, "etag": "\"7\""})";
  std::ofstream(dir.File("fleet.json")) << cached;
  ASSERT_TRUE(server->Command({{"cmd", "serve"}, {"path", "/print-fleet/agent/fleet"}, {"streamBytes", 17 << 20}}));
  ASSERT_FALSE(
      server->Reply("agent:register", json::array({{{"emit", "agent:registered"}, {"data", json::object()}}})));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  auto refused = [&] {
    const std::string out = Output();
    int n = 0;
    for (size_t at = 0; (at = out.find("fleet decode: answer larger than 16777216 bytes", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  // The refresh after the register first, then the agent at rest.
  for (int i = 0; i < 600 && refused() < 1; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(refused(), 1) << Output();
  std::this_thread::sleep_for(2s);
  const long idleKB = procStatus(pid, "VmRSS");
  long peakKB = 0;
  constexpr int kAnswers = 60;
  for (int i = 2; i <= kAnswers + 1; ++i) {
    ASSERT_TRUE(
        server->Command({{"cmd", "emit"}, {"event", "agent:heartbeat:ack"}, {"data", {{"fleetVersion", "8"}}}}));
    for (int t = 0; t < 600 && refused() < i; ++t) {
      peakKB = std::max(peakKB, procStatus(pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(refused(), i) << Output().substr(0, 4000);
  }
  std::this_thread::sleep_for(1s);
  const long afterKB = procStatus(pid, "VmRSS");
  std::printf("%d fleet answers refused at 16 MiB: resident %ld kB idle, %ld kB at the peak, %ld kB after\n", kAnswers,
              idleKB, peakKB, afterKB);
  if (!kSanitized) {
    EXPECT_LT(afterKB, idleKB + 16 * 1024) << "back near idle";
  }
  EXPECT_EQ(corvane::base::ReadFile(dir.File("fleet.json")).value_or(""), cached);
  EXPECT_TRUE(alive(pid));
}

// As an account of its own with at most `tasks` tasks (as a unit's
// TasksMax sets it), floods of tunnel requests, single-printer reads and
// device actions leave the agent running and answering.
void Hostile::FloodUnderATaskLimit(int tasks, bool startsFail) {
  ASSERT_EQ(std::system((std::string("ip addr replace ") + kPrinterIP + "/32 dev lo").c_str()), 0);
  corvane::testing::HttpFixture printer(kPrinterIP, 80);
  printer.Handle("*", [](const corvane::testing::HttpRequest&) {
    corvane::testing::HttpReply r{200, {}, "never"};
    r.StallAfter = 0;
    return r;
  });
  constexpr uid_t kUID = 61742;  // no other process runs as it
  const std::string uid = std::to_string(kUID);
  const json floods[] = {
      {{"cmd", "flood"},
       {"event", "agent:tunnel:request"},
       {"count", 5000},
       {"index", "reqId"},
       {"prefix", "t"},
       {"data", {{"sid", "s"}, {"ip", kPrinterIP}, {"method", "GET"}, {"url", "/"}}}},
      {{"cmd", "flood"}, {"event", "agent:collect:ip"}, {"count", 5000}, {"data", {{"ip", kPrinterIP}}}},
      {{"cmd", "flood"},
       {"event", "agent:command"},
       {"count", 5000},
       {"data",
        {{"action", "device_action"},
         {"data",
          {{"actionId", "a"},
           {"ip", kPrinterIP},
           {"timeoutMs", 20000},
           {"action", {{"key", "k"}, {"name", "n"}, {"transport", "http"}, {"request", nullptr}}}}}}}},
  };
  {
    // The account runs its own copy: it may not enter the checkout's folders.
    const std::string exe = corvane::testing::CopyProgram(kExe, dir.Path());
    ASSERT_FALSE(exe.empty()) << kExe;
    ASSERT_EQ(chown(dir.Path().c_str(), kUID, kUID), 0);
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
      ASSERT_EQ(lchown(e.path().c_str(), kUID, kUID), 0);
    }
    ASSERT_NO_FATAL_FAILURE(
        StartAgent({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", "/bin/bash", "-c",
                    "ulimit -u " + std::to_string(tasks) + " && exec \"$0\" \"$@\""},
                   exe));
    ThreadPeak threads(pid);
    for (const auto& f : floods) {
      ASSERT_TRUE(server->Command(f, 60s)) << f.dump();
    }
    std::this_thread::sleep_for(5s);
    const long peak = threads.Peak();
    std::printf("under ulimit -u %d: peak threads %ld\n", tasks, peak);
    EXPECT_TRUE(alive(pid)) << Output();
    EXPECT_EQ(get("/status").first, 200);
    EXPECT_LE(peak, tasks);
    const std::string out = Output();
    EXPECT_EQ(out.find("task not started: ") != std::string::npos, startsFail) << out.substr(0, 3000);
  }
}

TEST_F(Hostile, FloodsUnderATaskLimitLeaveTheAgentRunning) { FloodUnderATaskLimit(200, false); }

// Below what the agent's bounds keep it under: thread starts fail, are
// logged, and the agent goes on.
TEST_F(Hostile, ThreadsThatCannotStartAreLoggedAndTheAgentGoesOn) { FloodUnderATaskLimit(14, true); }

}  // namespace

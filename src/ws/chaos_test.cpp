// The server drops the link 100 times while the client sends acknowledged and
// fire-and-forget events: no call hangs, no queued frame is lost or sent twice,
// and nothing is left behind.

#include <dirent.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ws/ws_test_util.h"

namespace corvane::ws {
namespace {

using testing::SocketIOServer;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
size_t openFds() { return entries("/proc/self/fd") - 1; }  // less the one opendir holds
size_t threads() { return entries("/proc/self/task"); }

// "name name …" of the process's threads, for the failure message.
std::string threadNames() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      if (FILE* f = fopen(fmt::format("/proc/self/task/{}/comm", e->d_name).c_str(), "r")) {
        char buf[64] = {};
        if (fgets(buf, sizeof buf, f)) comm = buf;
        fclose(f);
      }
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += comm + " ";
    }
    closedir(d);
  }
  return out;
}

// Sequence numbers of "chaos:ff" frames the server has received, read
// incrementally.
class FireAndForgetSeen {
 public:
  void Update(SocketIOServer& s) {
    auto frames = s.Frames(cursor_);
    cursor_ += frames.size();
    static const std::string prefix = R"(42/pm-agents,["chaos:ff",{"seq":)";
    for (const auto& f : frames) {
      if (f.rfind(prefix, 0) != 0) continue;
      int seq = std::atoi(f.c_str() + prefix.size());
      count_[seq]++;
      order_.push_back(seq);
    }
  }
  int Count(int seq) const {
    auto it = count_.find(seq);
    return it == count_.end() ? 0 : it->second;
  }
  const std::map<int, int>& Counts() const { return count_; }
  const std::vector<int>& Order() const { return order_; }

 private:
  size_t cursor_ = 0;
  std::map<int, int> count_;
  std::vector<int> order_;
};

TEST(Chaos, HundredDropsWhileSendingAckedEvents) {
  // Process-wide helpers that start on first use belong to the baseline.
  base::Context::WithTimeout(base::Context(), 1h).Cancel();
  SocketIOServer::Options so;
  so.pingIntervalMs = 100;
  so.pingTimeoutMs = 5000;
  auto srv = StartServer(so);
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "chaos:ack"}, {"mode", "late"}, {"jitterMs", 4}});
  const size_t fdsBefore = openFds();
  const size_t threadsBefore = threads();

  std::mt19937 rng(12345);
  FireAndForgetSeen seen;
  std::vector<int> queuedWhileDown;
  int nextSeq = 1;
  struct SenderStats {
    int calls = 0, acked = 0, mismatched = 0;
    std::map<std::string, int> errors;
  };
  std::vector<SenderStats> stats(4);
  {
    auto sink = std::make_shared<CaptureSink>();
    Options opts;
    opts.clock = std::make_shared<ScaledClock>(1000);  // back-off of 5 ms to 120 ms
    RunningClient rc(srv->URL(), nullptr, sink, opts);
    rc.Start();

    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int n = 0; !done.load(); ++n) {
          int64_t id = static_cast<int64_t>(t) * 1000000 + n;
          auto r = rc.client->SendAck(base::Context::WithTimeout(base::Context(), 10s), "chaos:ack", {{"id", id}});
          auto& s = stats[static_cast<size_t>(t)];
          s.calls++;
          if (r) {
            s.acked++;
            if (*r != fmt::format(R"({{"id":{}}})", id)) s.mismatched++;
          } else {
            s.errors[r.error().Message()]++;
            if (r.error() == ErrNotConnected) std::this_thread::sleep_for(1ms);
          }
        }
      });
    }

    const char* drops[] = {"drop", "disconnect", "down"};
    uint64_t lastSession = 0;
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      // A new session each round, not the one the last drop is still ending.
      ASSERT_TRUE(WaitUntil(
          [&] { return rc.client->IsConnected() && detail::ClientAccess::session(*rc.client) > lastSession; }, 20s));
      lastSession = detail::ClientAccess::session(*rc.client);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
      for (int i = 0; i < 3; ++i) rc.client->Send("chaos:ff", {{"seq", nextSeq++}});  // may be lost with the session
      const std::string how = drops[round % 3];
      Cmd(*srv, {{"cmd", how}});
      if (how != "down") continue;
      ASSERT_TRUE(WaitUntil([&] { return !rc.client->IsConnected(); }, 20s));
      for (int i = 0; i < 10; ++i) {
        queuedWhileDown.push_back(nextSeq);
        rc.client->Send("chaos:ff", {{"seq", nextSeq++}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      Cmd(*srv, {{"cmd", "up"}});
      // Everything queued while down arrives before the next drop.
      ASSERT_TRUE(WaitUntil(
          [&] {
            seen.Update(*srv);
            return seen.Count(queuedWhileDown.back()) > 0;
          },
          20s));
    }
    done = true;
    for (auto& t : senders) t.join();
    EXPECT_TRUE(rc.StopAndJoin());
    EXPECT_FALSE(sink->HasPrefix("send queue full"));
  }

  seen.Update(*srv);
  for (const auto& [seq, n] : seen.Counts()) EXPECT_EQ(n, 1) << "seq " << seq << " written " << n << " times";
  std::vector<int> downOrder;
  std::set<int> down(queuedWhileDown.begin(), queuedWhileDown.end());
  for (int seq : seen.Order()) {
    if (down.count(seq)) downOrder.push_back(seq);
  }
  EXPECT_EQ(downOrder, queuedWhileDown) << "frames queued while down lost or out of order";

  int calls = 0, acked = 0;
  std::map<std::string, int> errors;
  for (const auto& s : stats) {
    calls += s.calls;
    acked += s.acked;
    for (const auto& [msg, n] : s.errors) errors[msg] += n;
    EXPECT_EQ(s.mismatched, 0);
    for (const auto& [msg, n] : s.errors) {
      EXPECT_TRUE(msg == ErrNotConnected.Message() || msg == ErrSessionEndedBeforeAck.Message() ||
                  msg == ErrSessionEndedBeforeWrite.Message() || msg == ErrClientStopped.Message() ||
                  msg == "use of closed network connection" || msg.find("Broken pipe") != std::string::npos ||
                  msg.find("reset by peer") != std::string::npos)
          << n << " x " << msg;
    }
  }
  EXPECT_GT(acked, 100);
  std::cerr << "chaos: " << calls << " SendAck calls, " << acked << " acknowledged, "
            << Cmd(*srv, {{"cmd", "state"}})["conns"].get<int>() << " connections\n";
  for (const auto& [msg, n] : errors) std::cerr << "  " << n << " x " << msg << "\n";
  EXPECT_GE(Cmd(*srv, {{"cmd", "state"}})["conns"].get<int>(), 100);

  EXPECT_TRUE(WaitUntil([&] { return openFds() == fdsBefore && threads() == threadsBefore; }, 10s))
      << "fds " << fdsBefore << " -> " << openFds() << ", threads " << threadsBefore << " -> " << threads() << " ("
      << threadNames() << ")";
}

}  // namespace
}  // namespace corvane::ws

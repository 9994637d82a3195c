// The client against a real Socket.IO v4 server (npm socket.io, run by node).

#include <gtest/gtest.h>

#include <future>

#include "base/text.h"

#include "ws/ws_test_util.h"

namespace corvane::ws {
namespace {

using detail::ClientAccess;
using testing::SocketIOServer;

base::Context timeout(base::Duration d) { return base::Context::WithTimeout(base::Context(), d); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

SocketIOServer::Options pinging(int intervalMs) {
  SocketIOServer::Options o;
  o.pingIntervalMs = intervalMs;
  o.pingTimeoutMs = 5000;
  return o;
}

Options withClock(std::shared_ptr<Clock> clock) {
  Options o;
  o.clock = std::move(clock);
  return o;
}
// Written is not yet received: waits until the server has read the frame.
bool serverGot(SocketIOServer& s, const std::string& frame) {
  return WaitUntil([&] { return contains(s.Frames(), frame); });
}

int totalConns(SocketIOServer& s) { return Cmd(s, {{"cmd", "state"}})["conns"].get<int>(); }

std::vector<int> closeCodes(SocketIOServer& s) {
  std::vector<int> codes;
  auto state = Cmd(s, {{"cmd", "state"}});
  for (const auto& c : state["closes"]) codes.push_back(c["code"].get<int>());
  return codes;
}

// Log lines from the last one equal to `from` on.
std::vector<std::string> linesAfter(const CaptureSink& sink, const std::string& from) {
  auto lines = sink.Lines();
  auto it = std::find(lines.rbegin(), lines.rend(), from);
  if (it == lines.rend()) return {};
  return std::vector<std::string>(it.base() - 1, lines.end());
}

TEST(Session, HandshakeEventsAcksAndPingsOnTheWire) {
  auto srv = StartServer(pinging(1500));
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
  std::atomic<int> hooks{0};
  RunningClient rc(
      srv->URL(),
      [&](const std::string& name, std::string data) {
        std::lock_guard lk(mu);
        events.emplace_back(name, std::move(data));
      },
      sink, {}, [&] { hooks++; });
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:command"}, {"data", {{"id", "c1"}, {"type", "scan"}}}});
  Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:ping"}});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return events.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events[0], std::make_pair(std::string("agent:command"), std::string(R"({"id":"c1","type":"scan"})")));
    EXPECT_EQ(events[1], std::make_pair(std::string("agent:ping"), std::string()));
  }

  rc.client->Send("agent:heartbeat", nlohmann::ordered_json{{"version", "2.4.7"}, {"uptime", 5}});
  for (int i = 1; i <= 7; ++i) {
    auto ack = rc.client->SendAck(timeout(10s), "agent:echo", {{"n", i}, {"txt", "Configurações"}});
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
    EXPECT_EQ(*ack, fmt::format(R"({{"n":{},"txt":"Configurações"}})", i));
  }
  EXPECT_FALSE(rc.client->SendCtx(timeout(10s), "agent:action:result", {{"ok", true}}));
  EXPECT_TRUE(serverGot(*srv, R"(42/pm-agents,["agent:action:result",{"ok":true}])"));
  EXPECT_TRUE(serverGot(*srv, "3")) << "no pong after the server's ping";

  auto frames = srv->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "40/pm-agents,");
  EXPECT_TRUE(contains(frames, R"(42/pm-agents,["agent:heartbeat",{"version":"2.4.7","uptime":5}])"));
  EXPECT_TRUE(contains(frames, R"(42/pm-agents,1["agent:echo",{"n":1,"txt":"Configurações"}])"));
  EXPECT_TRUE(contains(frames, R"(42/pm-agents,7["agent:echo",{"n":7,"txt":"Configurações"}])"));

  EXPECT_TRUE(sink->Has(fmt::format(
      "connecting to ws://127.0.0.1:{}/socket.io/?EIO=4&transport=websocket (namespace /pm-agents)", srv->Port())));
  EXPECT_TRUE(sink->HasPrefix(R"(EIO open: 0{"sid":")"));
  EXPECT_TRUE(sink->Has("namespace connected: /pm-agents"));
  EXPECT_TRUE(sink->Has("connected"));
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(totalConns(*srv), 1);
}

TEST(Session, StopWritesCloseFrameAndRunReturns) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  rc.client->Stop();
  rc.client->Stop();
  ASSERT_TRUE(rc.StopAndJoin());
  ASSERT_TRUE(WaitUntil([&] { return !closeCodes(*srv).empty(); }));
  EXPECT_EQ(closeCodes(*srv), std::vector<int>{1000});
  EXPECT_FALSE(rc.client->IsConnected());
  EXPECT_TRUE(sink->Has("disconnected — will reconnect"));
  EXPECT_EQ(rc.client->SendCtx(base::Context(), "agent:x"), ErrNotConnected);

  // Run after Stop returns at once, without dialling.
  auto again = std::async(std::launch::async, [&] { rc.client->Run(); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(totalConns(*srv), 1);
}

TEST(Queues, SendWhileDownKeepsSixtyFourFramesInOrder) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  for (int i = 1; i <= 65; ++i) rc.client->Send(fmt::format("e{}", i), i);
  EXPECT_EQ(sink->Count("send queue full, dropping event e65"), 1u);
  EXPECT_EQ(sink->Lines().size(), 1u);

  // Session-bound sends fail at once while down and queue nothing.
  EXPECT_EQ(rc.client->SendCtx(timeout(10s), "agent:ctx"), ErrNotConnected);
  auto ack = rc.client->SendAck(timeout(10s), "agent:ack");
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), ErrNotConnected);

  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  // A session-bound frame written after them shows the queue has been served.
  ASSERT_FALSE(rc.client->SendCtx(timeout(10s), "sync"));
  ASSERT_TRUE(WaitUntil([&] { return srv->Frames().size() >= 66; }));
  std::vector<std::string> want = {"40/pm-agents,"};
  for (int i = 1; i <= 64; ++i) want.push_back(fmt::format(R"(42/pm-agents,["e{0}",{0}])", i));
  auto frames = srv->Frames();
  auto sync = std::find(frames.begin(), frames.end(), R"(42/pm-agents,["sync",null])");
  ASSERT_NE(sync, frames.end());
  frames.erase(sync);
  EXPECT_EQ(frames, want);
}

TEST(Acks, SessionEndFailsThePendingAck) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:wait"}, {"mode", "none"}});
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  auto pending = std::async(std::launch::async, [&] { return rc.client->SendAck(timeout(20s), "agent:wait", 1); });
  ASSERT_TRUE(WaitUntil([&] { return contains(srv->Frames(), R"(42/pm-agents,1["agent:wait",1])"); }));
  Cmd(*srv, {{"cmd", "drop"}});
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrSessionEndedBeforeAck);
  EXPECT_EQ(r.error().Message(), "ws: session ended before the server acked the event");

  // The next session follows at once and serves acks again.
  ASSERT_TRUE(WaitUntil([&] { return totalConns(*srv) == 2 && rc.client->IsConnected(); }));
  auto ok = rc.client->SendAck(timeout(10s), "agent:echo", "again");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, R"("again")");
}

TEST(Acks, ContextEndsFirstAndTheLateAckIsLogged) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:slow"}, {"mode", "late"}, {"value", "late"}, {"delayMs", 1500}});
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  auto r = rc.client->SendAck(timeout(200ms), "agent:slow", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded);

  // Given up once the server has the event: its acknowledgement comes later.
  auto ctx = base::Context::WithCancel(base::Context());
  auto pending = std::async(std::launch::async, [&] { return rc.client->SendAck(ctx, "agent:slow", 2); });
  ASSERT_TRUE(serverGot(*srv, R"(42/pm-agents,2["agent:slow",2])"));
  ctx.Cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto c = pending.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), base::ErrCanceled);
  EXPECT_TRUE(WaitUntil([&] { return sink->Has("ack 2 arrived with nobody waiting — ignored"); }));
}

// A caller that waits long for its acknowledgement runs the link's I/O
// meanwhile: the acknowledgements of the callers that come after it and the
// server's events still reach their own receivers, and its context's end or
// a stop ends its wait at once, though nothing more arrives.
TEST(Acks, CallersWaitingTogetherEachGetTheirOwn) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:slow"}, {"mode", "late"}, {"value", "late"}, {"delayMs", 60000}});
  auto sink = std::make_shared<CaptureSink>();
  std::promise<std::string> note;
  RunningClient rc(
      srv->URL(),
      [&](const std::string& name, std::string data) {
        if (name == "agent:note") note.set_value(std::move(data));
      },
      sink);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  auto ctx = base::Context::WithCancel(base::Context());
  auto slow = std::async(std::launch::async, [&] { return rc.client->SendAck(ctx, "agent:slow", 1); });
  ASSERT_TRUE(serverGot(*srv, R"(42/pm-agents,1["agent:slow",1])"));
  std::vector<std::future<base::Result<std::string>>> echoes;
  for (int i = 0; i < 8; ++i) {
    echoes.push_back(
        std::async(std::launch::async, [&, i] { return rc.client->SendAck(timeout(30s), "agent:echo", i); }));
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(echoes[i].wait_for(10s), std::future_status::ready);
    auto r = echoes[i].get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, std::to_string(i));
  }
  Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:note"}, {"data", {{"n", 1}}}});
  auto got = note.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), R"({"n":1})");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "its acknowledgement is a minute away";

  struct Case {
    const char* name;
    std::function<void(const base::Context&)> end;
    base::Error want;
  };
  const Case cases[] = {
      {"context", [](const base::Context& c) { c.Cancel(); }, base::ErrCanceled},
      {"stop", [&](const base::Context&) { rc.client->Stop(); }, ErrClientStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!slow.valid()) {
      ctx = base::Context::WithCancel(base::Context());
      slow = std::async(std::launch::async, [&] { return rc.client->SendAck(ctx, "agent:slow", 2); });
      ASSERT_TRUE(serverGot(*srv, R"(42/pm-agents,10["agent:slow",2])"));
    }
    c.end(ctx);
    ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
    auto r = slow.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().Message();
  }
  EXPECT_TRUE(rc.StopAndJoin());
}

// The outcomes of SendAckAsync calls, one slot per call, each with how many
// times its callback ran.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : got_(n), runs_(n, 0) {}
  Client::AckCallback For(size_t i) {
    return [this, i](base::Result<std::string> r) {
      std::lock_guard lk(mu_);
      if (runs_[i]++ == 0) {
        got_[i] = std::move(r);
        order_.push_back(i);
      }
      ++ended_;
      cv_.notify_all();
    };
  }
  bool AllEnded(base::Duration limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_ >= got_.size(); });
  }
  base::Result<std::string> Got(size_t i) {
    std::lock_guard lk(mu_);
    return got_[i].value_or(base::Result<std::string>(base::New("no outcome")));
  }
  int Runs(size_t i) {
    std::lock_guard lk(mu_);
    return runs_[i];
  }
  // The calls in the order they ended.
  std::vector<size_t> Order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<base::Result<std::string>>> got_;  // guarded by mu_
  std::vector<int> runs_;                                      // guarded by mu_
  std::vector<size_t> order_;                                  // guarded by mu_
  size_t ended_ = 0;                                           // guarded by mu_
};

// Calls that nobody waits for: many in flight from one thread each get their
// own acknowledgement, and every way a call can end reaches its callback
// once, as SendAck would return it.
TEST(Acks, AStopWinsOverTheSessionEndItBrings) {
  // Run's thread tears the session down before Stop's own thread reaches the
  // pending calls: both calls still end with the stop's reason.
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:wait"}, {"mode", "none"}});
  RunningClient rc(srv->URL(), nullptr, std::make_shared<CaptureSink>());
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  Outcomes async(1);
  rc.client->SendAckAsync(timeout(30s), "agent:wait", 1, async.For(0));
  auto waited = std::async(std::launch::async, [&] { return rc.client->SendAck(timeout(30s), "agent:wait", 2); });
  ASSERT_TRUE(WaitUntil([&] {
    int seen = 0;
    for (const auto& f : srv->Frames()) seen += f.find(R"(["agent:wait",)") != std::string::npos ? 1 : 0;
    return seen == 2;
  }));
  ClientAccess::markStopped(*rc.client);
  ClientAccess::failLeftovers(*rc.client);
  ASSERT_TRUE(async.AllEnded());
  EXPECT_EQ(async.Got(0).error(), ErrClientStopped) << async.Got(0).error().Message();
  EXPECT_EQ(waited.get().error(), ErrClientStopped);
  ASSERT_TRUE(rc.StopAndJoin());
  EXPECT_EQ(async.Runs(0), 1);
}

TEST(Acks, CallsNobodyWaitsForEndOnceEachWay) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:wait"}, {"mode", "none"}});
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:slow"}, {"mode", "late"}, {"value", "late"}, {"delayMs", 700}});
  auto sink = std::make_shared<CaptureSink>();
  // The session end's back-off passes a hundred times faster.
  RunningClient rc(srv->URL(), nullptr, sink, withClock(std::make_shared<ScaledClock>(100)));

  {
    SCOPED_TRACE("not connected");
    Outcomes out(1);
    rc.client->SendAckAsync(timeout(10s), "agent:echo", 1, out.For(0));
    ASSERT_EQ(out.Runs(0), 1) << "ends at once, on the calling thread";
    EXPECT_EQ(out.Got(0).error(), ErrNotConnected);
  }
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  {
    SCOPED_TRACE("200 in flight");
    constexpr int kCalls = 200;
    Outcomes out(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      rc.client->SendAckAsync(timeout(30s), "agent:echo", {{"i", i}}, out.For(i));
    }
    ASSERT_TRUE(out.AllEnded());
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      auto r = out.Got(i);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, fmt::format(R"({{"i":{}}})", i));
      EXPECT_EQ(out.Runs(i), 1);
    }
  }

  struct Case {
    const char* name;
    const char* event;
    std::function<void(const base::Context&)> end;
    base::Error want;
  };
  const Case cases[] = {
      {"deadline", "agent:slow", [](const base::Context&) {}, base::ErrDeadlineExceeded},
      {"context", "agent:wait", [](const base::Context& c) { c.Cancel(); }, base::ErrCanceled},
      {"session end", "agent:wait",
       [&](const base::Context&) {
         Cmd(*srv, {{"cmd", "drop"}});
       },
       ErrSessionEndedBeforeAck},
      {"stop", "agent:wait", [&](const base::Context&) { rc.client->Stop(); }, ErrClientStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
    const size_t before = srv->Frames().size();
    auto ctx = std::string_view(c.name) == "deadline" ? timeout(200ms) : base::Context::WithCancel(timeout(30s));
    Outcomes out(1);
    rc.client->SendAckAsync(ctx, c.event, 1, out.For(0));
    ASSERT_TRUE(WaitUntil([&] {
      auto frames = srv->Frames();
      return frames.size() > before && endsWith(frames.back(), fmt::format(R"(["{}",1])", c.event));
    }));
    c.end(ctx);
    ASSERT_TRUE(out.AllEnded());
    EXPECT_EQ(out.Got(0).error(), c.want) << out.Got(0).error().Message();
    // Whatever comes after (the late acknowledgement, the session's end)
    // finds the call ended.
    if (std::string_view(c.name) == "deadline") {
      EXPECT_TRUE(WaitUntil([&] { return sink->Has("ack 201 arrived with nobody waiting — ignored"); }));
    }
    if (std::string_view(c.name) == "stop") {
      ASSERT_TRUE(rc.StopAndJoin());
    }
    EXPECT_EQ(out.Runs(0), 1);
  }

  Outcomes after(1);
  rc.client->SendAckAsync(timeout(10s), "agent:echo", 1, after.For(0));
  ASSERT_EQ(after.Runs(0), 1);
  EXPECT_EQ(after.Got(0).error(), ErrNotConnected);
}

// A pipeline of calls nobody waits for: each callback makes the next call,
// on the link's own thread; and calls made while the writer is stalled wait
// for room in line, past the queue's 32, and are written in order once the
// server reads again.
TEST(Acks, CallsNobodyWaitsForChainAndWaitForRoomInLine) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  // The writer stays stalled while 120 calls of 64 KiB are queued, which
  // under ThreadSanitizer on a loaded 2-core machine outlasted the default
  // 10 s a frame may take.
  Options opts;
  opts.timing.write = 60s;
  RunningClient rc(srv->URL(), nullptr, sink, opts);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  {
    SCOPED_TRACE("8 lanes of 25 calls");
    constexpr int kLanes = 8, kCalls = 200;
    Outcomes out(kCalls);
    std::atomic<int> next{0};
    std::function<void()> lane = [&] {
      const int i = next.fetch_add(1);
      if (i >= kCalls) return;
      auto record = out.For(i);
      rc.client->SendAckAsync(timeout(30s), "agent:echo", i, [&, record](base::Result<std::string> r) {
        // The next call first: once the last one is recorded the lanes go.
        // A failure ends its lane (the next call could fail at once, in here).
        if (r.ok()) lane();
        record(std::move(r));
      });
    };
    for (int k = 0; k < kLanes; ++k) lane();
    ASSERT_TRUE(out.AllEnded());
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      auto r = out.Got(i);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, std::to_string(i));
      EXPECT_EQ(out.Runs(i), 1);
    }
  }

  {
    SCOPED_TRACE("stalled writer");
    Cmd(*srv, {{"cmd", "set"}, {"record", false}});
    ASSERT_EQ(Cmd(*srv, {{"cmd", "stall"}})["stalled"], 1);
    // Enough to fill both ends' buffers and the queue behind them.
    constexpr int kCalls = 120;
    const std::string fill(64 * 1024, 'x');
    Outcomes out(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      rc.client->SendAckAsync(timeout(30s), "agent:echo", {{"i", i}, {"fill", fill}}, out.For(i));
    }
    EXPECT_TRUE(WaitUntil([&] { return ClientAccess::waitingForRoom(*rc.client) > 0; }));
    EXPECT_EQ(out.Runs(0), 0) << "nothing is answered while the server reads nothing";
    ASSERT_EQ(Cmd(*srv, {{"cmd", "resume"}})["resumed"], 1);
    ASSERT_TRUE(out.AllEnded());
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      auto r = out.Got(i);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->rfind(fmt::format(R"({{"i":{},"fill":"xxx)", i), 0), 0u) << r->substr(0, 40);
      EXPECT_EQ(out.Runs(i), 1);
    }
    EXPECT_EQ(ClientAccess::waitingForRoom(*rc.client), 0u);
    // The server answers in the order it reads: the order they were made.
    const auto order = out.Order();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  EXPECT_TRUE(rc.client->IsConnected());
}

TEST(Acks, DuplicateAndUnknownAcknowledgements) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "ack"}, {"event", "agent:dup"}, {"mode", "twice"}, {"value", "first"}, {"second", "second"}});
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  auto r = rc.client->SendAck(timeout(10s), "agent:dup");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"("first")");

  Cmd(*srv, {{"cmd", "raw"}, {"text", R"(43/pm-agents,999["x"])"}});
  EXPECT_TRUE(WaitUntil([&] { return sink->Has("ack 999 arrived with nobody waiting — ignored"); }));
  EXPECT_TRUE(rc.client->IsConnected());
}

TEST(Handshake, RefusedNamespaceIsRetriedWithBackoff) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "refuse"}, {"message", "not today"}});
  auto sink = std::make_shared<CaptureSink>();
  auto gate = std::make_shared<GateClock>();
  RunningClient rc(srv->URL(), nullptr, sink, withClock(gate));
  rc.Start();
  ASSERT_TRUE(gate->WaitForCount(1));
  EXPECT_TRUE(sink->Has(
      R"(handshake failed: namespace connect rejected: 44/pm-agents,{"message":"not today"} — retrying in 5s)"));
  gate->Release();
  ASSERT_TRUE(gate->WaitForCount(2));
  EXPECT_TRUE(sink->Has(
      R"(handshake failed: namespace connect rejected: 44/pm-agents,{"message":"not today"} — retrying in 10s)"));
  EXPECT_FALSE(rc.client->IsConnected());

  Cmd(*srv, {{"cmd", "refuse"}, {"message", nullptr}});
  gate->Release();
  EXPECT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
}

TEST(Reconnect, BackoffGrowsToTwoMinutesAndResetsAfterASession) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "down"}});
  auto sink = std::make_shared<CaptureSink>();
  auto gate = std::make_shared<GateClock>();
  RunningClient rc(srv->URL(), nullptr, sink, withClock(gate));
  rc.Start();
  for (size_t n = 1; n <= 7; ++n) {
    ASSERT_TRUE(gate->WaitForCount(n));
    if (n < 7) gate->Release();
  }
  using std::chrono::seconds;
  const std::vector<base::Duration> want = {seconds(5),  seconds(10),  seconds(20), seconds(40),
                                            seconds(80), seconds(120), seconds(120)};
  EXPECT_EQ(gate->Waits(), want);
  bool sawTwoMinutes = false;
  for (const auto& l : sink->Lines()) {
    if (l.rfind("connection failed: ", 0) == 0 && endsWith(l, " — retrying in 2m0s")) {
      sawTwoMinutes = true;
    }
  }
  EXPECT_TRUE(sawTwoMinutes);

  Cmd(*srv, {{"cmd", "up"}});
  gate->Release();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));

  // The session stood for a ping interval and ends; the next attempt comes
  // at once and waits 5 s again.
  gate->Advance(25s);
  Cmd(*srv, {{"cmd", "down"}});
  ASSERT_TRUE(gate->WaitForCount(8));
  EXPECT_EQ(gate->Waits().size(), 8u);
  EXPECT_EQ(gate->Waits().back(), seconds(5));
  auto after = linesAfter(*sink, "disconnected — will reconnect");
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[1].rfind("connecting to ws://127.0.0.1:", 0), 0u) << after[1];
  EXPECT_EQ(after[2].rfind("connection failed: ", 0), 0u) << after[2];
  EXPECT_TRUE(endsWith(after[2], " — retrying in 5s")) << after[2];
}

TEST(Reconnect, SessionEndsWhicheverWayTheServerLeaves) {
  struct Case {
    const char* way;
    base::Duration lived;  // on the client's clock
    const char* reason;    // prefix of the reason logged
  };
  const Case cases[] = {
      {"disconnect", 25s, "read: "},
      {"drop", 25s, "read: "},
      {"close", 25s, "read: websocket: close 4000"},
      {"disconnect", 24s, "read: "},
      {"close", 0s, "read: websocket: close 4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {}", c.way, base::FormatDuration(c.lived)));
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    auto sink = std::make_shared<CaptureSink>();
    auto gate = std::make_shared<GateClock>();
    std::atomic<int> hooks{0};
    RunningClient rc(srv->URL(), nullptr, sink, withClock(gate), [&] { hooks++; });
    rc.Start();
    ASSERT_TRUE(WaitUntil([&] { return hooks.load() == 1 && rc.client->IsConnected(); }));
    gate->Advance(c.lived);
    Cmd(*srv, {{"cmd", c.way}, {"code", 4000}});
    const bool lasted = c.lived >= 25s;
    if (!lasted) {
      // Too short to count: a failed attempt, retried after the back-off.
      ASSERT_TRUE(gate->WaitForCount(1));
      EXPECT_EQ(gate->Waits(), std::vector<base::Duration>{5s});
      EXPECT_EQ(hooks.load(), 1);
      gate->Release();
    }
    ASSERT_TRUE(WaitUntil([&] { return hooks.load() == 2 && rc.client->IsConnected(); }));
    EXPECT_EQ(gate->Waits().size(), lasted ? 0u : 1u) << "waited before reconnecting";
    EXPECT_EQ(sink->Count("disconnected — will reconnect"), 1u);
    EXPECT_EQ(ClientAccess::session(*rc.client), 2u);
    // Why it ended, once, just before.
    auto lines = sink->Lines();
    auto it = std::find(lines.begin(), lines.end(), "disconnected — will reconnect");
    ASSERT_NE(it, lines.begin());
    const std::string& why = *(it - 1);
    EXPECT_EQ(why.rfind(std::string("session ended: ") + c.reason, 0), 0u) << why;
    EXPECT_EQ(endsWith(why, " — retrying in 5s"), !lasted) << why;
    size_t ended = 0;
    for (const auto& l : lines) ended += l.rfind("session ended: ", 0) == 0;
    EXPECT_EQ(ended, 1u);
  }
}

// A server that ends every session as soon as it is set up, by dropping it
// or by sending an event too big to read, is retried with the back-off:
// seven attempts in five minutes instead of hundreds a second.
TEST(Reconnect, SessionsEndedAtOnceBackOff) {
  struct Case {
    const char* name;
    nlohmann::json greet;
    const char* reason;  // logged for each session, before " — retrying in"
  };
  const Case cases[] = {
      {"dropped after the confirmation", {{"cmd", "greet"}, {"mode", "drop"}}, nullptr},
      {"a 20 MB event",
       {{"cmd", "greet"}, {"mode", "emit"}, {"event", "agent:big"}, {"fill", 20000000}},
       "session ended: read: message too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    Cmd(*srv, c.greet);
    auto sink = std::make_shared<CaptureSink>();
    auto clock = std::make_shared<VirtualClock>(5min);
    std::atomic<int> events{0};
    RunningClient rc(
        srv->URL(), [&](const std::string&, std::string) { events++; }, sink, withClock(clock));
    rc.Start();
    ASSERT_TRUE(WaitUntil([&] { return clock->AtHorizon(); }, 60s));
    EXPECT_EQ(totalConns(*srv), 7);
    EXPECT_EQ(sink->Count("connected"), 7u) << "every attempt got past the handshake";
    EXPECT_EQ(clock->Waits(), (std::vector<base::Duration>{5s, 10s, 20s, 40s, 80s, 120s, 120s}));
    EXPECT_EQ(events.load(), 0);
    if (c.reason) {
      EXPECT_EQ(sink->Count(std::string(c.reason) + " — retrying in 5s"), 1u);
      EXPECT_EQ(sink->Count(std::string(c.reason) + " — retrying in 2m0s"), 2u);
    }
    EXPECT_TRUE(rc.StopAndJoin());
  }
}

// Messages are read up to the limit, by default also those above the
// server's own 1 MB; a longer one ends the session.
TEST(Session, MessagesUpToTheLimitAreRead) {
  // "42/pm-agents,["agent:big","xx…x"]"
  const size_t overhead = std::string_view(R"(42/pm-agents,["agent:big",""])").size();
  const size_t byDefault = Options().maxMessage;
  EXPECT_EQ(byDefault, 16u << 20);
  struct Case {
    size_t limit;
    size_t frame;
    bool read;
  };
  const Case cases[] = {
      {64 << 10, 64 << 10, true},
      {64 << 10, (64 << 10) + 1, false},
      {byDefault, 2'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.frame, c.limit));
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    auto sink = std::make_shared<CaptureSink>();
    auto gate = std::make_shared<GateClock>();
    std::atomic<size_t> got{0};
    Options opts = withClock(gate);
    opts.maxMessage = c.limit;
    RunningClient rc(
        srv->URL(), [&](const std::string& name, std::string data) { got = name == "agent:big" ? data.size() : 1; },
        sink, opts);
    rc.Start();
    ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
    Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:big"}, {"fill", c.frame - overhead}});
    if (c.read) {
      ASSERT_TRUE(WaitUntil([&] { return got.load() != 0; }, 30s));
      EXPECT_EQ(got.load(), c.frame - overhead + 2);  // the JSON string, quotes included
      EXPECT_FALSE(rc.client->SendCtx(timeout(10s), "sync"));
      EXPECT_EQ(totalConns(*srv), 1);
    } else {
      ASSERT_TRUE(gate->WaitForCount(1, 30s));
      EXPECT_EQ(got.load(), 0u);
      EXPECT_TRUE(sink->Has("session ended: read: message too big — retrying in 5s"));
    }
  }
}

TEST(Session, ServerSilenceEndsTheSessionAndReconnectsAtOnce) {
  auto srv = StartServer(pinging(600000));
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  auto gate = std::make_shared<GateClock>();
  Options opts = withClock(gate);
  opts.timing.read = 500ms;
  RunningClient rc(srv->URL(), nullptr, sink, opts);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  gate->Advance(25s);  // the session stood long enough to count
  ASSERT_TRUE(WaitUntil([&] { return totalConns(*srv) >= 2; }));
  auto lines = sink->Lines();
  auto it = std::find(lines.begin(), lines.end(), "session ended: read: i/o timeout");
  ASSERT_NE(it, lines.end());
  ASSERT_GE(lines.end() - it, 3);
  EXPECT_EQ(it[1], "disconnected — will reconnect");
  EXPECT_EQ(it[2].rfind("connecting to ", 0), 0u) << it[2];
}

// A server that stops reading: the write that cannot finish ends the
// session at its own limit, long before the read limit.
TEST(Session, AStalledWriteEndsTheSessionAtItsLimit) {
  auto srv = StartServer(pinging(600000));
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  Options opts = withClock(std::make_shared<GateClock>());
  opts.timing.write = 300ms;
  opts.timing.read = 60s;
  RunningClient rc(srv->URL(), nullptr, sink, opts);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  ASSERT_EQ(Cmd(*srv, {{"cmd", "stall"}})["stalled"], 1);
  // Enough to fill both ends' buffers, in frames the server would accept.
  const std::string chunk(512 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60 && rc.client->IsConnected(); ++i) {
    rc.client->Send("agent:big", chunk);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return !rc.client->IsConnected(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(sink->Has("write error on event agent:big: i/o timeout"));
  EXPECT_TRUE(WaitUntil([&] { return sink->HasPrefix("session ended: write error on event agent:big: i/o timeout"); }));
}

TEST(Session, PingOfAnEndedSessionIsNotAnsweredOnTheNext) {
  auto srv = StartServer(pinging(600000));
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  RunningClient rc(srv->URL(), nullptr, sink);
  ClientAccess::handleRaw(*rc.client, "2");  // owed from "before"
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  // The writer serves pongs before session-bound frames, so once this one is
  // written a pong still owed would have gone out first.
  ASSERT_FALSE(rc.client->SendCtx(timeout(10s), "sync"));
  ASSERT_TRUE(serverGot(*srv, R"(42/pm-agents,["sync",null])"));
  EXPECT_EQ(srv->Frames(), (std::vector<std::string>{"40/pm-agents,", R"(42/pm-agents,["sync",null])"}));
}

TEST(Queues, FrameOfAnEarlierSessionIsNotWritten) {
  struct Case {
    uint64_t frameSession;
    bool written;
  };
  const Case cases[] = {{0, true}, {2, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameSession);
    auto client = NewClient("http://127.0.0.1:1", "/pm-agents", nullptr, std::make_shared<CaptureSink>());
    ScriptedConn conn({});
    auto outcome = ClientAccess::writeBound(*client, conn, c.frameSession, 2);
    EXPECT_EQ(conn.Written().size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_FALSE(outcome) << outcome.Message();
    } else {
      EXPECT_EQ(outcome, ErrSessionEndedBeforeWrite);
    }
  }
}

// Pings read while the writer is busy owe one pong, however many they are.
TEST(Session, PingsBeforeTheWriterRunsOweOnePong) {
  auto client = NewClient("http://127.0.0.1:1", "/pm-agents", nullptr, std::make_shared<CaptureSink>());
  auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{"2"}, true);
  std::atomic<int> reads{0}, pongs{0};
  conn->onRead = [&] { reads++; };
  conn->onWrite = [&](std::string_view bytes) {
    if (bytes == "3" && ++pongs == 1) {
      // Two more pings arrive and are read while this pong is written.
      conn->Push("2");
      conn->Push("2");
      EXPECT_TRUE(WaitUntil([&] { return reads.load() >= 4; }));
    }
    return base::Error();
  };
  auto session = std::async(std::launch::async, [&] { return ClientAccess::runSession(*client, conn, 1); });
  ASSERT_TRUE(WaitUntil([&] { return pongs.load() == 2; }));
  conn->Close();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(session.get().Message(), "read: EOF");
  EXPECT_EQ(conn->Written(), (std::vector<std::string>{"3", "3"}));
}

// The agent's dispatcher runs on the reader and stops the link there; the
// owner of Run's thread may stop it through its stop token instead.
TEST(Session, StoppedFromTheHandlerOrTheStopToken) {
  for (bool fromHandler : {true, false}) {
    SCOPED_TRACE(fromHandler ? "handler" : "stop token");
    auto srv = StartServer();
    ASSERT_TRUE(srv);
    auto sink = std::make_shared<CaptureSink>();
    Client* self = nullptr;
    auto client = NewClient(
        srv->URL(), "/pm-agents",
        [&](const std::string& name, std::string) {
          if (name == "agent:deactivated") self->Stop();
        },
        sink);
    self = client.get();
    std::atomic<bool> returned{false};
    std::jthread runner([&](std::stop_token st) {
      client->Run(st);
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    if (fromHandler) {
      Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:deactivated"}});
    } else {
      runner.request_stop();
    }
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    runner.join();
    ASSERT_TRUE(WaitUntil([&] { return !closeCodes(*srv).empty(); }));
    EXPECT_EQ(closeCodes(*srv), std::vector<int>{1000});
    EXPECT_TRUE(sink->Has("session ended: ws: client stopped"));
    EXPECT_EQ(totalConns(*srv), 1);
  }
}

// The server's pings run from the open packet on; one that comes before a
// slow namespace confirmation is answered and the handshake goes on.
TEST(Handshake, PingsBeforeTheConfirmationAreAnswered) {
  auto srv = StartServer(pinging(100));
  ASSERT_TRUE(srv);
  Cmd(*srv, {{"cmd", "admit"}, {"delayMs", 450}});
  auto sink = std::make_shared<CaptureSink>();
  auto gate = std::make_shared<GateClock>();
  RunningClient rc(srv->URL(), nullptr, sink, withClock(gate));
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  EXPECT_TRUE(gate->Waits().empty());
  EXPECT_TRUE(sink->Has("namespace connected: /pm-agents"));
  auto frames = srv->Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], "40/pm-agents,");
  EXPECT_EQ(frames[1], "3");
  EXPECT_EQ(frames[2], "3");
  EXPECT_EQ(totalConns(*srv), 1);
}

TEST(Handler, MaySendWhileItRuns) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto sink = std::make_shared<CaptureSink>();
  Client* self = nullptr;
  std::promise<base::Error> replied;
  RunningClient rc(
      srv->URL(),
      [&](const std::string& name, std::string data) {
        if (name != "agent:ask") return;
        self->Send("agent:reply1", nlohmann::ordered_json::parse(data));
        replied.set_value(self->SendCtx(timeout(10s), "agent:reply2", nlohmann::ordered_json::parse(data)));
      },
      sink);
  self = rc.client.get();
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected(); }));
  Cmd(*srv, {{"cmd", "emit"}, {"event", "agent:ask"}, {"data", {{"q", 42}}}});
  auto f = replied.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(WaitUntil([&] {
    auto frames = srv->Frames();
    return contains(frames, R"(42/pm-agents,["agent:reply1",{"q":42}])") &&
           contains(frames, R"(42/pm-agents,["agent:reply2",{"q":42}])");
  }));
}

}  // namespace
}  // namespace corvane::ws

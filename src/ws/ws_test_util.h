#pragma once

// Helpers shared by the ws tests: log capture, waiting with a limit, clocks
// for the back-off, a client running on its own thread, a scripted
// connection, and the few private steps tests drive directly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/socketio/sio_server.h"
#include "ws/internal.h"
#include "ws/ws.h"
#include "testing/logcapture.h"

namespace corvane::ws {

using namespace std::chrono_literals;

// Keeps the client's log lines (without prefix and time) and also writes them
// to standard error, which ctest shows when a test fails.
class CaptureSink : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    base::StderrSink()->Write(line);
    std::string_view msg = line;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::lock_guard lk(mu_);
    lines_.push_back(msg.starts_with("[ws] ") ? testing::LogMessage(msg) : std::string(msg));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l == text) return true;
    }
    return false;
  }
  bool HasPrefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  size_t Count(std::string_view text) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == text;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Polls pred until it holds or `limit` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& pred, base::Duration limit = 60s) {
  auto deadline = base::Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Records every back-off wait and blocks it until the test releases it (or
// the client stops), so a test sees each wait and decides when it ends. Its
// time stands still unless the test advances it.
class GateClock : public Clock {
 public:
  void Sleep(base::Duration d, const base::Context& stop) override {
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    size_t index = waits_.size();
    cv_.notify_all();
    while (released_ < index && !stop.Done()) cv_.wait_for(lk, 5ms);
  }
  base::Clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // Lets every wait recorded so far, and the next `extra` ones, end.
  void Release(size_t extra = 0) {
    std::lock_guard lk(mu_);
    released_ = waits_.size() + extra;
    cv_.notify_all();
  }
  std::vector<base::Duration> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }
  bool WaitForCount(size_t n, base::Duration limit = 15s) {
    return WaitUntil([&] { return Waits().size() >= n; }, limit);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> waits_;  // guarded by mu_
  size_t released_ = 0;                // guarded by mu_
  base::Clock::time_point now_{};      // guarded by mu_
};

// Time that passes only in the client's waits, which end at once, up to
// `horizon` from the start: the wait that would reach past it blocks until
// the client stops. Only the waits move this clock, so every session lasts
// no time at all.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(base::Duration horizon) : horizon_(horizon) {}
  void Sleep(base::Duration d, const base::Context& stop) override {
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      if (elapsed_ + d <= horizon_) {
        elapsed_ += d;
        return;
      }
      atHorizon_ = true;
    }
    stop.Wait();
  }
  base::Clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return base::Clock::time_point(elapsed_);
  }
  bool AtHorizon() const {
    std::lock_guard lk(mu_);
    return atHorizon_;
  }
  std::vector<base::Duration> Waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  const base::Duration horizon_;
  mutable std::mutex mu_;
  base::Duration elapsed_{};           // guarded by mu_
  bool atHorizon_ = false;             // guarded by mu_
  std::vector<base::Duration> waits_;  // guarded by mu_
};

// Real time run `factor` times faster: waits shortened and sessions
// lengthened by it.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor) {}
  void Sleep(base::Duration d, const base::Context& stop) override { stop.WaitFor(d / factor_); }
  base::Clock::time_point Now() override { return start_ + (base::Clock::now() - start_) * factor_; }

 private:
  const int factor_;
  const base::Clock::time_point start_ = base::Clock::now();
};

// A client whose Run runs on a thread of its own; stopped and joined at the
// end, and the test fails (instead of hanging) if Run does not return.
class RunningClient {
 public:
  RunningClient(std::string url, MessageHandler handler, std::shared_ptr<base::LogSink> sink, Options options = {},
                std::function<void()> onConnect = nullptr)
      : client(NewClient(std::move(url), "/pm-agents", std::move(handler), std::move(sink), std::move(options))) {
    if (onConnect) client->SetOnConnect(std::move(onConnect));
  }
  ~RunningClient() {
    if (thread_.joinable()) {
      EXPECT_TRUE(StopAndJoin());
    }
  }
  void Start() {
    thread_ = std::thread([this] {
      client->Run();
      returned_.store(true);
    });
  }
  bool StopAndJoin(base::Duration limit = 20s) {
    client->Stop();
    if (!thread_.joinable()) return true;
    if (!WaitUntil([&] { return returned_.load(); }, limit)) {
      ADD_FAILURE() << "Run did not return after Stop";
      std::abort();  // a hung Run cannot be joined; end the test process instead
    }
    thread_.join();
    return true;
  }
  bool Returned() const { return returned_.load(); }

  std::unique_ptr<Client> client;

 private:
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

// A connection that answers with scripted frames, for what a real
// Socket.IO server cannot be made to do. Reads take the frames in order;
// once they are used up a read fails with readErr, or with `blocking` waits
// for Push or Close. Every write is recorded and answered by onWrite (no
// error when unset). Safe for one reader and one writer at once.
class ScriptedConn : public detail::Conn {
 public:
  explicit ScriptedConn(std::deque<std::string> frames, bool blocking = false)
      : frames_(std::move(frames)), blocking_(blocking) {}

  base::Result<std::string> Read(base::Duration limit) override {
    std::function<void()> hook;
    {
      std::unique_lock lk(mu_);
      readLimits_.push_back(limit);
      hook = onRead;
    }
    if (hook) hook();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !frames_.empty() || closed_ || !blocking_; });
    if (frames_.empty()) return readErr;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  base::Error Write(detail::FrameKind, std::string_view bytes, base::Duration) override {
    std::function<base::Error(std::string_view)> hook;
    {
      std::lock_guard lk(mu_);
      written_.emplace_back(bytes);
      hook = onWrite;
    }
    cv_.notify_all();
    return hook ? hook(bytes) : base::Error();
  }
  void Shutdown(base::Duration) override { Close(); }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The session on two threads: a reader that reads until a read fails, and
  // the writer on this one, which asks the session whenever it is kicked.
  base::Error Serve(detail::Session& s, const detail::SessionTiming& t) override {
    std::mutex m;
    std::condition_variable cv;
    bool kicked = true, ended = false;  // guarded by m
    base::Error reason;                 // guarded by m
    auto end = [&](base::Error why) {
      std::lock_guard lk(m);
      if (!ended) reason = std::move(why);
      ended = true;
      cv.notify_all();
    };
    {
      std::lock_guard lk(mu_);
      kick_ = [&] {
        std::lock_guard l(m);
        kicked = true;
        cv.notify_all();
      };
    }
    std::thread reader([&] {
      for (;;) {
        auto f = Read(t.read);
        if (!f) return end(base::Wrap(f.error(), "read"));
        detail::Inbound ev;
        if (s.Received(*f, ev)) s.Dispatch(ev);
      }
    });
    std::unique_lock lk(m);
    while (!ended) {
      if (!kicked) {
        cv.wait(lk);
        continue;
      }
      kicked = false;
      lk.unlock();
      base::Error stop;
      for (detail::Outgoing out;;) {
        bool more = false;
        const auto turn = s.Next(out, more);
        if (turn == detail::Session::Turn::Idle) break;
        if (turn == detail::Session::Turn::Frame) {
          stop = s.Written(out, Write(detail::FrameKind::Text, out.pkt, out.timeout));
        } else if (turn == detail::Session::Turn::Pong) {
          stop = s.PongWritten(Write(detail::FrameKind::Text, "3", t.write));
        } else {
          (void)Write(detail::FrameKind::Close, std::string_view("\x03\xe8", 2), t.write);
          stop = ErrClientStopped;
        }
        if (stop) break;
      }
      if (stop) {
        end(stop);
        Close();
      }
      lk.lock();
    }
    lk.unlock();
    Close();
    reader.join();
    {
      std::lock_guard l(mu_);
      kick_ = nullptr;
    }
    return reason;
  }
  void Kick() override {
    std::lock_guard lk(mu_);
    if (kick_) kick_();
  }

  void Push(std::string frame) {
    {
      std::lock_guard lk(mu_);
      frames_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::vector<base::Duration> ReadLimits() const {
    std::lock_guard lk(mu_);
    return readLimits_;
  }

  const base::Error readErr = base::New("EOF");
  // Set before the connection is used.
  std::function<void()> onRead;                          // at the start of each read
  std::function<base::Error(std::string_view)> onWrite;  // the outcome of each write

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;  // guarded by mu_
  const bool blocking_;
  bool closed_ = false;                     // guarded by mu_
  std::function<void()> kick_;              // guarded by mu_; while Serve runs
  std::vector<std::string> written_;        // guarded by mu_
  std::vector<base::Duration> readLimits_;  // guarded by mu_
};

namespace detail {

// The few private steps of the client that tests drive directly.
struct ClientAccess {
  static void handleRaw(Client& c, std::string_view frame) { c.handleRaw(frame); }
  static uint64_t session(const Client& c) { return c.currentSession().first; }
  static size_t waitingForRoom(const Client& c) { return c.waitingForRoom(); }
  // Hands the writer of session `current` a frame bound to `frameSession`;
  // returns the outcome its caller would get.
  static base::Error writeBound(Client& c, Conn& conn, uint64_t frameSession, uint64_t current) {
    auto call = std::make_shared<Call>(/*wantsAck=*/false);
    if (auto err = c.sendBlocking(base::Context(), "test", R"(42/pm-agents,["test",null])", 10s, frameSession, call)) {
      return err;
    }
    Outgoing out;
    if (c.nextFor(current, out) == static_cast<int>(Session::Turn::Frame)) {
      (void)c.finishWrite(out, conn.Write(FrameKind::Text, out.pkt, out.timeout));
    }
    // Filled on this thread before the writer's step returned.
    std::lock_guard lk(call->mu);
    return call->written.value_or(base::New("no outcome"));
  }
  // The first step of Stop alone (the mark), and what Run does with the
  // calls a session leaves behind once it has ended: together, a Stop whose
  // own thread comes second to Run's teardown.
  static void markStopped(Client& c) { c.stopCh_.Cancel(); }
  static void failLeftovers(Client& c) {
    c.failQueuedTunnelFrames(c.currentSession().first);
    c.failPendingAcks();
  }
  // One session on `conn` as Run would serve it; returns once it ended.
  static base::Error runSession(Client& c, const std::shared_ptr<Conn>& conn, uint64_t session) {
    auto reason = c.runSession(conn, session);
    conn->Close();
    return reason;
  }
};

}  // namespace detail

// Starts a socket.io peer or fails the test.
inline std::unique_ptr<testing::SocketIOServer> StartServer(const testing::SocketIOServer::Options& o = {}) {
  auto s = testing::SocketIOServer::Start(o);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// The server's command or a failed test.
inline nlohmann::json Cmd(testing::SocketIOServer& s, const nlohmann::json& cmd) {
  auto r = s.Command(cmd);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r ? *r : nlohmann::json();
}

}  // namespace corvane::ws

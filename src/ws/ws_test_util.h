#pragma once

// Helpers shared by the ws tests: log capture, waiting with a limit, clocks
// for the back-off, a client running on its own thread, and the door to the
// client's internals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
inline bool WaitUntil(const std::function<bool()>& pred, base::Duration limit = 15s) {
  auto deadline = base::Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Records every back-off wait and blocks it until the test releases it (or
// the client stops), so a test sees each wait and decides when it ends.
class GateClock : public Clock {
 public:
  void Sleep(base::Duration d, const base::Context& stop) override {
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    size_t index = waits_.size();
    cv_.notify_all();
    while (released_ < index && !stop.Done()) cv_.wait_for(lk, 5ms);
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
};

// Real waits, shortened by `factor`.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor) {}
  void Sleep(base::Duration d, const base::Context& stop) override { stop.WaitFor(d / factor_); }

 private:
  int factor_;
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

namespace detail {

// The client's internals, for the tests.
struct ClientAccess {
  static std::string buildURL(const Client& c) { return c.buildURL(); }
  static base::Result<std::string> encodeEvent(const Client& c, const std::string& event,
                                               const nlohmann::ordered_json& data, uint64_t id) {
    return c.encodeEvent(event, data, id);
  }
  static void handleRaw(Client& c, std::string_view frame) { c.handleRaw(frame); }
  static base::Error handshake(Client& c, Conn& conn) { return c.handshake(conn); }
  static bool pongPending(const Client& c) {
    std::lock_guard lk(c.hub_->mu);
    return c.hub_->pong;
  }
  // A waiter under a chosen id, as registerAck would make it.
  static std::shared_ptr<Client::slot<Client::ackResult>> addWaiter(Client& c, uint64_t id) {
    auto w = std::make_shared<Client::slot<Client::ackResult>>();
    std::lock_guard lk(c.mu_);
    c.acks_[id] = w;
    return w;
  }
  // What a waiter holds: {delivered, data, error}.
  static std::tuple<bool, std::string, base::Error> waiterValue(
      const Client& c, const std::shared_ptr<Client::slot<Client::ackResult>>& w) {
    std::lock_guard lk(c.hub_->mu);
    if (!w->value) return {false, "", {}};
    return {true, w->value->data, w->value->err};
  }
  // Queues a session-bound frame as sendBlocking would, without its checks;
  // returns the frame's outcome slot.
  static std::shared_ptr<Client::slot<base::Error>> queueTunnelFrame(Client& c, const std::string& pkt,
                                                                     uint64_t session) {
    auto done = std::make_shared<Client::slot<base::Error>>();
    {
      std::lock_guard lk(c.hub_->mu);
      c.hub_->tunnelQueue.push_back(Client::outgoing{"test", pkt, 10s, session, done});
    }
    c.hub_->cv.notify_all();
    return done;
  }
  static std::optional<base::Error> outcome(const Client& c, const std::shared_ptr<Client::slot<base::Error>>& d) {
    std::lock_guard lk(c.hub_->mu);
    return d->value;
  }
  static uint64_t session(const Client& c) { return c.currentSession().first; }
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

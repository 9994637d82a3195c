#pragma once

// The agent's link to the management server: Socket.IO v4 (Engine.IO 4,
// WebSocket transport only) in one namespace, kept alive with reconnects.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::ws {

namespace detail {
class Conn;
struct Call;
struct Inbound;
struct Outgoing;
struct ClientAccess;  // tests reach the internals through this
}  // namespace detail

// Errors returned by SendCtx and SendAck (compare with base::Is).
extern const base::Error ErrNotConnected;             // "ws: not connected"
extern const base::Error ErrClientStopped;            // "ws: client stopped"
extern const base::Error ErrSessionEndedBeforeWrite;  // "ws: session ended before the event was written"
extern const base::Error ErrSessionEndedBeforeAck;    // "ws: session ended before the server acked the event"

// Receives every server event: its name and the raw JSON of its data (the
// element after the name; empty when the event has none). Runs on Run's
// thread; no further frame is read, pings included, until it returns, so it
// must not wait for an acknowledgement there. It may call Send, SendCtx,
// SendAck and Stop.
// Server messages longer than Options::maxMessage (16 MiB) never reach it.
using MessageHandler = std::function<void(const std::string& event, std::string data)>;

// Waits between connection attempts (the back-off) and tells how long a
// session lived. Tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Returns when `d` has passed or `stop` has ended, whichever is first.
  virtual void Sleep(base::Duration d, const base::Context& stop) = 0;
  // The time on this clock; real (steady) time unless overridden.
  virtual base::Clock::time_point Now() { return base::Clock::now(); }
};
// Waits in real time.
std::shared_ptr<Clock> RealClock();

// Time limits of the link; the defaults are the production values.
struct Timing {
  base::Duration dial = std::chrono::seconds(45);       // whole opening handshake (TCP, proxy, TLS, upgrade)
  base::Duration read = std::chrono::seconds(65);       // silence that ends a session, renewed per frame
  base::Duration write = std::chrono::seconds(10);      // Send and SendAck frames, pongs, the close frame
  base::Duration writeCtx = std::chrono::seconds(30);   // SendCtx frames
  base::Duration handshake = std::chrono::seconds(10);  // each read and the write of the Socket.IO handshake
};

struct Options {
  std::shared_ptr<Clock> clock;  // null: RealClock()
  Timing timing;
  // The longest server message read, in bytes. Above the server's own
  // default (1 MB, which bounds only what it accepts) because its events can
  // carry more, such as the body of a tunnelled request. A longer message is
  // not read: it ends the session ("session ended: read: message too big"),
  // which counts as a failed attempt for the back-off.
  size_t maxMessage = 16 * 1024 * 1024;
};

// One link; see NewClient. All methods may be called from any thread.
class Client {
 public:
  // Stops the client and waits for connection hooks still running. Run must
  // have returned (or never been called) by then.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connection hook, started on a thread of its own after every
  // successful handshake (not waited for). Set once, before Run.
  void SetOnConnect(std::function<void()> fn);

  // Connects, serves one session at a time and reconnects with back-off
  // (5 s doubling to 120 s) until Stop. A session that lived at least 25 s
  // (one ping interval of the server) resets the back-off and the next
  // attempt follows at once; a shorter one counts as a failed attempt, so a
  // server that ends every session at once is not hammered. Why a session
  // ended is logged once ("session ended: ..."). Returns only after Stop,
  // once no message handler of this client runs any more; at once when Stop
  // came first.
  void Run();
  // Run, with Stop called when `stop` is requested (for a std::jthread).
  void Run(std::stop_token stop);

  // Fire-and-forget: queued (64 at most, dropped with a log line when full)
  // and written on the current or next session, in order. Never waits.
  void Send(const std::string& event, const nlohmann::ordered_json& data = nullptr);

  // Writes the event on the current session and returns once it was written,
  // or with the write error, ErrSessionEndedBeforeWrite, the context's
  // error, ErrClientStopped, or ErrNotConnected at once when no session is up.
  base::Error SendCtx(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data = nullptr);

  // Sends the event with a new acknowledgement id and returns the raw JSON of
  // the acknowledgement's first value ("" when it carries none), or an error
  // as SendCtx, or ErrSessionEndedBeforeAck when the session ends first.
  base::Result<std::string> SendAck(const base::Context& ctx, const std::string& event,
                                    const nlohmann::ordered_json& data = nullptr);

  // What SendAckAsync hands its callback: what SendAck would return.
  using AckCallback = std::function<void(base::Result<std::string>)>;

  // SendAck without waiting: returns at once, and `done` gets the outcome
  // once, on the thread that ends the call: the one that reads the
  // acknowledgement or fails the write (the link's I/O thread, or a caller
  // running it), the one that ends `ctx` or calls Stop, or this thread when
  // the call fails at once. When the queue of calls (32) is full the frame
  // waits for room in line, ahead of the callers blocked in SendCtx and
  // SendAck; the caller bounds how many it has in flight. `done` must not
  // block nor call SendCtx or SendAck; it may call Send, SendAckAsync (the
  // next call of a pipeline) and Stop. A pipeline stops at a failure: the
  // next call may then fail at once, on this thread, inside this callback.
  void SendAckAsync(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data,
                    AckCallback done);

  // Stops for good: the session ends with a close frame (code 1000) and Run
  // returns. Only signals and closes, never waits for a thread, so it is
  // safe from any thread, the message handler included, and more than once.
  void Stop();

  // True from a successful handshake until its session ends.
  bool IsConnected() const;

 private:
  friend std::unique_ptr<Client> NewClient(std::string, std::string, MessageHandler, std::shared_ptr<base::LogSink>,
                                           Options);
  friend struct detail::ClientAccess;

  struct hub;     // the queues and the writer's state; in client.cpp
  class session;  // what a connection asks of the client during one session

  Client(std::string serverURL, std::string ns, MessageHandler onMessage, std::shared_ptr<base::LogSink> sink,
         Options options);

  std::string buildURL() const;
  base::Error handshake(detail::Conn& conn);
  base::Result<std::string> encodeEvent(const std::string& event, const nlohmann::ordered_json& data,
                                        uint64_t ackID) const;
  void handleRaw(std::string_view frame);
  // Applies the reader rules to one frame: pings and acknowledgements at
  // once; true when it is an event, moved into `event`, for the handler.
  bool received(std::string_view frame, detail::Inbound& event);
  // Returns why the session ended.
  base::Error runSession(const std::shared_ptr<detail::Conn>& conn, uint64_t session);
  // Whether a frame taken from a queue is written on session `session`; a
  // frame of an earlier session is failed instead.
  static bool admit(const detail::Outgoing& frame, uint64_t session);
  // The writer's next job on session `session` (Session::Next); for tests.
  int nextFor(uint64_t session, detail::Outgoing& out);
  // SendAckAsync's frames waiting for room; for tests.
  size_t waitingForRoom() const;
  // Delivers a frame's write outcome; returns the error that ends the session.
  base::Error finishWrite(detail::Outgoing& frame, const base::Error& err);
  // Queues a call's frame, waiting for room; `awaited`: the caller waits in
  // await next (and may write it itself).
  base::Error sendBlocking(const base::Context& ctx, const std::string& event, std::string pkt, base::Duration limit,
                           uint64_t session, const std::shared_ptr<detail::Call>& call, bool awaited = true);
  // Waits until `call` has its outcome (the acknowledgement, or the write's
  // when it wants none), `ctx` ends or the client stops; `conn` is the
  // session's connection, which may run its I/O on this thread meanwhile.
  void await(const base::Context& ctx, const std::shared_ptr<detail::Call>& call, detail::Conn& conn);
  // A new acknowledgement slot; `done`, when given, gets the call's outcome
  // instead of a waiting caller, and the slot is dropped before it runs.
  std::pair<uint64_t, std::shared_ptr<detail::Call>> registerAck(AckCallback done = nullptr);
  void dropAck(uint64_t id);
  void deliverAck(uint64_t id, std::string value);
  base::Error endedBy(const base::Error& sessionEnded) const;
  void failPendingAcks();
  void failQueuedTunnelFrames(uint64_t session);
  std::pair<uint64_t, bool> currentSession() const;
  // The current session and its connection (null when none is up).
  std::pair<uint64_t, std::shared_ptr<detail::Conn>> currentConn() const;
  base::Error startHook();
  void joinHooks(bool all);

  const std::string serverURL_;
  const std::string namespace_;
  const MessageHandler onMessage_;
  const Options options_;
  const base::Logger logger_;

  mutable std::mutex mu_;                                   // taken before hub_->mu, never the other way round
  std::shared_ptr<detail::Conn> conn_;                      // guarded by mu_
  bool connected_ = false;                                  // guarded by mu_
  uint64_t session_ = 0;                                    // guarded by mu_
  uint64_t ackSeq_ = 0;                                     // guarded by mu_
  std::map<uint64_t, std::shared_ptr<detail::Call>> acks_;  // guarded by mu_

  base::Context stopCh_;  // cancelled once by Stop
  std::once_flag stopOnce_;
  std::function<void()> onConnect_;  // set before Run
  std::shared_ptr<hub> hub_;

  std::mutex hooksMu_;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> hooks_;  // guarded by hooksMu_
};

// A client for `serverURL` (http, https, ws or wss; a path is kept) in
// namespace `ns` ("/pm-agents"), handing every server event to onMessage.
// Log lines go to `logWriter` (the default sink when null) with "[ws] ".
std::unique_ptr<Client> NewClient(std::string serverURL, std::string ns, MessageHandler onMessage,
                                  std::shared_ptr<base::LogSink> logWriter = nullptr, Options options = {});

}  // namespace corvane::ws

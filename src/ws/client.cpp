// The link client: connection manager, session writer and reader, the
// three ways to send, and the acknowledgement table.

#include <algorithm>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "ws/internal.h"
#include "ws/ws.h"

namespace corvane::ws {

using namespace std::chrono_literals;

const base::Error ErrNotConnected = base::New("ws: not connected");
const base::Error ErrClientStopped = base::New("ws: client stopped");
const base::Error ErrSessionEndedBeforeWrite = base::New("ws: session ended before the event was written");
const base::Error ErrSessionEndedBeforeAck = base::New("ws: session ended before the server acked the event");

namespace {

constexpr base::Duration kInitialBackoff = 5s;
constexpr base::Duration kMaxBackoff = 120s;
constexpr base::Duration kLastingSession = 25s;  // the server's default ping interval
constexpr size_t kSendQueueSize = 64;
constexpr size_t kTunnelQueueSize = 32;
constexpr char kCloseNormal[] = "\x03\xe8";  // 1000, big-endian

class SystemClock final : public Clock {
 public:
  void Sleep(base::Duration d, const base::Context& stop) override { stop.WaitFor(d); }
};

}  // namespace

namespace detail {

base::Error handshake(Conn& conn, std::string_view ns, base::Duration limit, const base::Logger& logger,
                      const std::function<base::Clock::time_point()>& now) {
  auto open = conn.Read(limit);
  if (!open) return base::Wrapf(open.error(), "read EIO open: {}", open.error());
  if (open->empty() || (*open)[0] != '0') return base::Errorf("expected EIO open packet, got: {}", *open);
  logger.Printf("EIO open: {}", *open);

  if (auto err = writeFrame(conn, FrameKind::Text, fmt::format("40{},", ns), limit)) {
    return base::Wrapf(err, "send namespace connect: {}", err);
  }

  // The server's pings run from the open packet on, so one can come before
  // the answer when the server is slow to admit us.
  const auto deadline = now() + limit;
  for (;;) {
    const auto left = deadline - now();
    if (left <= base::Duration::zero()) {
      auto err = base::New("i/o timeout");
      return base::Wrapf(err, "read namespace confirm: {}", err);
    }
    auto answer = conn.Read(left);
    if (!answer) return base::Wrapf(answer.error(), "read namespace confirm: {}", answer.error());
    switch (readNamespaceAnswer(*answer, ns)) {
      case NamespaceAnswer::Confirmed:
        logger.Printf("namespace connected: {}", ns);
        return {};
      case NamespaceAnswer::Rejected:
        return base::Errorf("namespace connect rejected: {}", *answer);
      case NamespaceAnswer::Unexpected:
        return base::Errorf("unexpected namespace response: {}", *answer);
      case NamespaceAnswer::Ping:
        // Once the time is up the next turn fails the attempt instead.
        if (const auto rest = deadline - now(); rest > base::Duration::zero()) {
          if (auto err = writeFrame(conn, FrameKind::Text, "3", rest)) return base::Wrapf(err, "send pong: {}", err);
        }
        break;
    }
  }
}

}  // namespace detail

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- calls -----------------------------------------------------------------------

namespace detail {

void Call::FinishWrite(const base::Error& err) {
  std::unique_lock lk(mu);
  if (written) return;
  written = err;
  // A caller that waits for the acknowledgement wakes only when the write
  // failed: a written frame is no news to it.
  if (ended || (wantsAck && !err)) return;
  if (then) return endLocked(lk, {{}, err});
  wakeLocked(lk);
}

void Call::FinishAck(AckResult r) {
  std::unique_lock lk(mu);
  if (ack) return;  // a second acknowledgement for the same id
  if (then || ended) {
    ack.emplace();  // the slot is full; the value goes to `then`
    return endLocked(lk, std::move(r));
  }
  ack = std::move(r);
  wakeLocked(lk);
}

void Call::Fail(const base::Error& err) {
  std::unique_lock lk(mu);
  endLocked(lk, {{}, err});
}

void Call::endLocked(std::unique_lock<std::mutex>& lk, AckResult r) {
  if (ended || !then) return;
  ended = true;
  auto fn = std::move(then);
  then = nullptr;
  const base::Context c = std::move(ctx);
  const uint64_t hook = std::exchange(ctxHook, 0);
  lk.unlock();
  c.Unregister(hook);
  fn(std::move(r));
}

void Call::Wake() {
  std::unique_lock lk(mu);
  wakeLocked(lk);
}

void Call::wakeLocked(std::unique_lock<std::mutex>& lk) {
  // The caller runs the connection's I/O: it looks again when that returns.
  // Under mu, so that the connection outlives the call.
  if (leading) return leading->Interrupt();
  lk.unlock();
  cv.notify_one();
}

void Conn::Await(Call& call, const std::function<bool()>& ready) {
  std::unique_lock lk(call.mu);
  call.cv.wait(lk, ready);
}

}  // namespace detail

// Wakes `call` when `ctx` ends, for as long as it lives. Made without the
// call's lock held: an ended context runs the callback at once.
class CallWake {
 public:
  CallWake(const base::Context& ctx, const std::shared_ptr<detail::Call>& call) : ctx_(ctx) {
    id_ = ctx.OnDone([call] { call->Wake(); });
  }
  ~CallWake() { ctx_.Unregister(id_); }
  CallWake(const CallWake&) = delete;
  CallWake& operator=(const CallWake&) = delete;

 private:
  base::Context ctx_;
  uint64_t id_ = 0;
};

// The queues and the state of the writer, shared with the connection of the
// current session.
struct Client::hub {
  std::mutex mu;
  std::condition_variable room;              // tunnelQueue has room again
  std::deque<detail::Outgoing> sendQueue;    // guarded by mu; at most 64
  std::deque<detail::Outgoing> tunnelQueue;  // guarded by mu; at most 32
  size_t roomWaiters = 0;                    // guarded by mu; callers waiting for room
  // SendAckAsync's frames waiting for room, which they take before the
  // callers that wait on their threads; in the order they came.
  std::deque<detail::Outgoing> roomQueue;  // guarded by mu
  bool pong = false;                       // guarded by mu; a ping awaits its pong
  bool stopped = false;                    // guarded by mu
  uint64_t endedThrough = 0;               // guarded by mu; sessions up to this one have ended
  // The writer of the current session, and whether it waits for a Kick.
  detail::Conn* writer = nullptr;  // guarded by mu
  bool writerIdle = false;         // guarded by mu

  // After something was queued, under mu: the writer looks again when it
  // had nothing to do. `awaited`: the caller waits in Conn::Await next.
  void wakeWriter(bool awaited = false) {
    if (writer && writerIdle) {
      writerIdle = false;
      if (awaited) {
        writer->KickBeforeAwait();
      } else {
        writer->Kick();
      }
    }
  }
};

// The client as one session's connection sees it.
class Client::session final : public detail::Session {
 public:
  session(Client& c, uint64_t number) : c_(c), number_(number) {}

  Turn Next(detail::Outgoing& out, bool& more) override {
    hub& h = *c_.hub_;
    std::unique_lock lk(h.mu);
    more = false;
    for (;;) {
      // The session-bound queue is served only when nothing else is pending.
      if (h.stopped) return Turn::Close;
      if (h.pong) {
        h.pong = false;
        more = !h.sendQueue.empty() || !h.tunnelQueue.empty();
        return Turn::Pong;
      }
      std::deque<detail::Outgoing>& q = !h.sendQueue.empty() ? h.sendQueue : h.tunnelQueue;
      if (q.empty()) {
        h.writerIdle = true;
        return Turn::Idle;
      }
      const bool tunnel = &q == &h.tunnelQueue;
      out = std::move(q.front());
      q.pop_front();
      // One slot freed: it goes to the first frame waiting without a
      // thread, or one waiting caller is woken (a herd would fight over it).
      if (tunnel && !admitWaiting(h) && h.roomWaiters > 0) h.room.notify_one();
      if (c_.admit(out, number_)) {
        more = h.pong || !h.sendQueue.empty() || !h.tunnelQueue.empty();
        return Turn::Frame;
      }
      lk.unlock();
      if (out.done) out.done->FinishWrite(ErrSessionEndedBeforeWrite);
      out = detail::Outgoing{};
      lk.lock();
    }
  }

  base::Error Written(detail::Outgoing& frame, const base::Error& err) override { return c_.finishWrite(frame, err); }

  // Under h.mu: the first frame waiting for room that is still wanted (its
  // call may have ended meanwhile, by its context) takes the free slot.
  static bool admitWaiting(hub& h) {
    while (!h.roomQueue.empty()) {
      detail::Outgoing frame = std::move(h.roomQueue.front());
      h.roomQueue.pop_front();
      {
        std::lock_guard cl(frame.done->mu);
        if (frame.done->ended) continue;
      }
      h.tunnelQueue.push_back(std::move(frame));
      return true;
    }
    return false;
  }

  base::Error PongWritten(const base::Error& err) override {
    if (!err) return {};
    c_.logger_.Printf("write error on pong: {}", err);
    return base::Wrapf(err, "write error on pong: {}", err);
  }

  bool Received(std::string_view frame, detail::Inbound& event) override { return c_.received(frame, event); }

  void Dispatch(detail::Inbound& event) override {
    if (c_.onMessage_) c_.onMessage_(event.name, std::move(event.data));
  }

 private:
  Client& c_;
  const uint64_t number_;
};

std::unique_ptr<Client> NewClient(std::string serverURL, std::string ns, MessageHandler onMessage,
                                  std::shared_ptr<base::LogSink> logWriter, Options options) {
  return std::unique_ptr<Client>(
      new Client(std::move(serverURL), std::move(ns), std::move(onMessage), std::move(logWriter), std::move(options)));
}

Client::Client(std::string serverURL, std::string ns, MessageHandler onMessage, std::shared_ptr<base::LogSink> sink,
               Options options)
    : serverURL_(std::move(serverURL)),
      namespace_(std::move(ns)),
      onMessage_(std::move(onMessage)),
      options_([&] {
        if (!options.clock) options.clock = RealClock();
        return std::move(options);
      }()),
      logger_("[ws] ", std::move(sink)),
      stopCh_(base::Context::WithCancel(base::Context::Background())),
      hub_(std::make_shared<hub>()) {}

Client::~Client() {
  Stop();
  joinHooks(true);
}

void Client::SetOnConnect(std::function<void()> fn) { onConnect_ = std::move(fn); }

bool Client::IsConnected() const { return currentSession().second; }

std::pair<uint64_t, bool> Client::currentSession() const {
  std::lock_guard lk(mu_);
  return {session_, connected_};
}

std::pair<uint64_t, std::shared_ptr<detail::Conn>> Client::currentConn() const {
  std::lock_guard lk(mu_);
  return {session_, connected_ ? conn_ : nullptr};
}

// ---- packets -----------------------------------------------------------------

std::string Client::buildURL() const { return detail::buildURL(serverURL_); }

base::Error Client::handshake(detail::Conn& conn) {
  return detail::handshake(conn, namespace_, options_.timing.handshake, logger_);
}

base::Result<std::string> Client::encodeEvent(const std::string& event, const nlohmann::ordered_json& data,
                                              uint64_t ackID) const {
  return detail::encodeEvent(namespace_, event, data, ackID);
}

void Client::handleRaw(std::string_view frame) {
  detail::Inbound event;
  if (received(frame, event) && onMessage_) onMessage_(event.name, std::move(event.data));
}

bool Client::received(std::string_view frame, detail::Inbound& event) {
  auto in = detail::parseFrame(frame, namespace_);
  switch (in.kind) {
    case detail::Inbound::Kind::Ignore:
      return false;
    case detail::Inbound::Kind::Ping: {
      std::lock_guard lk(hub_->mu);
      hub_->pong = true;
      hub_->wakeWriter();
      return false;
    }
    case detail::Inbound::Kind::MalformedAck:
      logger_.Printf("malformed ack: {}", in.body);
      return false;
    case detail::Inbound::Kind::Ack:
      deliverAck(in.id, std::move(in.data));
      return false;
    case detail::Inbound::Kind::MalformedEvent:
      logger_.Printf("malformed event: {}", in.body);
      return false;
    case detail::Inbound::Kind::Event:
      event = std::move(in);
      return true;
  }
  return false;
}

// ---- connection manager and session ---------------------------------------------

void Client::Run(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { Stop(); });
  Run();
}

void Client::Run() {
  base::Duration backoff = kInitialBackoff;
  auto waitAndGrow = [&] {
    options_.clock->Sleep(backoff, stopCh_);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };
  while (!stopCh_.Done()) {
    const std::string url = buildURL();
    logger_.Printf("connecting to {} (namespace {})", url, namespace_);
    auto dialed = detail::Conn::Dial(url, options_.timing.dial, options_.maxMessage);
    if (!dialed) {
      logger_.Printf("connection failed: {} — retrying in {}", dialed.error(), base::FormatDuration(backoff));
      waitAndGrow();
      continue;
    }
    std::shared_ptr<detail::Conn> conn = std::move(*dialed);
    if (auto err = handshake(*conn)) {
      logger_.Printf("handshake failed: {} — retrying in {}", err, base::FormatDuration(backoff));
      conn->Close();
      conn.reset();
      waitAndGrow();
      continue;
    }

    const auto began = options_.clock->Now();  // before anyone can see the session up
    uint64_t session;
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
      connected_ = true;
      session = ++session_;
    }
    logger_.Print("connected");
    base::Error reason = onConnect_ ? startHook() : base::Error{};

    // The handlers of a session run inside it, on this thread, so they
    // never overlap and none runs once Run has returned.
    if (!reason) reason = runSession(conn, session);
    // A stop ends the session through its writer (the close frame) and by
    // closing the connection: when the reader sees the closed socket first,
    // the session still ended by the stop.
    if (reason) reason = endedBy(reason);

    conn->Close();
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      conn_.reset();
    }
    failQueuedTunnelFrames(session);
    failPendingAcks();
    conn.reset();
    // Only a session that stood for a while proves the server takes us: one
    // that ends at once (dropped after the handshake, or ended by an event too
    // big to read) would otherwise bring the next attempt at once, forever.
    const bool lasted = options_.clock->Now() - began >= kLastingSession;
    if (lasted || stopCh_.Done()) {
      logger_.Printf("session ended: {}", reason);
      logger_.Print("disconnected — will reconnect");
      backoff = kInitialBackoff;
      continue;
    }
    logger_.Printf("session ended: {} — retrying in {}", reason, base::FormatDuration(backoff));
    logger_.Print("disconnected — will reconnect");
    waitAndGrow();
  }
}

base::Error Client::runSession(const std::shared_ptr<detail::Conn>& conn, uint64_t number) {
  hub& h = *hub_;
  {
    std::lock_guard lk(h.mu);
    h.pong = false;  // a ping of the previous session is not answered on this one
    h.writer = conn.get();
    h.writerIdle = false;  // the connection asks once it starts
  }
  session s(*this, number);
  base::Error reason = conn->Serve(s, detail::SessionTiming{options_.timing.read, options_.timing.write});
  {
    std::lock_guard lk(h.mu);
    h.writer = nullptr;
    h.writerIdle = false;
  }
  return reason;
}

bool Client::admit(const detail::Outgoing& frame, uint64_t number) {
  return frame.session == 0 || frame.session == number;
}

int Client::nextFor(uint64_t number, detail::Outgoing& out) {
  bool more = false;
  return static_cast<int>(session(*this, number).Next(out, more));
}

size_t Client::waitingForRoom() const {
  std::lock_guard lk(hub_->mu);
  return hub_->roomQueue.size();
}

base::Error Client::finishWrite(detail::Outgoing& frame, const base::Error& err) {
  // A write cut short by Stop's close is the stop's doing.
  if (frame.done) frame.done->FinishWrite(err ? endedBy(err) : err);
  if (err) {
    logger_.Printf("write error on event {}: {}", frame.event, err);
    return base::Wrapf(err, "write error on event {}: {}", frame.event, err);
  }
  return {};
}

// Why the calls a session leaves behind fail: the stop when it ended the
// session. Stop marks itself before it wakes the writer or closes the
// connection, so the stop's reason wins whichever thread gets here first.
base::Error Client::endedBy(const base::Error& sessionEnded) const {
  return stopCh_.Done() ? ErrClientStopped : sessionEnded;
}

void Client::failQueuedTunnelFrames(uint64_t session) {
  const base::Error why = endedBy(ErrSessionEndedBeforeWrite);
  std::deque<detail::Outgoing> dropped;
  {
    std::lock_guard lk(hub_->mu);
    hub_->endedThrough = session;
    dropped.swap(hub_->tunnelQueue);
    for (auto& frame : hub_->roomQueue) dropped.push_back(std::move(frame));
    hub_->roomQueue.clear();
    if (hub_->roomWaiters > 0) hub_->room.notify_all();
  }
  for (auto& frame : dropped) {
    if (frame.done) frame.done->FinishWrite(why);
  }
}

void Client::Stop() {
  std::call_once(stopOnce_, [this] {
    // Every waiting call wakes through its own callback on stopCh_. Marked
    // before the writer or the connection learns of it: the session's end
    // then fails whatever it leaves behind with the stop's reason.
    stopCh_.Cancel();
    {
      std::lock_guard lk(hub_->mu);
      hub_->stopped = true;
      hub_->wakeWriter();
      if (hub_->roomWaiters > 0) hub_->room.notify_all();
    }
    // Calls that nobody waits for end here, as a waiting caller's would
    // (Fail passes over the others).
    std::vector<std::shared_ptr<detail::Call>> pending;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, call] : acks_) pending.push_back(call);
    }
    for (const auto& call : pending) call->Fail(ErrClientStopped);
  });
  std::lock_guard lk(mu_);
  if (conn_) conn_->Shutdown(options_.timing.write);
}

base::Error Client::startHook() {
  joinHooks(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(hooksMu_);
  try {
    hooks_.emplace_back(std::jthread([fn = onConnect_, finished] {
                          fn();
                          finished->store(true);
                        }),
                        finished);
  } catch (const std::system_error& e) {
    // Out of threads (a task limit): a session nobody announced would stand
    // idle, so it ends at once and the next attempt tries again.
    return base::Errorf("connect hook not started: {}", e.what());
  }
  return {};
}

void Client::joinHooks(bool all) {
  std::lock_guard lk(hooksMu_);
  for (auto it = hooks_.begin(); it != hooks_.end();) {
    if (all || it->second->load()) {
      it->first.join();
      it = hooks_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- sending ---------------------------------------------------------------------

void Client::Send(const std::string& event, const nlohmann::ordered_json& data) {
  auto pkt = encodeEvent(event, data, 0);
  if (!pkt) {
    logger_.Printf("cannot encode event {}: {} — dropped", event, pkt.error());
    return;
  }
  {
    std::lock_guard lk(hub_->mu);
    if (hub_->sendQueue.size() < kSendQueueSize) {
      hub_->sendQueue.push_back(detail::Outgoing{event, std::move(*pkt), options_.timing.write, 0, nullptr});
      hub_->wakeWriter();
      return;
    }
  }
  logger_.Printf("send queue full, dropping event {}", event);
}

base::Error Client::SendCtx(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data) {
  auto pkt = encodeEvent(event, data, 0);
  if (!pkt) return base::Wrapf(pkt.error(), "encode event {}: {}", event, pkt.error());
  auto [session, conn] = currentConn();
  if (!conn) return ErrNotConnected;
  auto call = std::make_shared<detail::Call>(/*wantsAck=*/false);
  if (auto err = sendBlocking(ctx, event, std::move(*pkt), options_.timing.writeCtx, session, call)) return err;
  await(ctx, call, *conn);
  std::lock_guard lk(call->mu);
  if (call->written) return *call->written;
  if (stopCh_.Done()) return ErrClientStopped;
  return ctx.Err();
}

// Queues the frame; a caller that waits then does so with await.
base::Error Client::sendBlocking(const base::Context& ctx, const std::string& event, std::string pkt,
                                 base::Duration limit, uint64_t session, const std::shared_ptr<detail::Call>& call,
                                 bool awaited) {
  hub& h = *hub_;
  std::unique_lock lk(h.mu);
  // Session 0 means any session: it never ends.
  const auto over = [&] { return session != 0 && session <= h.endedThrough; };
  auto free = [&] { return h.stopped || over() || h.tunnelQueue.size() < kTunnelQueueSize; };
  if (!awaited && !free()) {
    // Nobody waits on this thread: the frame waits for room in line.
    if (auto err = ctx.Err()) return err;
    h.roomQueue.push_back(detail::Outgoing{event, std::move(pkt), limit, session, call});
    return {};
  }
  if (!free()) {
    // The queue is full: wait for room (rare), woken by the writer, a stop,
    // the session's end or the context's end.
    lk.unlock();
    std::shared_ptr<hub> keep = hub_;
    const uint64_t id = ctx.OnDone([keep] {
      { std::lock_guard l(keep->mu); }
      keep->room.notify_all();
    });
    lk.lock();
    ++h.roomWaiters;
    h.room.wait(lk, [&] { return free() || ctx.Done(); });
    --h.roomWaiters;
    lk.unlock();
    ctx.Unregister(id);
    lk.lock();
  }
  auto refuse = [&](base::Error err) {
    // A slot meant for this caller goes to the next one waiting.
    if (h.roomWaiters > 0 && h.tunnelQueue.size() < kTunnelQueueSize) h.room.notify_one();
    return err;
  };
  if (h.stopped) return refuse(ErrClientStopped);
  if (auto err = ctx.Err()) return refuse(err);
  // Its session is already over: no later writer would take the frame.
  if (over()) return refuse(ErrSessionEndedBeforeWrite);
  h.tunnelQueue.push_back(detail::Outgoing{event, std::move(pkt), limit, session, call});
  h.wakeWriter(awaited);
  return {};
}

void Client::await(const base::Context& ctx, const std::shared_ptr<detail::Call>& call, detail::Conn& conn) {
  auto ready = [&] {
    if (call->wantsAck) return call->ack.has_value() || (call->written && *call->written);
    return call->written.has_value();
  };
  {
    std::lock_guard lk(call->mu);
    if (ready()) return;
  }
  // Each wait wakes only its own caller: on the outcome, on the context's
  // end (its deadline is the process timer's, not a timer of ours) or on a
  // stop.
  CallWake onCtx(ctx, call);
  CallWake onStop(stopCh_, call);
  conn.Await(*call, [&] { return ready() || ctx.Done() || stopCh_.Done(); });
}

base::Result<std::string> Client::SendAck(const base::Context& ctx, const std::string& event,
                                          const nlohmann::ordered_json& data) {
  auto [session, conn] = currentConn();
  if (!conn) return ErrNotConnected;
  const auto registered = registerAck();
  const uint64_t id = registered.first;
  const std::shared_ptr<detail::Call> call = registered.second;
  struct Dropper {
    Client* c;
    uint64_t id;
    ~Dropper() { c->dropAck(id); }
  } drop{this, id};

  auto pkt = encodeEvent(event, data, id);
  if (!pkt) return base::Wrapf(pkt.error(), "encode event {}: {}", event, pkt.error());
  if (auto err = sendBlocking(ctx, event, std::move(*pkt), options_.timing.write, session, call)) return err;

  // The write's success is no news: one wake-up at most, for the
  // acknowledgement or whatever ends the call first.
  await(ctx, call, *conn);
  std::lock_guard lk(call->mu);
  if (call->ack) {
    if (call->ack->err) return call->ack->err;
    return std::move(call->ack->data);
  }
  if (call->written && *call->written) return *call->written;
  if (stopCh_.Done()) return ErrClientStopped;
  return ctx.Err();
}

void Client::SendAckAsync(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data,
                          AckCallback done) {
  auto [session, conn] = currentConn();
  if (!conn) return done(ErrNotConnected);
  const auto [id, call] = registerAck(std::move(done));
  auto pkt = encodeEvent(event, data, id);
  if (!pkt) return call->Fail(base::Wrapf(pkt.error(), "encode event {}: {}", event, pkt.error()));
  if (auto err = sendBlocking(ctx, event, std::move(*pkt), options_.timing.write, session, call, /*awaited=*/false)) {
    return call->Fail(err);
  }
  // The context's end fails the call; the callback goes with the call's
  // outcome. An ended context runs it at once.
  const uint64_t hook = ctx.OnDone([ctx, weak = std::weak_ptr<detail::Call>(call)] {
    if (auto c = weak.lock()) c->Fail(ctx.Err());
  });
  std::unique_lock lk(call->mu);
  if (call->ended) {
    lk.unlock();
    ctx.Unregister(hook);
    return;
  }
  call->ctx = ctx;
  call->ctxHook = hook;
}

std::pair<uint64_t, std::shared_ptr<detail::Call>> Client::registerAck(AckCallback done) {
  auto call = std::make_shared<detail::Call>(/*wantsAck=*/true);
  std::lock_guard lk(mu_);
  uint64_t id = ++ackSeq_;
  if (done) {
    call->then = [this, id, done = std::move(done)](detail::Call::AckResult r) {
      dropAck(id);
      if (r.err) return done(std::move(r.err));
      done(std::move(r.data));
    };
  }
  acks_.emplace(id, call);
  return {id, call};
}

void Client::dropAck(uint64_t id) {
  std::lock_guard lk(mu_);
  acks_.erase(id);
}

void Client::deliverAck(uint64_t id, std::string value) {
  std::shared_ptr<detail::Call> call;
  {
    std::lock_guard lk(mu_);
    auto it = acks_.find(id);
    if (it != acks_.end()) call = it->second;
  }
  if (!call) {
    logger_.Printf("ack {} arrived with nobody waiting — ignored", id);
    return;
  }
  // The entry stays until its call removes it (SendAck, or SendAckAsync's
  // callback): a second acknowledgement for the same id finds the slot full.
  call->FinishAck({std::move(value), {}});
}

void Client::failPendingAcks() {
  std::map<uint64_t, std::shared_ptr<detail::Call>> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(acks_);
  }
  const base::Error why = endedBy(ErrSessionEndedBeforeAck);
  for (auto& [id, call] : pending) call->FinishAck({{}, why});
}

}  // namespace corvane::ws

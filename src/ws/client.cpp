// The link client: connection manager, session writer and reader, the
// three ways to send, and the acknowledgement table.

#include <algorithm>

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

class realClock final : public Clock {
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
  static const auto clock = std::make_shared<realClock>();
  return clock;
}

// Wakes the hub's waiters when `ctx` ends, for as long as it lives. Must not
// be made while holding the hub's lock: an ended context runs the callback at
// once, on this thread.
class ctxWake {
 public:
  template <typename Hub>
  ctxWake(const base::Context& ctx, const std::shared_ptr<Hub>& h) : ctx_(ctx) {
    id_ = ctx.OnDone([h] {
      { std::lock_guard lk(h->mu); }
      h->cv.notify_all();
    });
  }
  ~ctxWake() { ctx_.Unregister(id_); }
  ctxWake(const ctxWake&) = delete;
  ctxWake& operator=(const ctxWake&) = delete;

 private:
  base::Context ctx_;
  uint64_t id_ = 0;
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
  reader_ = {};  // asks the reader to stop, then joins it
  joinHooks(true);
}

void Client::SetOnConnect(std::function<void()> fn) { onConnect_ = std::move(fn); }

bool Client::IsConnected() const { return currentSession().second; }

std::pair<uint64_t, bool> Client::currentSession() const {
  std::lock_guard lk(mu_);
  return {session_, connected_};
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
  auto in = detail::parseFrame(frame, namespace_);
  switch (in.kind) {
    case detail::Inbound::Kind::Ignore:
      return;
    case detail::Inbound::Kind::Ping: {
      std::lock_guard lk(hub_->mu);
      hub_->pong = true;
    }
      hub_->cv.notify_all();
      return;
    case detail::Inbound::Kind::MalformedAck:
      logger_.Printf("malformed ack: {}", in.body);
      return;
    case detail::Inbound::Kind::Ack:
      deliverAck(in.id, std::move(in.data));
      return;
    case detail::Inbound::Kind::MalformedEvent:
      logger_.Printf("malformed event: {}", in.body);
      return;
    case detail::Inbound::Kind::Event:
      if (onMessage_) onMessage_(in.name, std::move(in.data));
      return;
  }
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
    if (onConnect_) startHook();

    const base::Error reason = runSession(conn, session);

    conn->Close();
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      conn_.reset();
    }
    failQueuedTunnelFrames(session);
    failPendingAcks();
    // The handler of the ended session returns before the next one can start,
    // so that handlers never overlap and none runs once Run has returned.
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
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

base::Error Client::runSession(const std::shared_ptr<detail::Conn>& conn, uint64_t session) {
  hub& h = *hub_;
  {
    std::lock_guard lk(h.mu);
    h.pong = false;  // a ping of the previous session is not answered on this one
    h.readerEnded = false;
    h.readerErr = {};
  }
  reader_ = std::jthread([this, conn](std::stop_token stop) { readLoop(stop, conn); });

  for (;;) {
    std::unique_lock lk(h.mu);
    h.cv.wait(lk,
              [&] { return h.readerEnded || h.stopped || h.pong || !h.sendQueue.empty() || !h.tunnelQueue.empty(); });
    // The session-bound queue is served only when nothing else is pending.
    if (h.readerEnded) return h.readerErr;
    if (h.stopped) {
      lk.unlock();
      writeClose(*conn);
      return ErrClientStopped;
    }
    if (h.pong) {
      h.pong = false;
      lk.unlock();
      if (auto err = writePong(*conn)) return err;
      continue;
    }
    std::deque<outgoing>& q = !h.sendQueue.empty() ? h.sendQueue : h.tunnelQueue;
    const bool tunnel = &q == &h.tunnelQueue;
    outgoing frame = std::move(q.front());
    q.pop_front();
    lk.unlock();
    if (tunnel) h.cv.notify_all();  // room for a waiting sendBlocking
    if (auto err = writeOutgoing(*conn, frame, session)) return err;
  }
}

void Client::readLoop(std::stop_token stop, std::shared_ptr<detail::Conn> conn) {
  std::stop_callback onStop(stop, [&conn] { conn->Close(); });
  base::Error err;
  while (!stop.stop_requested()) {
    auto frame = conn->Read(options_.timing.read);
    if (!frame) {
      err = base::Wrap(frame.error(), "read");
      break;
    }
    handleRaw(*frame);
  }
  if (!err) err = base::New("read: stopped");
  {
    std::lock_guard lk(hub_->mu);
    hub_->readerEnded = true;
    hub_->readerErr = std::move(err);
  }
  hub_->cv.notify_all();
}

base::Error Client::writeOutgoing(detail::Conn& conn, outgoing& frame, uint64_t session) {
  auto finish = [&](const base::Error& err) {
    if (!frame.done) return;
    {
      std::lock_guard lk(hub_->mu);
      if (!frame.done->value) frame.done->value = err;
    }
    hub_->cv.notify_all();
  };
  if (frame.session != 0 && frame.session != session) {
    finish(ErrSessionEndedBeforeWrite);
    return {};
  }
  auto err = detail::writeFrame(conn, detail::FrameKind::Text, frame.pkt, frame.timeout);
  finish(err);
  if (err) {
    logger_.Printf("write error on event {}: {}", frame.event, err);
    return base::Wrapf(err, "write error on event {}: {}", frame.event, err);
  }
  return {};
}

base::Error Client::writePong(detail::Conn& conn) {
  if (auto err = detail::writeFrame(conn, detail::FrameKind::Text, "3", options_.timing.write)) {
    logger_.Printf("write error on pong: {}", err);
    return base::Wrapf(err, "write error on pong: {}", err);
  }
  return {};
}

void Client::writeClose(detail::Conn& conn) {
  (void)detail::writeFrame(conn, detail::FrameKind::Close, std::string_view(kCloseNormal, 2), options_.timing.write);
}

void Client::failQueuedTunnelFrames(uint64_t session) {
  {
    std::lock_guard lk(hub_->mu);
    hub_->endedThrough = session;
    for (auto& frame : hub_->tunnelQueue) {
      if (frame.done && !frame.done->value) frame.done->value = ErrSessionEndedBeforeWrite;
    }
    hub_->tunnelQueue.clear();
  }
  hub_->cv.notify_all();
}

void Client::Stop() {
  std::call_once(stopOnce_, [this] {
    stopCh_.Cancel();
    {
      std::lock_guard lk(hub_->mu);
      hub_->stopped = true;
    }
    hub_->cv.notify_all();
  });
  std::lock_guard lk(mu_);
  if (conn_) conn_->Shutdown(options_.timing.write);
}

void Client::startHook() {
  joinHooks(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(hooksMu_);
  hooks_.emplace_back(std::jthread([fn = onConnect_, finished] {
                        fn();
                        finished->store(true);
                      }),
                      finished);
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
  bool full = false;
  {
    std::lock_guard lk(hub_->mu);
    if (hub_->sendQueue.size() >= kSendQueueSize) {
      full = true;
    } else {
      hub_->sendQueue.push_back(outgoing{event, std::move(*pkt), options_.timing.write, 0, nullptr});
    }
  }
  if (full) {
    logger_.Printf("send queue full, dropping event {}", event);
    return;
  }
  hub_->cv.notify_all();
}

base::Error Client::SendCtx(const base::Context& ctx, const std::string& event, const nlohmann::ordered_json& data) {
  auto pkt = encodeEvent(event, data, 0);
  if (!pkt) return base::Wrapf(pkt.error(), "encode event {}: {}", event, pkt.error());
  auto [session, connected] = currentSession();
  if (!connected) return ErrNotConnected;
  return sendBlocking(ctx, event, std::move(*pkt), options_.timing.writeCtx, session,
                      std::make_shared<slot<base::Error>>());
}

base::Error Client::sendBlocking(const base::Context& ctx, const std::string& event, std::string pkt,
                                 base::Duration limit, uint64_t session,
                                 const std::shared_ptr<slot<base::Error>>& done) {
  hub& h = *hub_;
  ctxWake wake(ctx, hub_);
  std::unique_lock lk(h.mu);
  h.cv.wait(lk, [&] {
    return h.stopped || ctx.Done() || session <= h.endedThrough || h.tunnelQueue.size() < kTunnelQueueSize;
  });
  if (h.stopped) return ErrClientStopped;
  if (auto err = ctx.Err()) return err;
  // Its session is already over: no later writer would take the frame.
  if (session <= h.endedThrough) return ErrSessionEndedBeforeWrite;
  h.tunnelQueue.push_back(outgoing{event, std::move(pkt), limit, session, done});
  h.cv.notify_all();

  h.cv.wait(lk, [&] { return done->value.has_value() || h.stopped || ctx.Done(); });
  if (done->value) return *done->value;
  if (h.stopped) return ErrClientStopped;
  return ctx.Err();
}

base::Result<std::string> Client::SendAck(const base::Context& ctx, const std::string& event,
                                          const nlohmann::ordered_json& data) {
  auto [session, connected] = currentSession();
  if (!connected) return ErrNotConnected;
  const auto registered = registerAck();
  const uint64_t id = registered.first;
  const std::shared_ptr<slot<ackResult>> waiter = registered.second;  // a lambda below captures it
  struct dropper {
    Client* c;
    uint64_t id;
    ~dropper() { c->dropAck(id); }
  } drop{this, id};

  auto pkt = encodeEvent(event, data, id);
  if (!pkt) return base::Wrapf(pkt.error(), "encode event {}: {}", event, pkt.error());
  if (auto err = sendBlocking(ctx, event, std::move(*pkt), options_.timing.write, session,
                              std::make_shared<slot<base::Error>>())) {
    return err;
  }

  hub& h = *hub_;
  ctxWake wake(ctx, hub_);
  std::unique_lock lk(h.mu);
  h.cv.wait(lk, [&] { return waiter->value.has_value() || h.stopped || ctx.Done(); });
  if (waiter->value) {
    ackResult r = std::move(*waiter->value);
    if (r.err) return r.err;
    return std::move(r.data);
  }
  if (h.stopped) return ErrClientStopped;
  return ctx.Err();
}

std::pair<uint64_t, std::shared_ptr<Client::slot<Client::ackResult>>> Client::registerAck() {
  auto waiter = std::make_shared<slot<ackResult>>();
  std::lock_guard lk(mu_);
  uint64_t id = ++ackSeq_;
  acks_.emplace(id, waiter);
  return {id, waiter};
}

void Client::dropAck(uint64_t id) {
  std::lock_guard lk(mu_);
  acks_.erase(id);
}

void Client::deliverAck(uint64_t id, std::string value) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto it = acks_.find(id);
    if (it != acks_.end()) {
      found = true;
      // A second acknowledgement for the same id finds the slot full.
      std::lock_guard hl(hub_->mu);
      if (!it->second->value) it->second->value = ackResult{std::move(value), {}};
    }
  }
  if (!found) {
    logger_.Printf("ack {} arrived with nobody waiting — ignored", id);
    return;
  }
  hub_->cv.notify_all();
}

void Client::failPendingAcks() {
  {
    std::lock_guard lk(mu_);
    std::lock_guard hl(hub_->mu);
    for (auto& [id, waiter] : acks_) {
      if (!waiter->value) waiter->value = ackResult{{}, ErrSessionEndedBeforeAck};
    }
    acks_.clear();
  }
  hub_->cv.notify_all();
}

}  // namespace corvane::ws

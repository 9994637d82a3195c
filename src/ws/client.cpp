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
constexpr size_t kSendQueueSize = 64;
constexpr size_t kTunnelQueueSize = 32;
constexpr char kCloseNormal[] = "\x03\xe8";  // 1000, big-endian

class realClock final : public Clock {
 public:
  void Sleep(base::Duration d, const base::Context& stop) override { stop.WaitFor(d); }
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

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
  if (reader_.joinable()) reader_.join();
  joinHooks(true);
}

void Client::SetOnConnect(std::function<void()> fn) { onConnect_ = std::move(fn); }

bool Client::IsConnected() const { return currentSession().second; }

std::pair<uint64_t, bool> Client::currentSession() const {
  std::lock_guard lk(mu_);
  return {session_, connected_};
}

// ---- packets -----------------------------------------------------------------

std::string Client::buildURL() const {
  std::string u = serverURL_;
  if (!u.empty() && u.back() == '/') u.pop_back();
  if (startsWith(u, "https://")) {
    u = "wss://" + u.substr(8);
  } else if (startsWith(u, "http://")) {
    u = "ws://" + u.substr(7);
  }
  return u + "/socket.io/?EIO=4&transport=websocket";
}

base::Error Client::handshake(detail::Conn& conn) {
  auto open = conn.Read(options_.timing.handshake);
  if (!open) return base::Wrapf(open.error(), "read EIO open: {}", open.error());
  if (open->empty() || (*open)[0] != '0') return base::Errorf("expected EIO open packet, got: {}", *open);
  logger_.Printf("EIO open: {}", *open);

  if (auto err = detail::writeFrame(conn, detail::FrameKind::Text, "40" + namespace_ + ",",
                                    options_.timing.handshake)) {
    return base::Wrapf(err, "send namespace connect: {}", err);
  }

  auto confirm = conn.Read(options_.timing.handshake);
  if (!confirm) return base::Wrapf(confirm.error(), "read namespace confirm: {}", confirm.error());
  if (startsWith(*confirm, "40" + namespace_ + ",")) {
    logger_.Printf("namespace connected: {}", namespace_);
    return {};
  }
  if (startsWith(*confirm, "44")) return base::Errorf("namespace connect rejected: {}", *confirm);
  return base::Errorf("unexpected namespace response: {}", *confirm);
}

base::Result<std::string> Client::encodeEvent(const std::string& event, const nlohmann::ordered_json& data,
                                              uint64_t ackID) const {
  auto json = detail::encodeData(data);
  if (!json) return json.error();
  std::string pkt = "42" + namespace_ + ",";
  if (ackID != 0) pkt += std::to_string(ackID);
  pkt += detail::buildArray(event, *json);
  return pkt;
}

void Client::handleRaw(std::string_view frame) {
  if (frame == "2") {
    {
      std::lock_guard lk(hub_->mu);
      hub_->pong = true;
    }
    hub_->cv.notify_all();
    return;
  }
  if (frame == "3") return;
  if (frame.empty() || frame[0] != '4') return;
  const bool isAck = frame.size() >= 2 && frame[1] == '3';
  if (!isAck && (frame.size() < 2 || frame[1] != '2')) return;

  std::string_view body = frame.substr(2);
  const std::string prefix = namespace_ + ",";
  if (startsWith(body, prefix)) {
    body.remove_prefix(prefix.size());
  } else if (!body.empty() && body[0] == '/') {
    return;  // another namespace
  }

  if (isAck) {
    auto ack = detail::parseAck(body);
    if (!ack) {
      logger_.Printf("malformed ack: {}", body);
      return;
    }
    deliverAck(ack->id, ack->values.empty() ? std::string() : std::move(ack->values[0]));
    return;
  }

  auto values = detail::decodeRawArray(body);
  if (!values || values->empty()) {
    logger_.Printf("malformed event: {}", body);
    return;
  }
  auto name = base::ParseJSON((*values)[0]);
  if (!name || !name->is_string()) return;
  std::string data = values->size() >= 2 ? std::move((*values)[1]) : std::string();
  if (onMessage_) onMessage_(name->get<std::string>(), std::move(data));
}

// ---- connection manager and session ---------------------------------------------

void Client::Run() {
  base::Duration backoff = kInitialBackoff;
  auto waitAndGrow = [&] {
    options_.clock->Sleep(backoff, stopCh_);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };
  while (!stopCh_.Done()) {
    const std::string url = buildURL();
    logger_.Printf("connecting to {} (namespace {})", url, namespace_);
    auto dialed = detail::Conn::Dial(url, options_.timing.dial);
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

    uint64_t session;
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
      connected_ = true;
      session = ++session_;
    }
    logger_.Print("connected");
    if (onConnect_) startHook();

    runSession(conn, session);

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
    if (reader_.joinable()) reader_.join();
    conn.reset();
    logger_.Print("disconnected — will reconnect");
    backoff = kInitialBackoff;
  }
}

void Client::runSession(const std::shared_ptr<detail::Conn>& conn, uint64_t session) {
  hub& h = *hub_;
  {
    std::lock_guard lk(h.mu);
    h.pong = false;  // a ping of the previous session is not answered on this one
    h.readerEnded = false;
  }
  reader_ = std::thread(&Client::readLoop, this, conn);

  for (;;) {
    std::unique_lock lk(h.mu);
    h.cv.wait(lk, [&] {
      return h.readerEnded || h.stopped || h.pong || !h.sendQueue.empty() || !h.tunnelQueue.empty();
    });
    // The session-bound queue is served only when nothing else is pending.
    if (h.readerEnded) return;
    if (h.stopped) {
      lk.unlock();
      writeClose(*conn);
      return;
    }
    if (h.pong) {
      h.pong = false;
      lk.unlock();
      if (!writePong(*conn)) return;
      continue;
    }
    std::deque<outgoing>& q = !h.sendQueue.empty() ? h.sendQueue : h.tunnelQueue;
    const bool tunnel = &q == &h.tunnelQueue;
    outgoing frame = std::move(q.front());
    q.pop_front();
    lk.unlock();
    if (tunnel) h.cv.notify_all();  // room for a waiting sendBlocking
    if (!writeOutgoing(*conn, frame, session)) return;
  }
}

void Client::readLoop(std::shared_ptr<detail::Conn> conn) {
  for (;;) {
    auto frame = conn->Read(options_.timing.read);
    if (!frame) break;
    handleRaw(*frame);
  }
  {
    std::lock_guard lk(hub_->mu);
    hub_->readerEnded = true;
  }
  hub_->cv.notify_all();
}

bool Client::writeOutgoing(detail::Conn& conn, outgoing& frame, uint64_t session) {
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
    return true;
  }
  auto err = detail::writeFrame(conn, detail::FrameKind::Text, frame.pkt, frame.timeout);
  finish(err);
  if (err) {
    logger_.Printf("write error on event {}: {}", frame.event, err);
    return false;
  }
  return true;
}

bool Client::writePong(detail::Conn& conn) {
  if (auto err = detail::writeFrame(conn, detail::FrameKind::Text, "3", options_.timing.write)) {
    logger_.Printf("write error on pong: {}", err);
    return false;
  }
  return true;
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
  hooks_.emplace_back(std::thread([fn = onConnect_, finished] {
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
  auto [id, waiter] = registerAck();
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

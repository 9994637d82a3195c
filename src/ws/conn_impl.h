#pragma once

// The WebSocket connection on Boost.Beast, for conn.cpp (ws://) and
// conn_tls.cpp (wss://): each compiles one kind of stream, so that the code
// of the other kind stays apart in the program and out of memory when it is
// not used. Not for use outside package ws.
//
// Each connection has one I/O context that owns the stream. The handshake
// posts each operation to it and waits for it; a session then runs in it
// alone: one continuous read loop and a writer that takes the
// client's frames back to back. One timer per connection closes the socket
// when a deadline passes, which is the only way an operation in flight can
// be cut short.
//
// One thread at a time runs the connection's I/O (the leader): its own I/O
// thread, or a caller waiting in Await for its outcome. A caller that finds
// nobody leading writes its frame and reads the answer on its own thread,
// so a call made one after the other needs no wake-up between threads; the
// others wait on their own call until it completes or the lead is handed to
// them. The I/O thread takes the lead back once it has been free for a
// moment, so that events, pings and deadlines are served between calls.

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/ipv4.h"
#include "ws/internal.h"
#include "ws/ws.h"

namespace corvane::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace conn {

inline constexpr char kClosedText[] = "use of closed network connection";
inline constexpr char kTimeoutText[] = "i/o timeout";

// Completion of one posted operation, shared between the I/O and the
// caller that waits for it.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
  base::Error err;        // guarded by mu
  std::string data;       // guarded by mu

  void Finish(base::Error e, std::string d = {}) {
    {
      std::lock_guard lk(mu);
      finished = true;
      err = std::move(e);
      data = std::move(d);
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished; });
  }
};

inline bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return base::ParseIPv4(host) || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What an operation's failure reads as: the limit's own text when its timer
// cut it short.
inline base::Error ioError(const error_code& ec, bool timedOut) {
  if (timedOut) return base::New(kTimeoutText);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::New(kClosedText);
  return base::New(ec.message());
}

// The read error of a close frame from the peer, with its code and reason.
inline base::Error closedByPeer(const websocket::close_reason& cr) {
  std::string_view reason(cr.reason.data(), cr.reason.size());
  if (reason.empty()) return base::Errorf("websocket: close {}", cr.code);
  return base::Errorf("websocket: close {}: {}", cr.code, base::Quote(reason));
}

template <bool kTls>
class ConnImpl final : public Conn {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>,
                                    websocket::stream<beast::tcp_stream, false>>;
  using TimePoint = base::Clock::time_point;
  static constexpr TimePoint kNever = TimePoint::max();

 public:
  ConnImpl(std::unique_ptr<ssl::context> tls, size_t maxMessage)
      : maxMessage_(maxMessage),
        exec_(ioc_.get_executor()),
        tls_(std::move(tls)),
        ws_(makeStream()),
        resolver_(exec_),
        deadlineTimer_(exec_),
        dialTimer_(exec_),
        work_(asio::make_work_guard(ioc_)),
        io_([this](std::stop_token stop) { ioLoop(stop); }) {}

  ~ConnImpl() override {
    asio::post(exec_, [this] { hardClose(); });
    io_.request_stop();
    io_.join();
  }

  base::Error Dial(const Endpoint& ep, const std::optional<Proxy>& proxy, base::Duration limit) {
    auto done = std::make_shared<Done>();
    asio::post(exec_, [this, limit] {
      if (limit <= base::Duration::zero() || limit == base::Duration::max()) return;
      dialTimer_.expires_after(limit);
      dialTimer_.async_wait([this](error_code ec) {
        if (ec || dialed_) return;
        dialTimedOut_ = true;
        resolver_.cancel();
        hardClose();
      });
    });
    asio::co_spawn(exec_, dialSteps(ep, proxy), [this, done](std::exception_ptr ex, base::Error err) {
      dialed_ = true;
      dialTimer_.cancel();
      if (ex) {
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          err = base::Errorf("dial: {}", e.what());
        }
      }
      if (err) hardClose();
      done->Finish(std::move(err));
    });
    nudge();
    done->Wait();
    return done->err;
  }

  base::Result<std::string> Read(base::Duration limit) override {
    auto done = std::make_shared<Done>();
    asio::post(exec_, [this, done, limit] {
      if (closed_) return done->Finish(base::New(kClosedText));
      startRead(limit, [this, done](base::Error err) {
        if (err) return done->Finish(std::move(err));
        done->Finish({}, beast::buffers_to_string(readBuf_.data()));
      });
    });
    nudge();
    done->Wait();
    if (done->err) return done->err;
    return std::move(done->data);
  }

  base::Error Write(FrameKind kind, std::string_view bytes, base::Duration limit) override {
    auto done = std::make_shared<Done>();
    if (kind == FrameKind::Close) {
      uint16_t code =
          bytes.size() >= 2
              ? static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]))
              : static_cast<uint16_t>(websocket::close_code::normal);
      asio::post(exec_, [this, done, code, limit] {
        if (closed_) return done->Finish(base::New(kClosedText));
        awaitClose(code, limit, [done](base::Error e) { done->Finish(std::move(e)); });
      });
    } else {
      // The caller blocks until the write ends, so its bytes stay put.
      asio::post(exec_, [this, done, bytes, limit] {
        if (closed_) return done->Finish(base::New(kClosedText));
        startWrite(asio::buffer(bytes.data(), bytes.size()), limit,
                   [done](base::Error err) { done->Finish(std::move(err)); });
      });
    }
    nudge();
    done->Wait();
    return done->err;
  }

  void Shutdown(base::Duration limit) override {
    asio::post(exec_, [this, limit] {
      if (closed_ || closing_) return;
      // A data write in flight would hold the close frame back for up to its
      // own limit: cut it short instead.
      if (writing_) return hardClose();
      startClose(static_cast<uint16_t>(websocket::close_code::normal), limit);
    });
    nudge();
  }

  void Close() override {
    asio::post(exec_, [this] { hardClose(); });
    nudge();
  }

  base::Error Serve(Session& s, const SessionTiming& timing) override {
    asio::post(exec_, [this, &s, timing] {
      session_ = &s;
      timing_ = timing;
      ending_ = false;
      endReason_ = {};
      if (closed_) return endSession(base::Wrap(base::New(kClosedText), "read"));
      readOn();
      pump();
    });
    nudge();
    std::unique_lock lk(serveMu_);
    for (;;) {
      serveCv_.wait(lk, [&] { return ended_ || event_.has_value(); });
      if (event_) {
        Inbound ev = std::move(*event_);
        event_.reset();
        lk.unlock();
        s.Dispatch(ev);
        asio::post(exec_, [this] {
          paused_ = false;
          readOn();
        });
        nudge();
        lk.lock();
        continue;
      }
      ended_ = false;
      return std::move(endReason_);
    }
  }

  void Kick() override {
    asio::post(exec_, [this] { pump(); });
    nudge();
  }

  void KickBeforeAwait() override {
    asio::post(exec_, [this] { pump(); });
  }

  void Await(Call& call, const std::function<bool()>& ready) override {
    std::unique_lock ll(leadMu_);
    for (;;) {
      {
        std::lock_guard lk(call.mu);
        if (ready()) return;
      }
      if (lead_ == Lead::None) {
        lead_ = Lead::Caller;
      } else {
        const Followed f = follow(ll, call, ready);
        if (f == Followed::Ready) return;
        if (f == Followed::Again) continue;
      }
      ll.unlock();
      const bool ran = lead(call, ready);
      ll.lock();
      handOver();
      if (!ran) break;
    }
    // The I/O has ended (the connection is going): wait as anyone would.
    ll.unlock();
    Conn::Await(call, ready);
  }

  void Interrupt() override {
    // The leader's own completions need no interruption: it looks again
    // after each handler.
    if (leader() == this) return;
    asio::post(ioc_, [] {});
  }

 private:
  // ---- who runs the I/O ----

  enum class Lead { Io, Caller, None };

  // How long the lead stays free after a caller's call before the I/O
  // thread takes it back: long enough for the next call of a caller that
  // sends one after the other, short for what waits on the socket meanwhile.
  static constexpr base::Duration kLeadGrace = std::chrono::milliseconds(2);

  static const void*& leader() {
    static thread_local const void* current = nullptr;
    return current;
  }

  enum class Followed {
    Ready,   // the call has its outcome; leadMu_ is not held
    Handed,  // the lead was handed to this caller; leadMu_ is held
    Again,   // look again; leadMu_ is held
  };

  // Entered under leadMu_: waits on `call` while another thread leads.
  Followed follow(std::unique_lock<std::mutex>& ll, Call& call, const std::function<bool()>& ready) {
    // A lone caller asks the I/O thread, which sits in its wait for the
    // socket, for the lead; it is handed over after one handler. Callers
    // that come while others wait leave it where it is, and only the one
    // that asked takes leadMu_ again when its wait ends.
    const bool ask = lead_ == Lead::Io && asked_ == nullptr && waiting_.load(std::memory_order_relaxed) == 0;
    if (ask) {
      asked_ = &call;
      attention_.store(true, std::memory_order_release);
      asio::post(ioc_, [] {});
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    ll.unlock();
    {
      std::unique_lock lk(call.mu);
      call.cv.wait(lk, [&] { return call.handedLead || ready(); });
    }
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (!ask) return Followed::Ready;
    ll.lock();
    if (asked_ == &call) asked_ = nullptr;
    // Handed over after this wait ended, or not at all: decided under leadMu_.
    std::lock_guard lk(call.mu);
    return std::exchange(call.handedLead, false) ? Followed::Handed : Followed::Again;
  }

  // Runs the I/O on this thread until `ready` holds; false when the I/O
  // has ended first.
  bool lead(Call& call, const std::function<bool()>& ready) {
    {
      std::lock_guard lk(call.mu);
      call.leading = this;
    }
    leader() = this;
    bool ran = true;
    for (;;) {
      {
        std::lock_guard lk(call.mu);
        if (ready()) break;
      }
      if (ioc_.run_one() == 0) {
        ran = false;
        break;
      }
    }
    leader() = nullptr;
    std::lock_guard lk(call.mu);
    call.leading = nullptr;
    return ran;
  }

  // Under leadMu_, by a caller that stops leading: while others wait the
  // I/O thread takes over (one thread reading for many callers, with one
  // wake-up each, and the callers' stacks stay shallow); else the lead stays
  // free for a moment, for this caller's next call.
  void handOver() {
    if (waiting_.load(std::memory_order_relaxed) > 0 || wanted_ || stopping_) {
      lead_ = Lead::None;
      wanted_ = true;
      ioCv_.notify_one();
      return;
    }
    lead_ = Lead::None;
    freeSince_ = base::Clock::now();
  }

  // Under leadMu_, by the I/O thread asked to yield: the lead goes to the
  // caller waiting for it.
  void yieldTo(Call& next) {
    lead_ = Lead::Caller;
    {
      std::lock_guard lk(next.mu);
      next.handedLead = true;
    }
    next.cv.notify_one();
  }

  // Work was posted from outside the I/O: when nobody leads, the I/O
  // thread takes the lead at once.
  void nudge() {
    std::lock_guard ll(leadMu_);
    if (lead_ != Lead::None) return;
    wanted_ = true;
    ioCv_.notify_one();
  }

  void ioLoop(std::stop_token stop) {
    std::stop_callback onStop(stop, [this] {
      {
        std::lock_guard ll(leadMu_);
        stopping_ = true;
        attention_.store(true, std::memory_order_release);
      }
      ioCv_.notify_one();
      // The loop ends once the work under way is done.
      asio::post(ioc_, [this] { work_.reset(); });
    });
    std::unique_lock ll(leadMu_);
    for (;;) {
      // A caller's release does not wake this thread: it looks again after
      // the grace, and takes the lead once it has been free that long.
      while (!(lead_ == Lead::None && (stopping_ || wanted_ || base::Clock::now() - freeSince_ >= kLeadGrace))) {
        if (lead_ == Lead::None && !stopping_ && !wanted_) {
          ioCv_.wait_until(ll, freeSince_ + kLeadGrace);
        } else {
          ioCv_.wait_for(ll, kLeadGrace);
        }
      }
      lead_ = Lead::Io;
      wanted_ = false;
      ll.unlock();
      for (;;) {
        // The lock only when asked: callers waiting in Await take it too.
        if (attention_.load(std::memory_order_acquire)) {
          ll.lock();
          attention_.store(false, std::memory_order_relaxed);
          if (stopping_) {
            ll.unlock();
            ioc_.run();
            return;
          }
          if (Call* asker = std::exchange(asked_, nullptr)) {
            // Handed only to a lone waiter: with others waiting, this
            // thread reads for all of them.
            if (waiting_.load(std::memory_order_relaxed) == 1) {
              yieldTo(*asker);
              break;  // with ll held
            }
          }
          ll.unlock();
        }
        if (ioc_.run_one() == 0) {
          // Out of work without a stop cannot happen while the guard lives.
          std::lock_guard l(leadMu_);
          stopping_ = true;
          attention_.store(true, std::memory_order_release);
        }
      }
    }
  }

  Stream makeStream() {
    if constexpr (kTls) {
      return Stream(exec_, *tls_);
    } else {
      return Stream(exec_);
    }
  }

  // ---- deadlines ----
  //
  // One timer per connection watches the read, the write and the close
  // deadlines together. Renewing a deadline only moves a time stamp; the
  // timer is re-armed only when a deadline comes before the time it is set
  // for, and when it fires early it sets itself for what is due next.

  void watch() {
    const TimePoint next = std::min({readDeadline_, writeDeadline_, closeDeadline_});
    if (next == kNever || next >= timerAt_) return;
    timerAt_ = next;
    deadlineTimer_.expires_at(next);
    deadlineTimer_.async_wait([this, next](error_code ec) {
      if (ec || next != timerAt_) return;  // re-armed meanwhile
      timerAt_ = kNever;
      const TimePoint now = base::Clock::now();
      if (readDeadline_ <= now) readTimedOut_ = true;
      if (writeDeadline_ <= now) writeTimedOut_ = true;
      if (closeDeadline_ <= now) closeTimedOut_ = true;
      if (readTimedOut_ || writeTimedOut_ || closeTimedOut_) return hardClose();
      watch();
    });
  }

  static TimePoint deadlineIn(base::Duration limit) {
    if (limit <= base::Duration::zero() || limit == base::Duration::max()) return kNever;
    return base::Clock::now() + limit;
  }

  // ---- reads and writes, in the I/O context ----

  // Reads one message into readBuf_ within `limit`. The completions are
  // kept type-erased, so that the stream's read and write operations are
  // compiled once per stream kind, not once per caller.
  void startRead(base::Duration limit, std::function<void(base::Error)> onRead) {
    reading_ = true;
    readTimedOut_ = false;
    readDeadline_ = deadlineIn(limit);
    watch();
    readBuf_.clear();
    readDone_ = std::move(onRead);
    ws_.async_read(readBuf_, [this](error_code ec, size_t) {
      reading_ = false;
      readDeadline_ = kNever;
      auto done = std::move(readDone_);
      if (ec == websocket::error::closed) return done(closedByPeer(ws_.reason()));
      if (ec == websocket::error::message_too_big) return done(base::New("message too big"));
      if (ec) return done(ioError(ec, readTimedOut_));
      done(base::Error());
    });
  }

  void startWrite(asio::const_buffer bytes, base::Duration limit, std::function<void(base::Error)> onWritten) {
    writing_ = true;
    writeTimedOut_ = false;
    writeDeadline_ = deadlineIn(limit);
    watch();
    writeDone_ = std::move(onWritten);
    ws_.text(true);
    ws_.async_write(bytes, [this](error_code ec, size_t) {
      writing_ = false;
      writeDeadline_ = kNever;
      auto done = std::move(writeDone_);
      done(ec ? ioError(ec, writeTimedOut_) : base::Error());
    });
  }

  // The close frame with `code`; a close already under way (started by
  // Shutdown) is the one waited for.
  template <typename F>
  void awaitClose(uint16_t code, base::Duration limit, F onClosed) {
    closeWaiters_.emplace_back(std::move(onClosed));
    if (!closing_) startClose(code, limit);
  }

  void startClose(uint16_t code, base::Duration limit) {
    closing_ = true;
    closeTimedOut_ = false;
    closeDeadline_ = deadlineIn(limit);
    watch();
    ws_.async_close(websocket::close_reason(code), [this](error_code ec) {
      closeDeadline_ = kNever;
      base::Error err = ec ? ioError(ec, closeTimedOut_) : base::Error();
      hardClose();
      auto waiters = std::move(closeWaiters_);
      closeWaiters_.clear();
      for (auto& w : waiters) w(err);
    });
  }

  // Runs in the I/O context.
  void hardClose() {
    if (closed_) return;
    closed_ = true;
    readDeadline_ = writeDeadline_ = closeDeadline_ = kNever;
    timerAt_ = kNever;
    deadlineTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // ---- the session, in the I/O context ----

  // The next read of the session, unless one runs, an event's handler runs
  // or the session is ending.
  void readOn() {
    if (!session_ || ending_ || reading_ || paused_) return;
    startRead(timing_.read, [this](base::Error err) {
      if (err) return endSession(base::Wrap(err, "read"), /*fromRead=*/true);
      if (ending_) return settle();
      const auto data = readBuf_.cdata();
      Inbound ev;
      if (session_->Received(std::string_view(static_cast<const char*>(data.data()), data.size()), ev)) {
        // Nothing more is read until the handler has returned.
        paused_ = true;
        std::lock_guard lk(serveMu_);
        event_ = std::move(ev);
        serveCv_.notify_one();
      }
      // A rare big message does not keep its buffer for the session's life.
      if (readBuf_.capacity() > kKeptReadBuffer) readBuf_.shrink_to_fit();
      readOn();
    });
  }

  // Writes what the session hands over, one frame after the other, until it
  // has nothing more (then Kick starts it again).
  void pump() {
    if (!session_ || ending_ || writing_) return;
    bool more = false;
    const Session::Turn turn = session_->Next(current_, more);
    // While frames wait behind the one written, the socket is corked, so
    // that a burst leaves in full segments rather than one per frame; the
    // first moment nothing waits, it is uncorked and what it holds goes.
    cork(more && turn != Session::Turn::Close);
    switch (turn) {
      case Session::Turn::Idle:
        return;
      case Session::Turn::Frame:
        return startWrite(asio::buffer(current_.pkt), current_.timeout, [this](base::Error err) {
          base::Error reason = session_->Written(current_, err);
          current_ = Outgoing{};
          if (reason) return endSession(std::move(reason));
          if (ending_) return settle();
          pump();
        });
      case Session::Turn::Pong:
        return startWrite(asio::buffer("3", 1), timing_.write, [this](base::Error err) {
          if (base::Error reason = session_->PongWritten(err)) return endSession(std::move(reason));
          if (ending_) return settle();
          pump();
        });
      case Session::Turn::Close:
        if (closed_) return endSession(base::Error());
        writing_ = true;  // nothing more is written
        return awaitClose(static_cast<uint16_t>(websocket::close_code::normal), timing_.write, [this](base::Error) {
          writing_ = false;
          endSession(base::Error());
        });
    }
  }

  void cork(bool on) {
    if (on == corked_ || closed_) return;
    corked_ = on;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>(on),
                                                     ignored);
  }

  // The session ends with `reason` (none: the client stopped) once its read
  // and write have returned. A read that fails because a write failed (or
  // timed out) and closed the socket does not hide the write's error.
  void endSession(base::Error reason, bool fromRead = false) {
    if (!ending_) {
      ending_ = true;
      endedByRead_ = fromRead;
      endReason_ = reason ? std::move(reason) : ErrClientStopped;
      hardClose();
    } else if (endedByRead_ && !fromRead && reason) {
      endedByRead_ = false;
      endReason_ = std::move(reason);
    }
    settle();
  }

  void settle() {
    if (!session_ || reading_ || writing_) return;
    session_ = nullptr;
    std::lock_guard lk(serveMu_);
    ended_ = true;
    serveCv_.notify_one();
  }

  static constexpr size_t kKeptReadBuffer = 64 * 1024;

  asio::awaitable<base::Error> dialSteps(Endpoint ep, std::optional<Proxy> proxy) {
    auto use = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    auto fail = [this](std::string_view step, const error_code& ec) {
      return base::Errorf("{}: {}", step, dialTimedOut_ ? kTimeoutText : ec.message());
    };
    error_code ec;
    auto& tcpStream = beast::get_lowest_layer(ws_);

    const std::string& host = proxy ? proxy->host : ep.host;
    const std::string& port = proxy ? proxy->port : ep.port;
    std::string where =
        fmt::format("dial tcp {}", host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                       : fmt::format("{}:{}", host, port));
    auto results = co_await resolver_.async_resolve(host, port, use(ec));
    if (ec) co_return fail(where, ec);
    co_await tcpStream.async_connect(results, use(ec));
    if (ec) co_return fail(where, ec);
    // Small frames go out at once, as Go's dialer has them by default.
    tcpStream.socket().set_option(tcp::no_delay(true), ec);

    if (proxy) {
      // CONNECT tunnel: the proxy's answer must be 200 before anything else
      // goes over the connection.
      std::string authority = ep.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", ep.host, ep.port)
                                                                     : fmt::format("{}:{}", ep.host, ep.port);
      std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
      if (!proxy->authorization.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", proxy->authorization);
      req += "\r\n";
      co_await asio::async_write(tcpStream, asio::buffer(req), use(ec));
      if (ec) co_return fail("proxy CONNECT", ec);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      co_await http::async_read_header(tcpStream, buf, parser, use(ec));
      if (ec) co_return fail("proxy CONNECT", ec);
      const auto& res = parser.get();
      if (res.result_int() != 200) {
        auto reason = res.reason();
        co_return base::Errorf("proxy CONNECT: {} {}", res.result_int(), std::string(reason.data(), reason.size()));
      }
    }

    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (isIPLiteral(ep.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, ep.host.c_str());
      }
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use(ec));
      if (ec) {
        std::string msg = dialTimedOut_ ? kTimeoutText : ec.message();
        long verify = SSL_get_verify_result(ssl);
        if (!dialTimedOut_ && verify != X509_V_OK) {
          msg += fmt::format(": {}", X509_verify_cert_error_string(verify));
        }
        co_return base::Errorf("tls: {}", msg);
      }
    }

    // The stream keeps no timers of its own: every limit is ours.
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
    ws_.read_message_max(maxMessage_);
    co_await ws_.async_handshake(ep.hostHeader, ep.target, use(ec));
    if (ec) co_return fail("websocket handshake", ec);
    co_return base::Error();
  }

  const size_t maxMessage_;
  asio::io_context ioc_{1};
  asio::io_context::executor_type exec_;
  std::unique_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer deadlineTimer_;
  asio::steady_timer dialTimer_;
  beast::flat_buffer readBuf_;

  // Touched only in the I/O context.
  bool closed_ = false;
  bool closing_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool dialed_ = false;  // the dial has ended, in success or not
  bool dialTimedOut_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closeTimedOut_ = false;
  TimePoint readDeadline_ = kNever;
  TimePoint writeDeadline_ = kNever;
  TimePoint closeDeadline_ = kNever;
  TimePoint timerAt_ = kNever;  // what deadlineTimer_ is set for
  std::vector<std::function<void(base::Error)>> closeWaiters_;
  std::function<void(base::Error)> readDone_;   // the read in flight's completion
  std::function<void(base::Error)> writeDone_;  // the write in flight's completion
  Session* session_ = nullptr;                  // while a session is served
  SessionTiming timing_{};
  bool ending_ = false;  // the session's end has begun
  bool endedByRead_ = false;
  bool paused_ = false;  // an event's handler runs
  bool corked_ = false;  // TCP_CORK is set
  Outgoing current_;     // the frame being written

  // Shared by the I/O and the thread in Serve.
  std::mutex serveMu_;
  std::condition_variable serveCv_;
  std::optional<Inbound> event_;  // guarded by serveMu_; for the handler
  bool ended_ = false;            // guarded by serveMu_
  base::Error endReason_;         // written by the I/O before ended_, read after

  // Who runs the I/O; taken before any call's mu.
  std::mutex leadMu_;
  std::condition_variable ioCv_;        // the I/O thread waits here for the lead
  Lead lead_ = Lead::None;              // guarded by leadMu_; free at first: the I/O thread takes it
  Call* asked_ = nullptr;               // guarded by leadMu_; the lone caller that asks the I/O thread for the lead
  bool wanted_ = false;                 // guarded by leadMu_; work was posted while nobody led
  bool stopping_ = false;               // guarded by leadMu_
  std::atomic<bool> attention_{false};  // set with asked_ and stopping_, for the I/O thread
  TimePoint freeSince_{};               // guarded by leadMu_; when the lead was last left free
  std::atomic<size_t> waiting_{0};      // callers in Await while another leads; counted up under leadMu_

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread io_;  // last: starts once everything above exists
};

// Opens a connection of one kind (tls_ set for wss) to `ep`.
template <bool kTls>
base::Result<std::shared_ptr<Conn>> dial(const Endpoint& ep, const std::optional<Proxy>& proxy, base::Duration limit,
                                         size_t maxMessage, std::unique_ptr<ssl::context> tls) {
  try {
    auto c = std::make_shared<ConnImpl<kTls>>(std::move(tls), maxMessage);
    if (auto err = c->Dial(ep, proxy, limit)) return err;
    return std::shared_ptr<Conn>(std::move(c));
  } catch (const std::exception& e) {
    return base::Errorf("dial: {}", e.what());
  }
}

// The wss:// connection (conn_tls.cpp).
base::Result<std::shared_ptr<Conn>> dialTLS(const Endpoint& ep, const std::optional<Proxy>& proxy, base::Duration limit,
                                            size_t maxMessage);

}  // namespace conn
}  // namespace corvane::ws::detail

// The WebSocket connection on Boost.Beast: dialling (proxy, TLS, upgrade)
// and blocking frame reads and writes with their own time limits.
//
// Each connection has one I/O thread and one strand that owns the stream.
// Callers post an operation to the strand and wait for its completion; a
// timer per kind of operation closes the socket when its limit passes, which
// is the only way an operation in flight can be cut short.

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/ipv4.h"
#include "ws/internal.h"

namespace corvane::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

const char kClosedText[] = "use of closed network connection";
const char kTimeoutText[] = "i/o timeout";

// Completion of one posted operation, shared between the strand and the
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

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return base::ParseIPv4(host) || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What an operation's failure reads as: the limit's own text when its timer
// cut it short.
base::Error ioError(const error_code& ec, bool timedOut) {
  if (timedOut) return base::New(kTimeoutText);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return base::New(kClosedText);
  return base::New(ec.message());
}

// The read error of a close frame from the peer, with its code and reason.
base::Error closedByPeer(const websocket::close_reason& cr) {
  std::string_view reason(cr.reason.data(), cr.reason.size());
  if (reason.empty()) return base::Errorf("websocket: close {}", cr.code);
  return base::Errorf("websocket: close {}: {}", cr.code, base::Quote(reason));
}

template <bool kTls>
class ConnImpl final : public Conn {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  ConnImpl(std::unique_ptr<ssl::context> tls, size_t maxMessage)
      : maxMessage_(maxMessage),
        strand_(asio::make_strand(ioc_)),
        tls_(std::move(tls)),
        ws_(makeStream()),
        resolver_(strand_),
        readTimer_(strand_),
        writeTimer_(strand_),
        closeTimer_(strand_),
        dialTimer_(strand_),
        work_(asio::make_work_guard(ioc_)),
        io_([this](std::stop_token stop) {
          // A stop request lets the loop end once the work under way is done.
          std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { work_.reset(); }); });
          ioc_.run();
        }) {}

  ~ConnImpl() override {
    asio::post(strand_, [this] { hardClose(); });
    io_.request_stop();
    io_.join();
  }

  base::Error Dial(const Endpoint& ep, const std::optional<Proxy>& proxy, base::Duration limit) {
    auto done = std::make_shared<Done>();
    asio::post(strand_, [this, limit] {
      if (limit <= base::Duration::zero() || limit == base::Duration::max()) return;
      dialTimer_.expires_after(limit);
      dialTimer_.async_wait([this](error_code ec) {
        if (ec || dialed_) return;
        dialTimedOut_ = true;
        resolver_.cancel();
        hardClose();
      });
    });
    asio::co_spawn(strand_, dialSteps(ep, proxy), [this, done](std::exception_ptr ex, base::Error err) {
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
    done->Wait();
    return done->err;
  }

  base::Result<std::string> Read(base::Duration limit) override {
    auto done = std::make_shared<Done>();
    asio::post(strand_, [this, done, limit] {
      if (closed_) return done->Finish(base::New(kClosedText));
      readTimedOut_ = false;
      arm(readTimer_, readGen_, limit, [this] {
        readTimedOut_ = true;
        hardClose();
      });
      readBuf_.clear();
      ws_.async_read(readBuf_, [this, done](error_code ec, size_t) {
        disarm(readTimer_, readGen_);
        if (ec == websocket::error::closed) return done->Finish(closedByPeer(ws_.reason()));
        if (ec == websocket::error::message_too_big) return done->Finish(base::New("message too big"));
        if (ec) return done->Finish(ioError(ec, readTimedOut_));
        done->Finish({}, beast::buffers_to_string(readBuf_.data()));
      });
    });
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
      asio::post(strand_, [this, done, code, limit] {
        if (closed_) return done->Finish(base::New(kClosedText));
        // A close already under way (started by Shutdown) is the one we wait for.
        closeWaiters_.push_back([done](base::Error e) { done->Finish(std::move(e)); });
        if (!closing_) startClose(code, limit);
      });
    } else {
      auto data = std::make_shared<std::string>(bytes);
      asio::post(strand_, [this, done, data, limit] {
        if (closed_) return done->Finish(base::New(kClosedText));
        writing_ = true;
        writeTimedOut_ = false;
        arm(writeTimer_, writeGen_, limit, [this] {
          writeTimedOut_ = true;
          hardClose();
        });
        ws_.text(true);
        ws_.async_write(asio::buffer(*data), [this, done, data](error_code ec, size_t) {
          writing_ = false;
          disarm(writeTimer_, writeGen_);
          done->Finish(ec ? ioError(ec, writeTimedOut_) : base::Error());
        });
      });
    }
    done->Wait();
    return done->err;
  }

  void Shutdown(base::Duration limit) override {
    asio::post(strand_, [this, limit] {
      if (closed_ || closing_) return;
      // A data write in flight would hold the close frame back for up to its
      // own limit: cut it short instead.
      if (writing_) return hardClose();
      startClose(static_cast<uint16_t>(websocket::close_code::normal), limit);
    });
  }

  void Close() override {
    asio::post(strand_, [this] { hardClose(); });
  }

 private:
  Stream makeStream() {
    if constexpr (kTls) {
      return Stream(strand_, *tls_);
    } else {
      return Stream(strand_);
    }
  }

  // Starts `t` for one operation. An expiry that is already queued when the
  // operation ends (or the next one starts) must not cut the next one short,
  // hence the generation: disarm() makes every earlier expiry stale.
  template <typename F>
  void arm(asio::steady_timer& t, uint64_t& generation, base::Duration limit, F onExpiry) {
    uint64_t mine = ++generation;
    if (limit <= base::Duration::zero() || limit == base::Duration::max()) return;
    t.expires_after(limit);
    t.async_wait([mine, &generation, onExpiry](error_code ec) {
      if (!ec && mine == generation) onExpiry();
    });
  }
  static void disarm(asio::steady_timer& t, uint64_t& generation) {
    ++generation;
    t.cancel();
  }

  void startClose(uint16_t code, base::Duration limit) {
    closing_ = true;
    closeTimedOut_ = false;
    arm(closeTimer_, closeGen_, limit, [this] {
      closeTimedOut_ = true;
      hardClose();
    });
    ws_.async_close(websocket::close_reason(code), [this](error_code ec) {
      disarm(closeTimer_, closeGen_);
      base::Error err = ec ? ioError(ec, closeTimedOut_) : base::Error();
      hardClose();
      auto waiters = std::move(closeWaiters_);
      closeWaiters_.clear();
      for (auto& w : waiters) w(err);
    });
  }

  // Runs on the strand.
  void hardClose() {
    if (closed_) return;
    closed_ = true;
    disarm(readTimer_, readGen_);
    disarm(writeTimer_, writeGen_);
    disarm(closeTimer_, closeGen_);
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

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
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<ssl::context> tls_;  // outlives ws_, which refers to it
  Stream ws_;
  tcp::resolver resolver_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  asio::steady_timer dialTimer_;
  beast::flat_buffer readBuf_;

  // Touched only on the strand.
  bool closed_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool dialed_ = false;  // the dial has ended, in success or not
  bool dialTimedOut_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closeTimedOut_ = false;
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  uint64_t closeGen_ = 0;
  std::vector<std::function<void(base::Error)>> closeWaiters_;

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread io_;  // last: starts once everything above exists
};

base::Result<std::unique_ptr<ssl::context>> tlsContext() {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR instead
    // of the defaults when they are set.
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Errorf("tls: trust store: {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return base::Errorf("tls: {}", ec.message());
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  } catch (const std::exception& e) {
    return base::Errorf("tls: {}", e.what());
  }
}

}  // namespace

base::Error writeFrame(Conn& conn, FrameKind kind, std::string_view bytes, base::Duration limit) {
  return conn.Write(kind, bytes, limit);
}

base::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& url, base::Duration limit, size_t maxMessage,
                                               const Getenv& getenv) {
  auto ep = parseURL(url);
  if (!ep) return ep.error();
  auto proxy = proxyFor(*ep, getenv);
  if (!proxy) return proxy.error();
  try {
    if (ep->tls) {
      auto ctx = tlsContext();
      if (!ctx) return ctx.error();
      auto conn = std::make_shared<ConnImpl<true>>(std::move(*ctx), maxMessage);
      if (auto err = conn->Dial(*ep, *proxy, limit)) return err;
      return std::shared_ptr<Conn>(std::move(conn));
    }
    auto conn = std::make_shared<ConnImpl<false>>(nullptr, maxMessage);
    if (auto err = conn->Dial(*ep, *proxy, limit)) return err;
    return std::shared_ptr<Conn>(std::move(conn));
  } catch (const std::exception& e) {
    return base::Errorf("dial: {}", e.what());
  }
}

}  // namespace corvane::ws::detail

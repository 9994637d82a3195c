// The local API server: Beast on a few I/O threads, each with an I/O context
// of its own, each connection a coroutine on its own strand. The routes that
// never wait (the GET routes) are answered on the strand itself; every other
// request's handler runs on a worker thread of its own (those call the
// provider, which may block for up to 120 s); workers are started on demand,
// never more than connections may be open.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/server.h"
#include "base/ipv4.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::api {

const base::Error ErrUpdateInProgress = base::New("update already in progress");
const base::Error ErrScanRunning = base::New("varredura já em curso");
const base::Error ErrLocalActionsDisabled =
    base::New("local actions are disabled (set localActions: true in config.json)");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- ParsePrinterIP ----

namespace {

constexpr std::string_view kNeedIP = "informe o IP da impressora";
constexpr std::string_view kNotIPv4 = "IP inválido: use um endereço IPv4, ex.: 192.168.1.50";
constexpr std::string_view kNotUnicast = "IP inválido: tem de ser um endereço unicast da rede local";

bool inNet(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool globalUnicast(uint32_t a) {
  return a != 0 && a != 0xffffffffu && !inNet(a, 0x7f000000u, 8) && !inNet(a, 0xa9fe0000u, 16) &&
         !inNet(a, 0xe0000000u, 4);
}

bool privateNet(uint32_t a) {
  return inNet(a, 0x0a000000u, 8) || inNet(a, 0xac100000u, 12) || inNet(a, 0xc0a80000u, 16);
}

}  // namespace

base::Result<std::string> ParsePrinterIP(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::New(std::string(kNeedIP));
  auto a = base::ParseIPv4OrMapped(s);
  if (!a) return base::New(std::string(kNotIPv4));
  if (!globalUnicast(*a) && !privateNet(*a)) return base::New(std::string(kNotUnicast));
  return base::FormatIPv4(*a);
}

// ---- server ----

namespace {

// Half the cores, two to four: the clients (the tray, scripts) and the
// agent's own tasks run on the rest.
size_t ioThreadCount() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 2, 4);
}
// Connections open at most: Limits::MaxOpen, within half the descriptors
// the process may have (the scans need the rest), never below the handler
// routes' allowance and a reserve for the read routes beside it.
constexpr size_t kConnReserve = 16;
size_t openCap(const Limits& l) {
  size_t cap = l.MaxOpen;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, static_cast<size_t>(r.rlim_cur / 2));
  }
  return std::max(cap, l.MaxConns + kConnReserve);
}
// How long a connection waiting for its request is safe from being closed
// to make room: its request may be on its way through the I/O already.
constexpr auto kFreshGrace = std::chrono::milliseconds(100);
// How often the accept loop, held at the cap, tries again to make room.
constexpr auto kRetryEvict = std::chrono::milliseconds(5);
// How long, and how much, a closing connection's unread body is taken in.
constexpr auto kDrain = std::chrono::milliseconds(200);
constexpr size_t kMaxDrain = 1024 * 1024;
// The answer to a request of a waiting route beyond their allowance.
constexpr std::string_view kBusy = "agente ocupado: demasiados pedidos em curso — tente novamente em instantes";
constexpr size_t kSmallBody = 64 * 1024;
constexpr size_t kActionBody = 1024 * 1024;
// A body of a route that ignores it is read and dropped, up to this much; a
// larger one closes the connection unanswered.
constexpr uint64_t kMaxDiscard = 16 * 1024 * 1024;

constexpr auto kTupleAwaitable = asio::experimental::as_tuple(asio::use_awaitable);

struct Request {
  std::string Method;
  std::string Path;  // percent-decoded
  std::string Query;
  std::string Body;  // cut at the route's limit
  base::Context Ctx;
};

// The state one request's handler shares with its connection: the reply's
// write deadline (which a handler may push out) and the finished flag.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : Timer(ex) {}

  std::mutex Mu;
  bool Done = false;                 // guarded by Mu
  base::Clock::time_point Deadline;  // guarded by Mu
  asio::steady_timer Timer;          // touched only on the connection's strand
  asio::any_io_executor Strand;
};

// What a handler answers.
struct Reply {
  int Status = 200;
  std::string ContentType;
  bool NoSniff = false;
  bool IsJSON = false;
  std::string Body;
  std::shared_ptr<const std::string> Shared;  // the body, when it is shared with other replies
  std::shared_ptr<Exchange> Ex;

  // The whole reply must be written within d from now.
  void SetWriteLimit(base::Duration d) const {
    {
      std::lock_guard<std::mutex> lock(Ex->Mu);
      Ex->Deadline = base::Clock::now() + d;
    }
    asio::post(Ex->Strand, [ex = Ex] { ex->Timer.cancel(); });
  }
};

void writeJSONStatus(Reply& w, int status, const ordered_json& value) {
  w.ContentType = "application/json";
  w.IsJSON = true;
  w.Status = status;
  w.Body = base::DumpJSON(value) + "\n";
}

void writeJSON(Reply& w, const ordered_json& value) { writeJSONStatus(w, 200, value); }

// The plain-text error reply.
void plainError(Reply& w, int status, std::string_view message) {
  w.Status = status;
  w.ContentType = "text/plain; charset=utf-8";
  w.NoSniff = true;
  w.IsJSON = false;
  w.Body = std::string(message) + "\n";
}

ordered_json failure(std::string_view message) { return ordered_json{{"ok", false}, {"message", message}}; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; '+' is a space only in queries. nullopt for a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in a query; "" when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return "";
}

// A signed decimal 64-bit integer, whole text.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t bodyLimit(std::string_view path) {
  if (path == "/action") return kActionBody;
  if (path == "/printers" || path == "/fleet/nickname" || path == "/fleet/ignore" || path == "/support") {
    return kSmallBody;
  }
  return 0;  // the body is ignored
}

// Routes whose handlers may wait on the agent (a probe, a disk write, the
// server, a device action) run on handler threads. Every other request (the
// GET routes, which only read the agent's state, and unknown paths) is
// answered on the connection's strand, with no hand-over (GET /printers only
// while its encoded body is current, see answerHere).
bool mayWait(const Request& r) {
  static const std::string_view kWaiting[] = {"/update/apply",   "/scan",         "/shutdown", "/action",
                                              "/fleet/nickname", "/fleet/ignore", "/support"};
  if (r.Path == "/printers") return r.Method == "POST";
  return r.Path.starts_with("/printers/") ||
         std::find(std::begin(kWaiting), std::end(kWaiting), r.Path) != std::end(kWaiting);
}

bool equalFold(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

// Go's spelling of a socket error ("address already in use").
std::string osText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Handler threads, started when a request finds none free, never more than
// `cap` (one per connection that may be open, so no request queues behind a
// slow handler).
class Workers {
 public:
  explicit Workers(size_t cap) : cap_(cap) {}
  ~Workers() { Join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False once Join has begun: the job will not run.
  bool Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < cap_) {
      try {
        threads_.emplace_back([this](std::stop_token stop) { run(stop); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a running worker, when there
        // is one; else the request goes unanswered, not the process.
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  // Runs the queued jobs to their end, then ends every thread.
  void Join() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, stop, [this] { return !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopped with nothing left to run
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::jthread> threads_;       // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
};

// What a connection is doing, for choosing the one to close when a new one
// needs its slot: the earlier phases wait on the client, Handling on us.
enum class Phase { Idle, Header, Body, Writing, Handling };

// A peer's way of leaving: not worth a log line.
bool clientLeft(const boost::system::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::eof ||
         ec == asio::error::not_connected || ec == asio::error::shut_down || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// Why a request's framing is refused, or "" when it is sound: a transfer
// coding the server does not read would leave the body to be read as the
// next request.
std::string framingFault(const http::request_parser<http::buffer_body>::value_type& head) {
  if (head.count(http::field::host) > 1) return "too many Host headers";
  size_t codings = 0;
  bool onlyChunked = true;
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = base::TrimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      if (!equalFold(coding, "chunked")) onlyChunked = false;
    }
  }
  if (head.count(http::field::transfer_encoding) > 0) {
    if (codings != 1 || !onlyChunked) return "unsupported transfer encoding";
    if (head.count(http::field::content_length) > 0) return "both Content-Length and Transfer-Encoding";
  }
  return "";
}

}  // namespace

class Server::Impl {
 public:
  Impl(std::shared_ptr<DataProvider> provider, base::Logger logger, std::string address, Limits limits)
      : provider_(std::move(provider)),
        logger_(std::move(logger)),
        address_(std::move(address)),
        limits_(limits),
        hardCap_(openCap(limits_)),
        displaceAbove_(hardCap_ - hardCap_ / 4),
        io_(makeIO()),
        acceptStrand_(asio::make_strand(io_.front()->Context)),
        acceptWake_(acceptStrand_),
        workers_(limits_.MaxConns + kConnReserve),
        serverCtx_(base::Context::WithCancel(base::Context::Background())) {}

  ~Impl() {
    Stop();
    {
      std::lock_guard<std::mutex> lock(shutdownMu_);
      if (shutdownTask_.joinable()) shutdownTask_.request_stop();
    }
    if (shutdownTask_.joinable()) shutdownTask_.join();
  }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (started_) return;
      started_ = true;
    }
    logger_.Printf("local API listening on {}", address_);
    for (auto& t : io_) t->Work.emplace(t->Context.get_executor());
    asio::post(acceptStrand_, [this] { listen(); });
    for (auto& t : io_) {
      ioThreads_.emplace_back([ctx = &t->Context](std::stop_token stop) {
        std::stop_callback halt(stop, [ctx] { ctx->stop(); });
        ctx->run();
      });
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!started_ || stopped_) return;
      stopped_ = true;
    }
    stopping_ = true;
    // Stop accepting and drop the connections waiting for a request.
    asio::post(acceptStrand_, [this] {
      boost::system::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      acceptWake_.cancel();
    });
    closeConns(/*idle_only=*/true);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, limits_.Grace, [this] { return conns_.empty(); });
    }
    // Past the grace: end the handlers' contexts and every connection.
    hardStop_ = true;
    serverCtx_.Cancel();
    closeConns(/*idle_only=*/false);
    workers_.Join();
    bool closed = false;
    {
      // The connections end as soon as their strands run the closes above.
      std::unique_lock<std::mutex> lock(mu_);
      closed = cv_.wait_for(lock, limits_.Grace, [this] { return conns_.empty(); });
    }
    for (auto& t : io_) t->Work.reset();
    // Should one still hang, its I/O is abandoned rather than waited for.
    if (!closed) {
      for (auto& t : ioThreads_) t.request_stop();
    }
    ioThreads_.clear();  // joins
    // No thread runs the I/O any more: should the posted close not have run
    // (the I/O abandoned above), the port must still stop taking
    // connections, or clients would wait in its backlog until they time out.
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  }

  std::optional<uint16_t> Port(base::Duration timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return listenDone_; });
    return port_;
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : Stream(std::move(s)) {}

    void Enter(Phase p) {
      SinceNs = base::Clock::now().time_since_epoch().count();
      Spared = false;
      State = p;
    }

    beast::tcp_stream Stream;
    std::atomic<Phase> State{Phase::Idle};
    std::atomic<int64_t> SinceNs{0};    // when State began
    std::atomic<bool> Evicted{false};   // chosen to make room; closing
    std::atomic<bool> Spared{false};    // its request had arrived when it was chosen; not chosen again in this phase
    std::shared_ptr<Exchange> Current;  // the request being handled; on the strand
  };

  // A request as read, with what the connection does after it.
  struct Incoming {
    Request Req;
    unsigned Version = 11;
    bool KeepAlive = false;
    bool IsHead = false;
    base::Clock::time_point HeadersEnd;
    std::optional<Reply> Answer;    // answered without a handler
    bool Close = false;             // close after the answer
    bool Unread = false;            // the body was left in the socket
    std::shared_ptr<void> Handler;  // a place among the handler routes' requests, held to the reply's end
  };

  // ---- listening and connections ----

  void listen() {
    auto fail = [this](const std::string& why) {
      logger_.Printf("local API error: listen tcp {}: {}", address_, why);
      std::lock_guard<std::mutex> lock(mu_);
      listenDone_ = true;
      cv_.notify_all();
    };
    if (stopping_) {
      // Stopped before it ever listened: nothing to report.
      std::lock_guard<std::mutex> lock(mu_);
      listenDone_ = true;
      cv_.notify_all();
      return;
    }
    auto colon = address_.rfind(':');
    auto port = colon == std::string::npos ? std::nullopt : parseInt64(std::string_view(address_).substr(colon + 1));
    auto host =
        colon == std::string::npos ? std::nullopt : base::ParseIPv4(std::string_view(address_).substr(0, colon));
    if (!port || *port < 0 || *port > 65535 || !host) return fail("bad address");
    // The API has no authentication: it must never face the network.
    if ((*host >> 24) != 127) return fail("not a loopback address");
    tcp::endpoint ep(asio::ip::address_v4(*host), static_cast<uint16_t>(*port));
    acceptor_.emplace(acceptStrand_);
    boost::system::error_code ec;
    const char* step = "socket";
    acceptor_->open(ep.protocol(), ec);
    if (!ec) {
      step = "bind";
      acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_->bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      acceptor_.reset();
      return fail(fmt::format("{}: {}", step, osText(ec)));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      port_ = acceptor_->local_endpoint().port();
      boundPort_ = *port_;
      listenDone_ = true;
      cv_.notify_all();
    }
    asio::co_spawn(acceptStrand_, accept(), asio::detached);
  }

  asio::awaitable<void> accept() {
    while (!stopping_) {
      // Wait while every slot, the reserve included, is taken (a closing
      // connection wakes us), making room again now and then: a connection
      // spared because its request had arrived is past its head by then.
      while (!stopping_ && connCount() >= hardCap_) {
        evictOne(nullptr);
        acceptWake_.expires_after(kRetryEvict);
        co_await acceptWake_.async_wait(kTupleAwaitable);
      }
      if (stopping_) break;
      auto [ec, sock] =
          co_await acceptor_->async_accept(asio::make_strand(io_[nextIO_++ % io_.size()]->Context), kTupleAwaitable);
      if (ec) {
        if (stopping_ || ec == asio::error::operation_aborted) break;
        logger_.Printf("local API accept error: {}", ec.message());
        // Out of descriptors or similar: breathe before the next try.
        acceptWake_.expires_after(100ms);
        co_await acceptWake_.async_wait(kTupleAwaitable);
        continue;
      }
      // A reply goes out in one write; nothing is gained by holding it back
      // for an acknowledgement (the 100 Continue and HEAD answers are
      // written apart).
      boost::system::error_code nodelay;
      sock.set_option(tcp::no_delay(true), nodelay);
      auto conn = std::make_shared<Conn>(std::move(sock));
      conn->Enter(Phase::Idle);
      size_t open = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace(conn.get(), conn);
        open = conns_.size();
      }
      // A quarter of the slots stay free for newcomers while the ones
      // displaced close.
      if (open > displaceAbove_) evictOne(conn.get());
      auto ex = conn->Stream.get_executor();
      asio::co_spawn(ex, serve(conn), [this, conn](std::exception_ptr) { dropConn(conn.get()); });
    }
  }

  size_t connCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conns_.size();
  }

  // Closes the connection that has waited longest on its client, preferring
  // one waiting for a request to one sending its head slowly. A connection
  // that has sent a whole request head is never chosen (its reply may be
  // the tray's /status), nor one whose request has arrived but not yet been
  // read: that one is spared.
  void evictOne(const Conn* keep) {
    std::shared_ptr<Conn> victim;
    std::pair<int, int64_t> best{INT32_MAX, INT64_MAX};
    const int64_t freshSince = (base::Clock::now() - kFreshGrace).time_since_epoch().count();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [raw, weak] : conns_) {
        if (raw == keep) continue;
        auto c = weak.lock();
        if (!c || c->Evicted || c->Spared) continue;
        const Phase p = c->State;
        if (p != Phase::Idle && p != Phase::Header) continue;
        // A connection just made may have its request read already, its
        // phase not yet moved on.
        if (p == Phase::Idle && c->SinceNs.load() > freshSince) continue;
        std::pair<int, int64_t> rank{static_cast<int>(p), c->SinceNs.load()};
        if (rank < best) {
          best = rank;
          victim = std::move(c);
        }
      }
    }
    if (!victim) return;
    victim->Evicted = true;
    asio::post(victim->Stream.get_executor(), [victim] {
      const Phase p = victim->State;
      boost::system::error_code aec;
      const bool waiting = victim->Stream.socket().available(aec) > 0 && p == Phase::Idle;
      if ((p != Phase::Idle && p != Phase::Header) || waiting) {
        // Its head came meanwhile, or is in the socket to be read.
        victim->Spared = true;
        victim->Evicted = false;
        return;
      }
      boost::system::error_code ec;
      victim->Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      victim->Stream.cancel();
    });
  }

  void dropConn(Conn* c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(c);
      cv_.notify_all();
    }
    asio::post(acceptStrand_, [this] { acceptWake_.cancel(); });
  }

  // Closes connections on their strands; with idle_only, only those that
  // have not sent a whole request head (the others finish their reply and
  // then close by themselves).
  void closeConns(bool idleOnly) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [raw, weak] : conns_) {
      auto c = weak.lock();
      if (!c) continue;
      asio::post(c->Stream.get_executor(), [c, idleOnly] {
        if (idleOnly && c->State != Phase::Idle && c->State != Phase::Header) return;
        boost::system::error_code ec;
        c->Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        c->Stream.cancel();
        if (c->Current) c->Current->Timer.cancel();
      });
    }
  }

  asio::awaitable<bool> writeRaw(std::shared_ptr<Conn> conn, std::string_view bytes) {
    conn->Stream.expires_after(limits_.WriteStall);
    auto [ec, n] = co_await asio::async_write(conn->Stream, asio::buffer(bytes.data(), bytes.size()), kTupleAwaitable);
    co_return !ec;
  }

  // ---- one connection ----

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buf;
    while (!stopping_) {
      // Read the next request; nothing when the client left, was too slow
      // or sent no request that can be answered.
      auto in = co_await readRequest(conn, buf);
      if (!in) break;
      std::optional<Reply> reply = std::move(in->Answer);
      if (!reply) reply = answerHere(in->Req);
      // Run its handler and wait for it within the write limit; nothing
      // when the reply came too late to be written.
      if (!reply) reply = co_await awaitHandler(conn, std::move(in->Req), in->HeadersEnd);
      if (!reply) break;
      // Write the reply; a client that does not take it loses the connection.
      const bool again = in->KeepAlive && !in->Close && !stopping_;
      if (!co_await writeReply(conn, *reply, *in, again)) break;
      if (!again) {
        // A body left unread would turn the close into a reset, which may
        // reach the client before the reply does: take it in briefly first.
        if (in->Unread) co_await drain(conn);
        break;
      }
    }
    boost::system::error_code ec;
    conn->Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->Stream.close();
  }

  asio::awaitable<void> drain(std::shared_ptr<Conn> conn) {
    boost::system::error_code ec;
    conn->Stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn->Stream.expires_after(kDrain);
    char scrap[16 * 1024];
    for (size_t total = 0; total < kMaxDrain;) {
      auto [rec, n] = co_await conn->Stream.async_read_some(asio::buffer(scrap), kTupleAwaitable);
      if (rec) break;
      total += n;
    }
  }

  // A place for one request of a route that waits on the agent; null when
  // MaxConns of them are in progress.
  std::shared_ptr<void> takeHandlerPlace() {
    if (handlerRequests_.fetch_add(1) >= limits_.MaxConns) {
      handlerRequests_.fetch_sub(1);
      return nullptr;
    }
    // Any pointer that is not null: the deleter only gives the place back.
    return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { handlerRequests_.fetch_sub(1); });
  }

  asio::awaitable<std::optional<Incoming>> readRequest(std::shared_ptr<Conn> conn, beast::flat_buffer& buf) {
    conn->Enter(Phase::Idle);
    if (buf.size() == 0) {
      // The request's first byte, within the idle limit.
      conn->Stream.expires_after(limits_.Idle);
      auto [ec, n] = co_await conn->Stream.async_read_some(buf.prepare(4096), kTupleAwaitable);
      if (ec) co_return std::nullopt;
      buf.commit(n);
    }
    const auto firstByte = base::Clock::now();
    conn->Enter(Phase::Header);

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kMaxDiscard);
    // The head is most often whole in what the first read took: parsed
    // from there at once, it costs no further asynchronous step.
    boost::system::error_code ec;
    const size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) {
      conn->Stream.expires_at(firstByte + limits_.Header);
      std::tie(ec, std::ignore) = co_await http::async_read_header(conn->Stream, buf, parser, kTupleAwaitable);
    }
    if (ec) {
      // A malformed request is answered; a closed, slow or stopped one is not.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeRaw(conn,
                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n");
      }
      co_return std::nullopt;
    }
    conn->Enter(Phase::Body);
    Incoming in;
    in.HeadersEnd = base::Clock::now();
    auto& head = parser.get();
    in.Version = head.version();
    in.KeepAlive = head.keep_alive();
    in.IsHead = head.method_string() == "HEAD";
    in.Req.Method = std::string(head.method_string());
    std::string_view target = head.target();
    auto qmark = target.find('?');
    in.Req.Query = qmark == std::string_view::npos ? "" : std::string(target.substr(qmark + 1));
    auto path = unescape(target.substr(0, qmark), false);

    if (std::string fault = framingFault(head); !fault.empty()) {
      in.Answer.emplace();
      plainError(*in.Answer, 400, "400 Bad Request: " + fault);
      in.Close = true;
      co_return in;
    }
    // A body kept up to the route's limit; one past it is refused whole.
    const size_t limit = path ? bodyLimit(*path) : 0;
    auto tooLarge = [&in] {
      in.Answer.emplace();
      plainError(*in.Answer, 413, "request body too large");
      in.Close = true;
    };
    if (limit > 0 && parser.content_length() && *parser.content_length() > limit) {
      tooLarge();
      co_return in;
    }
    // The routes that wait on the agent have an allowance of their own, so
    // that slow ones (a POST /printers to a silent address holds its
    // connection 25 s) never take the slots the read routes answer on.
    Request route;
    route.Method = in.Req.Method;
    if (path) route.Path = *path;
    if (path && mayWait(route)) {
      in.Handler = takeHandlerPlace();
      if (!in.Handler) {
        in.Answer.emplace();
        writeJSONStatus(*in.Answer, 503, failure(kBusy));
        in.Close = in.Unread = true;
        co_return in;
      }
    }
    const std::string refusal = checkOrigin(head);
    if (auto expect = head[http::field::expect]; equalFold(expect, "100-continue") && refusal.empty() && path) {
      if (!co_await writeRaw(conn, "HTTP/1.1 100 Continue\r\n\r\n")) co_return std::nullopt;
    }
    conn->Stream.expires_at(firstByte + limits_.Read);
    while (!parser.is_done()) {
      char chunk[16 * 1024];
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      auto [bec, bn] = co_await http::async_read(conn->Stream, buf, parser, kTupleAwaitable);
      if (bec == http::error::need_buffer) bec = {};
      if (bec) co_return std::nullopt;
      size_t got = sizeof chunk - parser.get().body().size;
      if (limit > 0 && in.Req.Body.size() + got > limit) {
        tooLarge();
        in.Unread = true;
        co_return in;
      }
      if (limit > 0) in.Req.Body.append(chunk, got);
    }

    if (!path) {
      in.Answer.emplace();
      plainError(*in.Answer, 400, "invalid URL escape");
    } else if (!refusal.empty()) {
      in.Answer.emplace();
      plainError(*in.Answer, 403, refusal);
    } else {
      in.Req.Path = std::move(*path);
    }
    co_return in;
  }

  asio::awaitable<std::optional<Reply>> awaitHandler(std::shared_ptr<Conn> conn, Request req,
                                                     base::Clock::time_point headersEnd) {
    auto ex = std::make_shared<Exchange>(conn->Stream.get_executor());
    ex->Strand = conn->Stream.get_executor();
    ex->Deadline = headersEnd + limits_.Write;
    conn->Current = ex;
    conn->Enter(Phase::Handling);
    auto reply = std::make_shared<Reply>();
    reply->Ex = ex;
    req.Ctx = base::Context::WithCancel(serverCtx_);
    auto ctx = req.Ctx;
    const bool posted = workers_.Post([this, req = std::move(req), reply, ex]() mutable {
      route(req, *reply);
      {
        std::lock_guard<std::mutex> lock(ex->Mu);
        ex->Done = true;
      }
      asio::post(ex->Strand, [ex] { ex->Timer.cancel(); });
    });
    bool late = !posted;
    while (!late) {
      base::Clock::time_point deadline;
      {
        std::lock_guard<std::mutex> lock(ex->Mu);
        if (ex->Done) break;
        deadline = ex->Deadline;
      }
      if (hardStop_ || base::Clock::now() >= deadline) {
        late = true;
        break;
      }
      ex->Timer.expires_at(deadline);
      co_await ex->Timer.async_wait(kTupleAwaitable);
    }
    // A late reply is lost; the handler learns it through its context.
    ctx.Cancel();
    conn->Current.reset();
    if (late) co_return std::nullopt;
    co_return std::move(*reply);
  }

  asio::awaitable<bool> writeReply(std::shared_ptr<Conn> conn, Reply& reply, const Incoming& in, bool again) {
    conn->Enter(Phase::Writing);
    auto deadline = base::Clock::now() + limits_.WriteStall;
    if (reply.Ex) {
      std::lock_guard<std::mutex> lock(reply.Ex->Mu);
      deadline = std::min(deadline, reply.Ex->Deadline);
    } else if (in.HeadersEnd != base::Clock::time_point()) {
      deadline = std::min(deadline, in.HeadersEnd + limits_.Write);
    }
    // The body is written from where it lies: a shared one (GET /printers)
    // is not copied per request.
    using Body = http::span_body<const char>;
    const std::string& text = reply.Shared ? *reply.Shared : reply.Body;
    http::response<Body> res{static_cast<http::status>(reply.Status), in.Version};
    if (!reply.ContentType.empty()) res.set(http::field::content_type, reply.ContentType);
    if (reply.NoSniff) res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(again);
    res.body() = Body::value_type(text.data(), text.size());
    res.prepare_payload();
    conn->Stream.expires_at(deadline);
    boost::system::error_code ec;
    if (in.IsHead) {
      http::response_serializer<Body> sr(res);
      std::tie(ec, std::ignore) = co_await http::async_write_header(conn->Stream, sr, kTupleAwaitable);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(conn->Stream, res, kTupleAwaitable);
    }
    if (ec) {
      if (reply.IsJSON && !clientLeft(ec)) logger_.Printf("JSON encode error: {}", ec.message());
      co_return false;
    }
    co_return true;
  }

  // A short reason when a request must be refused: the API is reachable by
  // any web page in the user's browser (a page may POST to 127.0.0.1, and a
  // rebound host name may read it), while the tray and the installer send
  // no Origin and name the loopback address or localhost.
  std::string checkOrigin(const http::request_parser<http::buffer_body>::value_type& head) const {
    if (head.find(http::field::origin) != head.end()) {
      return "403 forbidden: requests from web pages (Origin) are refused";
    }
    const std::string port = std::to_string(boundPort_.load());
    const std::string host = base::ToLowerASCII(std::string(head[http::field::host]));
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      return "403 forbidden: Host must be 127.0.0.1:" + port + " or localhost:" + port;
    }
    return "";
  }

  // ---- routes ----

  // The reply of a request that never waits, made here on the strand;
  // nothing for one that goes to a handler thread. GET /printers is answered
  // here while its encoded body is current; encoding a new one (a long list
  // takes a while) is left to a handler thread, so that it never holds up
  // the other connections of this I/O thread.
  std::optional<Reply> answerHere(const Request& r) {
    if (mayWait(r)) return std::nullopt;
    Reply w;
    if (r.Path == "/printers" && r.Method == "GET") {
      auto body = currentPrinters();
      if (!body) return std::nullopt;
      writeShared(w, std::move(body));
      return w;
    }
    route(r, w);
    return w;
  }

  void route(const Request& r, Reply& w) {
    const std::string& p = r.Path;
    if (p == "/status") return handleStatus(w, r);
    if (p == "/printers") return handlePrinters(w, r);
    if (p.starts_with("/printers/")) return handlePrinterByIP(w, r);
    if (p == "/scan/status") return handleScanStatus(w, r);
    if (p == "/machine") return handleMachine(w, r);
    if (p == "/update") return handleUpdate(w, r);
    if (p == "/update/apply") return handleUpdateApply(w, r);
    if (p == "/logs") return handleLogs(w, r);
    if (p == "/scan") return handleScan(w, r);
    if (p == "/shutdown") return handleShutdown(w, r);
    if (p == "/action") return handleAction(w, r);
    if (p == "/fleet") return handleFleet(w, r);
    if (p == "/fleet/nickname") return handleNickname(w, r);
    if (p == "/fleet/ignore") return handleIgnore(w, r);
    if (p == "/support") return handleSupport(w, r);
    plainError(w, 404, "404 page not found");
  }

  // False (and 405 answered) when the method is not `want`.
  static bool method(Reply& w, const Request& r, std::string_view want) {
    if (r.Method == want) return true;
    plainError(w, 405, "Method not allowed");
    return false;
  }

  void handleStatus(Reply& w, const Request& r) {
    if (method(w, r, "GET")) writeJSON(w, ToJSON(provider_->GetStatus()));
  }

  void handlePrinters(Reply& w, const Request& r) {
    if (r.Method == "POST") return handleAddPrinter(w, r);
    if (method(w, r, "GET")) writeShared(w, printersBody());
  }

  static void writeShared(Reply& w, std::shared_ptr<const std::string> body) {
    w.ContentType = "application/json";
    w.IsJSON = true;
    w.Status = 200;
    w.Shared = std::move(body);
  }

  // The encoded GET /printers body when it is current (PrintersVersion
  // unchanged since it was made); nothing otherwise, or when the provider
  // keeps no version.
  std::shared_ptr<const std::string> currentPrinters() {
    const uint64_t version = provider_->PrintersVersion();
    if (version == 0) return nullptr;
    std::lock_guard<std::mutex> lock(printersMu_);
    return printersVersion_ == version ? printersBody_ : nullptr;
  }

  // The GET /printers body: encoded once per PrintersVersion and shared by
  // every reply until the version changes. One encoding at a time, so that
  // requests that miss together wait for it instead of each building its own
  // copy of a long list. The version is read before the list: a change in
  // between only makes the next request encode again.
  std::shared_ptr<const std::string> printersBody() {
    const uint64_t version = provider_->PrintersVersion();
    if (version == 0) return encodePrinters(provider_->GetPrinters());
    std::lock_guard<std::mutex> encoding(encodeMu_);
    if (auto body = currentPrinters()) return body;
    auto body = encodePrinters(provider_->GetPrinters());
    std::lock_guard<std::mutex> lock(printersMu_);
    printersVersion_ = version;
    printersBody_ = body;
    return body;
  }

  // The same text as writeJSON of the whole list, built one printer at a
  // time, so that no JSON tree of the whole list is ever held.
  static std::shared_ptr<const std::string> encodePrinters(const std::vector<Printer>& list) {
    auto body = std::make_shared<std::string>("[");
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) body->push_back(',');
      body->append(base::DumpJSON(ToJSON(list[i])));
    }
    body->append("]\n");
    body->shrink_to_fit();
    return body;
  }

  void handleAddPrinter(Reply& w, const Request& r) {
    auto body = Decode<AddPrinterRequest>(r.Body);
    if (!body) return writeJSONStatus(w, 400, failure("Corpo inválido: " + body.error().Message()));
    auto ip = ParsePrinterIP(body->IP);
    if (!ip) return writeJSONStatus(w, 400, failure(ip.error().Message()));
    w.SetWriteLimit(25s);
    auto ctx = base::Context::WithTimeout(r.Ctx, 25s);
    auto res = provider_->AddPrinter(ctx, *ip);
    ctx.Cancel();
    if (!res) {
      return writeJSONStatus(w, 502, ordered_json{{"ok", false}, {"ip", *ip}, {"message", res.error().Message()}});
    }
    writeJSONStatus(w, res->OK ? 200 : 404, ToJSON(*res));
  }

  void handlePrinterByIP(Reply& w, const Request& r) {
    if (!method(w, r, "DELETE")) return;
    auto ip = ParsePrinterIP(std::string_view(r.Path).substr(std::string_view("/printers/").size()));
    if (!ip) return writeJSONStatus(w, 400, failure(ip.error().Message()));
    if (provider_->ForgetPrinter(*ip)) return writeJSON(w, ordered_json{{"ok", true}, {"ip", *ip}});
    writeJSONStatus(
        w, 404, ordered_json{{"ok", false}, {"ip", *ip}, {"message", "Impressora não está na lista desta máquina"}});
  }

  void handleScanStatus(Reply& w, const Request& r) {
    if (method(w, r, "GET")) writeJSON(w, ToJSON(provider_->GetScanStatus()));
  }

  void handleMachine(Reply& w, const Request& r) {
    if (method(w, r, "GET")) writeJSON(w, ToJSON(provider_->GetMachineInfo()));
  }

  void handleUpdate(Reply& w, const Request& r) {
    if (method(w, r, "GET")) writeJSON(w, ToJSON(provider_->GetUpdateInfo()));
  }

  void handleUpdateApply(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    if (auto err = provider_->ApplyUpdate()) {
      return plainError(w, base::Is(err, ErrUpdateInProgress) ? 409 : 500, err.Message());
    }
    writeJSON(w, ToJSON(provider_->GetUpdateInfo()));
  }

  void handleLogs(Reply& w, const Request& r) {
    if (!method(w, r, "GET")) return;
    int64_t lines = parseInt64(queryValue(r.Query, "lines")).value_or(100);
    // The provider counts from zero up.
    if (lines < 0) lines = 0;
    auto entries = provider_->GetLogs(lines, queryValue(r.Query, "level"));
    ordered_json out = nullptr;  // null, not [], when nothing qualifies
    for (const auto& e : entries) out.push_back(ToJSON(e));
    writeJSON(w, out);
  }

  void handleScan(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    if (auto err = provider_->TriggerScan()) {
      const bool running = base::Is(err, ErrScanRunning);
      return writeJSONStatus(w, running ? 409 : 500,
                             ordered_json{{"ok", false},
                                          {"running", running},
                                          {"message", err.Message()},
                                          {"scan", ToJSON(provider_->GetScanStatus())}});
    }
    writeJSON(
        w, ordered_json{{"ok", true}, {"message", "Varredura iniciada"}, {"scan", ToJSON(provider_->GetScanStatus())}});
  }

  void handleShutdown(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    writeJSON(w, ordered_json{{"ok", true}});
    scheduleShutdown();
  }

  void handleAction(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    auto body = Decode<LocalActionRequest>(r.Body);
    if (!body) return plainError(w, 400, "invalid JSON body: " + body.error().Message());
    w.SetWriteLimit(120s);
    auto res = provider_->RunLocalAction(r.Ctx, *body);
    if (!res) {
      return plainError(w, base::Is(res.error(), ErrLocalActionsDisabled) ? 403 : 400, res.error().Message());
    }
    writeJSON(w, *res);
  }

  void handleFleet(Reply& w, const Request& r) {
    if (!method(w, r, "GET")) return;
    FleetInfo f = provider_->GetFleet();
    if (!f.Devices) f.Devices.emplace();
    writeJSON(w, ToJSON(f));
  }

  void handleNickname(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    auto body = Decode<NicknameRequest>(r.Body);
    if (!body) return writeJSONStatus(w, 400, failure("Corpo inválido: " + body.error().Message()));
    if (auto err = provider_->SetDeviceNickname(body->DeviceID, body->Nickname)) {
      return writeJSONStatus(w, 400, failure(err.Message()));
    }
    writeJSON(w, ordered_json{{"ok", true}});
  }

  void handleIgnore(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    auto body = Decode<IgnoreRequest>(r.Body);
    if (!body) return writeJSONStatus(w, 400, failure("Corpo inválido: " + body.error().Message()));
    w.SetWriteLimit(20s);
    if (auto err = provider_->IgnoreDevice(body->DeviceID)) return writeJSONStatus(w, 400, failure(err.Message()));
    writeJSON(w, ordered_json{{"ok", true}});
  }

  void handleSupport(Reply& w, const Request& r) {
    if (!method(w, r, "POST")) return;
    auto body = Decode<SupportRequestBody>(r.Body);
    if (!body) {
      SupportResult bad;
      bad.Message = "Corpo inválido: " + body.error().Message();
      return writeJSONStatus(w, 400, ToJSON(bad));
    }
    w.SetWriteLimit(30s);
    auto [res, err] = provider_->RequestSupport(*body);
    if (!err) {
      res.OK = true;
      return writeJSONStatus(w, 201, ToJSON(res));
    }
    res.OK = false;
    if (res.Code == kCodeNotConfigured || base::Is(err, fleet::ErrSupportNotConfigured)) {
      res.Code = kCodeNotConfigured;
      res.Message = "Suporte ainda não configurado pela empresa";
      return writeJSONStatus(w, 409, ToJSON(res));
    }
    if (res.Code == kCodeRateLimit || base::Is(err, fleet::ErrSupportRateLimit)) {
      res.Code = kCodeRateLimit;
      res.Message = "Limite de chamados atingido — aguarde uma hora";
      return writeJSONStatus(w, 429, ToJSON(res));
    }
    if (res.Message.empty()) res.Message = err.Message();
    writeJSONStatus(w, 502, ToJSON(res));
  }

  // Calls the provider's Shutdown after the delay (500 ms) on a task of its own, so
  // that the reply reaches the client first. A request while one is pending
  // joins it.
  void scheduleShutdown() {
    std::lock_guard<std::mutex> lock(shutdownMu_);
    if (shutdownPending_) return;
    shutdownPending_ = true;
    if (shutdownTask_.joinable()) shutdownTask_.join();  // the previous one has run
    try {
      startShutdownTask();
    } catch (const std::system_error&) {
      // Out of threads: the agent's work stops now, its reply after it.
      shutdownPending_ = false;
      provider_->Shutdown();
    }
  }

  void startShutdownTask() {  // shutdownMu_ held
    shutdownTask_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, stop, limits_.ShutdownDelay, [] { return false; });
      if (!stop.stop_requested()) provider_->Shutdown();
      std::lock_guard<std::mutex> lock(shutdownMu_);
      shutdownPending_ = false;
    });
  }

  const std::shared_ptr<DataProvider> provider_;
  const base::Logger logger_;
  const std::string address_;
  const Limits limits_;
  const size_t hardCap_;        // connections open at most
  const size_t displaceAbove_;  // open connections past which a newcomer displaces one waiting

  // One I/O context for each I/O thread, the connections dealt to them in
  // turn: a connection's steps then never wake another thread nor wait for
  // a lock one holds (with a context shared by all, each hand-over between
  // them did). The accept loop runs on the first.
  struct IOThread {
    asio::io_context Context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  };
  static std::vector<std::unique_ptr<IOThread>> makeIO() {
    std::vector<std::unique_ptr<IOThread>> io;
    for (size_t i = 0, n = ioThreadCount(); i < n; ++i) io.push_back(std::make_unique<IOThread>());
    return io;
  }
  const std::vector<std::unique_ptr<IOThread>> io_;
  size_t nextIO_ = 0;  // on acceptStrand_
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  asio::steady_timer acceptWake_;          // on acceptStrand_
  std::optional<tcp::acceptor> acceptor_;  // on acceptStrand_
  Workers workers_;
  std::vector<std::jthread> ioThreads_;
  const base::Context serverCtx_;           // parent of every request's context
  std::atomic<size_t> handlerRequests_{0};  // requests of the waiting routes, head read to reply written
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hardStop_{false};   // the grace is over: nothing waits for a handler
  std::atomic<uint16_t> boundPort_{0};  // set before the first connection is accepted

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;                        // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
  bool listenDone_ = false;                     // guarded by mu_
  std::optional<uint16_t> port_;                // guarded by mu_ (written once before any connection)
  std::map<Conn*, std::weak_ptr<Conn>> conns_;  // guarded by mu_

  std::mutex encodeMu_;  // held while the list is encoded; taken before printersMu_
  std::mutex printersMu_;
  uint64_t printersVersion_ = 0;                     // guarded by printersMu_
  std::shared_ptr<const std::string> printersBody_;  // guarded by printersMu_

  std::mutex shutdownMu_;
  bool shutdownPending_ = false;  // guarded by shutdownMu_
  std::jthread shutdownTask_;     // guarded by shutdownMu_
};

Server::Server(std::shared_ptr<DataProvider> provider, base::Logger logger, std::string address, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(logger), std::move(address), limits)) {}

Server::~Server() = default;

void Server::Start() { impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
std::optional<uint16_t> Server::Port(base::Duration timeout) const { return impl_->Port(timeout); }

std::unique_ptr<Server> NewServer(std::shared_ptr<DataProvider> provider, base::Logger logger, std::string address,
                                  Limits limits) {
  return std::make_unique<Server>(std::move(provider), std::move(logger), std::move(address), limits);
}

}  // namespace corvane::api

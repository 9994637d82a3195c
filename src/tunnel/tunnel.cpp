#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ipv4.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::tunnel {

using namespace std::chrono_literals;
using base::Clock;

namespace {

constexpr base::Duration kSendLimit = 30s;    // one frame
constexpr base::Duration kFetchLimit = 30s;   // one exchange with the printer, body included
constexpr int kIdlePerPrinter = 6;            // idle connections kept per printer (and scheme)
constexpr base::Duration kIdleTimeout = 60s;  // then each is closed

// Control characters end or bend an HTTP line; a header value may hold a tab.
bool hasControl(std::string_view s, bool allowTab) {
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && !(allowTab && c == '\t')) || c == 0x7f;
  });
}

// An address as Go's net.ParseIP reads it: dotted IPv4 or IPv6 text, the
// IPv4-mapped form counting as IPv4.
struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // IPv4 in the last four bytes

  static std::optional<IP> Parse(const std::string& s) {
    IP ip;
    if (auto four = base::ParseIPv4(s)) {
      ip.v4 = true;
      for (int k = 0; k < 4; ++k) ip.b[12 + k] = static_cast<unsigned char>(*four >> (24 - 8 * k));
      return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
    return ip;
  }

  const unsigned char* v4b() const { return &b[12]; }
  bool unspecified() const {
    return v4 ? (v4b()[0] | v4b()[1] | v4b()[2] | v4b()[3]) == 0
              : std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; });
  }
  bool loopback() const {
    if (v4) return v4b()[0] == 127;
    return std::all_of(b.begin(), b.end() - 1, [](unsigned char x) { return x == 0; }) && b[15] == 1;
  }
  bool multicast() const { return v4 ? (v4b()[0] & 0xf0) == 0xe0 : b[0] == 0xff; }
  bool linkLocalUnicast() const {
    return v4 ? (v4b()[0] == 169 && v4b()[1] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  }
  bool broadcast() const { return v4 && v4b()[0] == 255 && v4b()[1] == 255 && v4b()[2] == 255 && v4b()[3] == 255; }
  // Private LAN ranges are global unicast too.
  bool globalUnicast() const {
    return !unspecified() && !loopback() && !multicast() && !linkLocalUnicast() && !broadcast();
  }
};

// Host of an absolute URL without its port or brackets, and its scheme;
// nothing when the text has no scheme and authority.
struct URLHost {
  std::string scheme, host;
};
std::optional<URLHost> parseURLHost(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(u[0]))) return {};
  for (size_t i = 1; i < colon; ++i) {
    char c = u[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  URLHost out{base::ToLowerASCII(u.substr(0, colon)), ""};
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    out.host = std::string(authority.substr(1, close - 1));
  } else {
    out.host = std::string(authority.substr(0, authority.rfind(':')));
  }
  return out;
}

nlohmann::ordered_json chunkFrame(const std::string& reqId, int seq, std::string_view data, bool last) {
  // Built key by key so that the encoded text is moved in, not copied.
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["reqId"] = reqId;
  f["seq"] = seq;
  f["dataB64"] = detail::encodeBase64(data);
  f["last"] = last;
  return f;
}

// Frames that close a request still go out, within their own limit, when
// the request's deadline has passed; a server left waiting for the end of
// a stream would hold the browser's request open.
base::Context closingContext(const base::Context& req) {
  return base::Is(req.Err(), base::ErrDeadlineExceeded) ? base::Context::Background() : req;
}

}  // namespace

namespace detail {

const std::vector<std::string> kBlockedHeaders = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "host",
    "content-length",
    "accept-encoding",
};

bool redirectsToHTTPS(int status, const httpclient::Headers& headers, const std::string& ip) {
  if (status < 300 || status > 399) return false;
  std::string location;
  for (const auto& h : headers) {
    if (base::ToLowerASCII(h.Name) == "location") {
      location = h.Value;
      break;
    }
  }
  auto u = parseURLHost(location);
  return u && u->scheme == "https" && u->host == ip;
}

nlohmann::ordered_json flattenHeaders(const httpclient::Headers& headers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& h : headers) {
    std::string name = httpclient::CanonicalHeaderKey(h.Name);
    // The body is relayed decoded; its transfer coding is the client's
    // business, as with any HTTP client that hands out the headers.
    if (name == "Transfer-Encoding") continue;
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = h.Value;
    } else {
      std::string joined = it->get<std::string>() + (name == "Set-Cookie" ? "\n" : ", ") + h.Value;
      *it = joined;
    }
  }
  return out;
}

std::string encodeBase64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t left = data.size() - i; left > 0) {
    uint32_t v = byte(i) << 16;
    if (left == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) { return base::Errorf("illegal base64 data at input byte {}", at); };
  // Written by index into room for the most it can be: a body is megabytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t o = 0;
  uint32_t acc = 0;
  int n = 0;  // characters in the current quantum
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out[o++] = static_cast<char>(acc >> 16);
      out[o++] = static_cast<char>((acc >> 8) & 0xff);
      out[o++] = static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (i == text.size()) {
    if (n != 0) return corrupt(text.size());
    out.resize(o);
    return out;
  }
  // Padding: "==" after two characters, "=" after three, then only line ends.
  if (n < 2) return corrupt(i);
  size_t want = n == 2 ? 2 : 1;
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || seen == want) return corrupt(i);
    ++seen;
  }
  if (seen != want) return corrupt(text.size());
  if (n == 2) {
    out[o++] = static_cast<char>(acc >> 4);
  } else {
    out[o++] = static_cast<char>(acc >> 10);
    out[o++] = static_cast<char>((acc >> 2) & 0xff);
  }
  out.resize(o);
  return out;
}

}  // namespace detail

// A request as decoded, its body decoded once and held until it ends.
struct Runner::Request {
  std::string reqId, sid, ip, method, url;
  Headers headers;
  std::string body;
  base::Error bodyErr;  // bodyB64 did not decode: the fetch fails with it

  // What holding it costs, near enough.
  size_t Bytes() const {
    size_t n = sizeof(Request) + reqId.size() + sid.size() + ip.size() + method.size() + url.size() + body.size();
    for (const auto& [name, value] : headers) n += name.size() + value.size() + 64;
    return n;
  }
};

// One request on its way through fetch and streaming.
struct Runner::Exchange {
  base::Context ctx;  // the request's, with its 90 s deadline
  Exchange(base::Context c, Request& req) : ctx(std::move(c)), r(req) {}
  Request& r;  // its body lent to the client while a fetch runs

  // The current attempt.
  bool switchToHTTPS = false;  // a same-host redirect to https was met
  bool responseSent = false;
  bool responseFailed = false;  // the response frame could not be sent
  base::Error chunkErr;         // a chunk could not be sent
  std::string buf;              // body bytes not yet sent, at most one chunk
  int seq = 0;                  // chunks sent

  void reset() {
    switchToHTTPS = responseSent = responseFailed = false;
    chunkErr = {};
    buf.clear();
    seq = 0;
  }
};

namespace {

void setBody(std::string_view bodyB64, std::string& body, base::Error& bodyErr) {
  if (bodyB64.empty()) return;
  auto decoded = detail::decodeBase64(bodyB64);
  if (!decoded) {
    bodyErr = base::Wrapf(decoded.error(), "bodyB64: {}", decoded.error().Message());
    return;
  }
  body = std::move(*decoded);
}

// Memory of a large body, freed, goes back to the system now: the allocator
// would otherwise keep it for the next one, as resident as before.
constexpr size_t kTrimAfter = 1 << 20;
void giveBackMemory(size_t freed) {
  if (freed >= kTrimAfter) malloc_trim(0);
}

}  // namespace

// A request Submit took in, from its arrival to its end.
struct Runner::Job {
  Request req;
  size_t bytes = 0;
  base::Context ctx;  // 90 s from arrival, ended early by the runner's end
  Clock::time_point deadline;
};

// The fetch slots, shared fairly between printers, the requests waiting for
// them, and the answers waiting to be sent. A leaf lock.
struct Runner::Queue {
  // A request waiting for a slot: a job of Submit's (no thread waits for
  // it) or a caller of Serve waiting on `granted`.
  struct Waiter {
    std::shared_ptr<Job> job;  // null for a caller of Serve
    bool granted = false;
  };
  struct Printer {
    int active = 0;                               // slots held
    int queued = 0;                               // jobs waiting
    size_t bytes = 0;                             // of its jobs, waiting or fetching
    std::deque<std::shared_ptr<Waiter>> waiters;  // in arrival order
    bool idle() const { return active == 0 && waiters.empty() && bytes == 0; }
  };
  struct Refusal {
    std::string reqId;
    int status;
    std::string error;
  };

  std::mutex mu;
  std::condition_variable granted;  // a caller of Serve got its slot
  std::condition_variable ready;    // a job may fetch, or the runner ends
  std::condition_variable answers;  // a refusal to send, a deadline, or the end
  int free = kMaxFetches;
  std::map<std::string, Printer> printers;    // those with work only
  std::deque<std::string> turn;               // printers with waiters, next to be served first
  std::deque<std::shared_ptr<Job>> fetching;  // granted jobs no task has taken yet
  int queued = 0;                             // jobs waiting, all printers
  size_t bytes = 0;                           // of the jobs held, all printers
  std::deque<Refusal> refused;
  size_t refusedBytes = 0;
  uint64_t dropped = 0;  // refused without an answer since the last report
  std::vector<std::jthread> fetchTasks, refusalTasks;
  bool startFailed = false;  // a task could not be started; logged once
  bool ending = false;

  // Hands free slots to waiters: a slot goes to the waiting printer that
  // holds fewest (the one waiting longest among those), and no printer
  // holds more than kPrinterFetches, so one that never answers always
  // leaves slots to the others.
  void grantLocked() {
    while (free > 0) {
      auto pick = turn.end();
      for (auto it = turn.begin(); it != turn.end(); ++it) {
        const int active = printers[*it].active;
        if (active < kPrinterFetches && (pick == turn.end() || active < printers[*pick].active)) pick = it;
      }
      if (pick == turn.end()) return;
      std::string ip = std::move(*pick);
      turn.erase(pick);
      Printer& p = printers[ip];
      auto w = std::move(p.waiters.front());
      p.waiters.pop_front();
      if (!p.waiters.empty()) turn.push_back(ip);
      --free;
      ++p.active;
      w->granted = true;
      if (w->job) {
        --p.queued;
        --queued;
        fetching.push_back(std::move(w->job));
        ready.notify_one();
      } else {
        granted.notify_all();
      }
    }
  }

  void dropTurnIfEmpty(const std::string& ip) {
    auto it = printers.find(ip);
    if (it == printers.end()) return;
    if (it->second.waiters.empty()) std::erase(turn, ip);
    if (it->second.idle()) printers.erase(it);
  }
};

Runner::Runner(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter)
    : send_(std::move(sender)),
      logger_("[tunnel] ", std::move(logWriter)),
      life_(base::Context::WithCancel(base::Context::Background())),
      queue_(std::make_unique<Queue>()),
      client_(httpclient::Options{.Timeout = kFetchLimit,
                                  .MaxRedirects = 0,
                                  .ProxyFromEnvironment = false,
                                  .MaxIdlePerHost = kIdlePerPrinter,
                                  .IdleTimeout = kIdleTimeout}) {}

Runner::~Runner() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->ending = true;
  }
  life_.Cancel();
  queue_->ready.notify_all();
  queue_->answers.notify_all();
  queue_->granted.notify_all();
  queue_->fetchTasks.clear();
  queue_->refusalTasks.clear();
}

std::unique_ptr<Runner> New(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter) {
  return std::unique_ptr<Runner>(new Runner(std::move(sender), std::move(logWriter)));
}

void Runner::Handle(std::string_view payload) {
  auto d = decode(std::string(payload));
  if (!d) {
    logger_.Printf("malformed request: {}", d.error());
    return;
  }
  if (d->reqId.empty()) {
    logger_.Print("malformed request: <nil>");  // decoded, but nothing to answer to
    return;
  }
  serve(base::Context::Background(), *d);
}

void Runner::Serve(const base::Context& ctx, const std::string& reqId, const std::string& sid, const std::string& ip,
                   const std::string& method, const std::string& url, const Headers& headers,
                   const std::string& bodyB64) {
  Request r{reqId, sid, ip, method, url, headers, "", {}};
  setBody(bodyB64, r.body, r.bodyErr);
  serve(ctx, r);
}

void Runner::serve(const base::Context& ctx, Request& r) {
  base::Context reqCtx = base::Context::WithTimeout(ctx, requestLimit_);
  struct EndContext {
    base::Context c;
    ~EndContext() { c.Cancel(); }
  } end{reqCtx};

  if (auto err = validate(r.ip, r.url, r.method, r.headers)) {
    logger_.Printf("reqId={} rejected: {}", r.reqId, err);
    respondError(closingContext(reqCtx), r.reqId, 400, err);
    return;
  }
  if (!acquireSlot(r.ip, reqCtx)) {
    // Only a deadline means "busy"; a cancelled request is dropped.
    if (base::Is(reqCtx.Err(), base::ErrDeadlineExceeded)) {
      respondError(base::Context::Background(), r.reqId, 503, base::New("agent busy"));
    }
    return;
  }
  struct Release {
    Runner* r;
    const std::string& ip;
    ~Release() { r->releaseSlot(ip, 0); }
  } release{this, r.ip};
  Exchange ex{reqCtx, r};
  fetch(ex);
}

void Runner::Submit(std::string payload) {
  const size_t payloadBytes = payload.size();
  auto d = decode(std::move(payload));
  giveBackMemory(payloadBytes);
  if (!d || d->reqId.empty()) {
    logger_.Printf("malformed request: {}", d ? std::string("<nil>") : d.error().Message());
    return;
  }
  if (auto err = validate(d->ip, d->url, d->method, d->headers)) {
    logger_.Printf("reqId={} rejected: {}", d->reqId, err);
    return refuse(std::move(d->reqId), 400, err.Message());
  }
  const bool running = startTasks();
  auto job = std::make_shared<Job>();
  job->bytes = d->Bytes();
  job->req = std::move(*d);
  Queue& q = *queue_;
  {
    std::lock_guard lock(q.mu);
    auto it = q.printers.find(job->req.ip);
    const int printerQueued = it == q.printers.end() ? 0 : it->second.queued;
    const size_t printerBytes = it == q.printers.end() ? 0 : it->second.bytes;
    if (running && !q.ending && q.queued < kMaxWaiting && printerQueued < kPrinterWaiting &&
        q.bytes + job->bytes <= maxHeldBytes_ && printerBytes + job->bytes <= printerHeldBytes_) {
      job->deadline = Clock::now() + requestLimit_;
      job->ctx = base::Context::WithDeadline(life_, job->deadline);
      Queue::Printer& p = q.printers[job->req.ip];
      if (p.waiters.empty()) q.turn.push_back(job->req.ip);
      ++p.queued;
      ++q.queued;
      p.bytes += job->bytes;
      q.bytes += job->bytes;
      p.waiters.push_back(std::make_shared<Queue::Waiter>(Queue::Waiter{job, false}));
      q.grantLocked();
      q.answers.notify_one();  // a new deadline to watch
      return;
    }
  }
  refuse(std::move(job->req.reqId), 503, "agent busy");
  const size_t freed = job->bytes;
  job.reset();
  giveBackMemory(freed);
}

bool Runner::startTasks() {
  Queue& q = *queue_;
  std::string failed;
  bool ok = false;
  {
    std::lock_guard lock(q.mu);
    if (q.ending) return false;
    try {
      while (q.fetchTasks.size() < static_cast<size_t>(kMaxFetches)) {
        q.fetchTasks.emplace_back([this] { fetchTask(); });
      }
      while (q.refusalTasks.size() < static_cast<size_t>(kRefusalTasks)) {
        q.refusalTasks.emplace_back([this] { refusalTask(); });
      }
    } catch (const std::system_error& e) {
      // Out of threads (a task limit of the system): the tasks that run
      // serve on; the next request tries again.
      if (!std::exchange(q.startFailed, true)) failed = e.what();
    }
    ok = !q.fetchTasks.empty() && !q.refusalTasks.empty();
  }
  if (!failed.empty()) logger_.Printf("task not started: {}", failed);
  return ok;
}

void Runner::refuse(std::string reqId, int status, std::string error) {
  Queue& q = *queue_;
  std::optional<size_t> full;  // the answers waiting, when this one is the first without
  {
    std::lock_guard lock(q.mu);
    const size_t size = reqId.size() + error.size();
    if (q.refusalTasks.empty() || q.refused.size() >= kMaxRefusals || q.refusedBytes + size > kMaxRefusalBytes) {
      if (q.dropped++ == 0) full = q.refused.size();
    } else {
      q.refusedBytes += size;
      q.refused.push_back({std::move(reqId), status, std::move(error)});
      q.answers.notify_one();
    }
  }
  if (full) logger_.Printf("agent busy: {} busy answer(s) waiting — further requests get none", *full);
}

void Runner::refusalTask() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  while (!q.ending) {
    // Jobs still waiting at their deadline are answered busy.
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<std::string> expired;
    size_t freed = 0;
    for (auto it = q.printers.begin(); it != q.printers.end();) {
      Queue::Printer& p = it->second;
      std::erase_if(p.waiters, [&](const std::shared_ptr<Queue::Waiter>& w) {
        if (!w->job) return false;
        if (w->job->deadline > now) {
          next = std::min(next.value_or(w->job->deadline), w->job->deadline);
          return false;
        }
        --p.queued;
        --q.queued;
        p.bytes -= w->job->bytes;
        q.bytes -= w->job->bytes;
        freed += w->job->bytes;
        expired.push_back(std::move(w->job->req.reqId));
        return true;
      });
      const std::string ip = it->first;
      ++it;
      q.dropTurnIfEmpty(ip);
    }
    for (auto& id : expired) {
      q.refusedBytes += id.size();
      q.refused.push_back({std::move(id), 503, "agent busy"});
    }
    if (q.refused.empty()) {
      if (uint64_t dropped = std::exchange(q.dropped, 0); dropped > 0) {
        lock.unlock();
        logger_.Printf("agent busy: {} request(s) got no answer", dropped);
        lock.lock();
        continue;
      }
      if (next) {
        q.answers.wait_until(lock, *next);
      } else {
        q.answers.wait(lock);
      }
      continue;
    }
    Queue::Refusal r = std::move(q.refused.front());
    q.refused.pop_front();
    q.refusedBytes -= r.reqId.size() + r.error.size();
    lock.unlock();
    giveBackMemory(freed);
    // Bounded by each frame's own limit, and by the runner's end.
    respondError(life_, r.reqId, r.status, base::New(r.error));
    lock.lock();
  }
}

void Runner::fetchTask() {
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  for (;;) {
    q.ready.wait(lock, [&] { return q.ending || !q.fetching.empty(); });
    if (q.ending) return;
    std::shared_ptr<Job> job = std::move(q.fetching.front());
    q.fetching.pop_front();
    lock.unlock();
    {
      base::Context reqCtx = job->ctx;
      Exchange ex{reqCtx, job->req};
      fetch(ex);
      reqCtx.Cancel();
    }
    const std::string ip = std::move(job->req.ip);
    const size_t bytes = job->bytes;
    job.reset();  // the body goes now
    releaseSlot(ip, bytes);
    giveBackMemory(bytes);
    lock.lock();
  }
}

bool Runner::acquireSlot(const std::string& ip, const base::Context& ctx) {
  Queue& q = *queue_;
  auto w = std::make_shared<Queue::Waiter>();
  // The callback reaches the queue only while this wait runs: it is
  // unregistered before the wait returns.
  uint64_t id = ctx.OnDone([&q] {
    std::lock_guard lock(q.mu);
    q.granted.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(q.mu);
    Queue::Printer& p = q.printers[ip];
    if (p.waiters.empty()) q.turn.push_back(ip);
    p.waiters.push_back(w);
    q.grantLocked();
    q.granted.wait(lock, [&] { return w->granted || ctx.Done() || q.ending; });
    got = w->granted && !ctx.Done() && !q.ending;
    if (!w->granted) {
      std::erase(p.waiters, w);
      q.dropTurnIfEmpty(ip);
    }
  }
  if (id != 0) ctx.Unregister(id);
  // A slot granted to a request that ended meanwhile goes to the next one.
  if (w->granted && !got) releaseSlot(ip, 0);
  return got;
}

void Runner::releaseSlot(const std::string& ip, size_t bytes) {
  Queue& q = *queue_;
  std::lock_guard lock(q.mu);
  auto it = q.printers.find(ip);
  if (it != q.printers.end()) {
    --it->second.active;
    it->second.bytes -= bytes;
    q.bytes -= bytes;
    q.dropTurnIfEmpty(ip);
  }
  ++q.free;
  q.grantLocked();
}

base::Result<Runner::Request> Runner::decode(std::string payload) const {
  auto j = base::ParseOrderedJSON(payload);
  std::string().swap(payload);  // the tree holds what is needed
  if (!j) return j.error();
  Request out;
  std::string bodyB64;
  std::string* fields[6] = {&out.reqId, &out.sid, &out.ip, &out.method, &out.url, &bodyB64};
  static const char* const kNames[6] = {"reqId", "sid", "ip", "method", "url", "bodyB64"};
  Headers& headers = out.headers;
  base::Error err;
  if (!j->is_object()) {
    err = base::Errorf("request is a JSON {}, not an object", base::JSONTypeName(*j));
  } else {
    for (int i = 0; i < 6 && !err; ++i) {
      auto it = j->find(kNames[i]);
      if (it == j->end() || it->is_null()) continue;
      if (!it->is_string()) {
        err = base::Errorf("request field {} is a JSON {}, not a string", kNames[i], base::JSONTypeName(*it));
      } else {
        *fields[i] = std::move(it->get_ref<std::string&>());
      }
    }
    auto h = j->find("headers");
    if (!err && h != j->end() && !h->is_null()) {
      if (!h->is_object()) {
        err = base::Errorf("request field headers is a JSON {}, not an object", base::JSONTypeName(*h));
      } else {
        for (const auto& [name, value] : h->items()) {
          if (value.is_null()) {
            headers.emplace_back(name, "");
          } else if (value.is_string()) {
            headers.emplace_back(name, value.get<std::string>());
          } else {
            err = base::Errorf("request header {} is a JSON {}, not a string", base::Quote(name),
                               base::JSONTypeName(value));
            break;
          }
        }
      }
    }
  }
  if (err) return err;
  *j = nullptr;  // before the body is decoded beside it
  setBody(bodyB64, out.body, out.bodyErr);
  return out;
}

base::Error Runner::validate(const std::string& ip, const std::string& url, const std::string& method,
                             const Headers& headers) const {
  auto addr = IP::Parse(ip);
  bool ok =
      addr && !addr->unspecified() && !addr->multicast() && (addr->loopback() ? allowLoopback_ : addr->globalUnicast());
  if (!ok) return base::Errorf("ip {} is not a unicast address", base::Quote(ip));
  if (!url.starts_with("/") || url.starts_with("//")) {
    return base::Errorf("url {} must be a path starting with /", base::Quote(url));
  }
  if (method.empty()) return base::New("method is required");
  // Nothing the browser sends may add or split lines of the request.
  if (!httpclient::IsToken(method)) return base::Errorf("method {} is not a valid HTTP method", base::Quote(method));
  if (hasControl(url, false)) return base::Errorf("url {} has a control character", base::Quote(url));
  for (const auto& [name, value] : headers) {
    if (!httpclient::IsToken(name)) return base::Errorf("header name {} is not valid", base::Quote(name));
    // The value is not repeated: it may be a cookie or a password.
    if (hasControl(value, true))
      return base::Errorf("header {} has a control character in its value", base::Quote(name));
  }
  return {};
}

bool Runner::prefersHTTPS(const std::string& sid) const {
  std::lock_guard<std::mutex> lock(httpsMu_);
  return httpsSID_.count(sid) > 0;
}

void Runner::rememberHTTPS(const std::string& sid) {
  std::lock_guard<std::mutex> lock(httpsMu_);
  httpsSID_.insert(sid);
}

std::string Runner::hostPort(const std::string& ip, const std::string& scheme) const {
  int port = scheme == "https" ? httpsPort_ : httpPort_;
  // An IPv6 literal needs its brackets in a URL, with or without a port.
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return host;
  return host + ":" + std::to_string(port);
}

void Runner::fetch(Exchange& ex) {
  std::string scheme = prefersHTTPS(ex.r.sid) ? "https" : "http";
  base::Error err = doRequest(ex, scheme);
  if (ex.switchToHTTPS) {
    rememberHTTPS(ex.r.sid);
    logger_.Printf("reqId={} {} redirects to https — switching for sid={}", ex.r.reqId, ex.r.ip, ex.r.sid);
    ex.reset();
    err = doRequest(ex, "https");
  }

  if (ex.responseFailed) return;  // logged where it happened
  if (!ex.responseSent) {
    if (!err) err = base::New("no answer from the printer");
    logger_.Printf("reqId={} {} {}{}: {}", ex.r.reqId, ex.r.method, ex.r.ip, ex.r.url, err);
    respondError(closingContext(ex.ctx), ex.r.reqId, 502, err);
    return;
  }
  if (ex.chunkErr) {
    logger_.Printf("reqId={} body aborted: {}", ex.r.reqId, ex.chunkErr);
    return;
  }
  // The body ended, was cut at the cap, or failed; what was read goes in
  // the last chunk.
  if (err) logger_.Printf("reqId={} read error after {} chunk(s): {}", ex.r.reqId, ex.seq, err);
  if (auto sendErr = send(closingContext(ex.ctx), kChunkEvent, chunkFrame(ex.r.reqId, ex.seq, ex.buf, true))) {
    logger_.Printf("reqId={} body aborted: {}", ex.r.reqId, sendErr);
  }
}

base::Error Runner::doRequest(Exchange& ex, const std::string& scheme) {
  httpclient::Request req;
  if (ex.r.bodyErr) return ex.r.bodyErr;
  req.Body = std::move(ex.r.body);
  struct GiveBack {
    httpclient::Request& req;
    std::string& body;
    ~GiveBack() { body = std::move(req.Body); }  // for a second attempt over https
  } giveBack{req, ex.r.body};
  req.Method = ex.r.method;
  req.URL = scheme + "://" + hostPort(ex.r.ip, scheme) + ex.r.url;
  for (const auto& [name, value] : ex.r.headers) {
    std::string lower = base::ToLowerASCII(name);
    if (std::find(detail::kBlockedHeaders.begin(), detail::kBlockedHeaders.end(), lower) !=
        detail::kBlockedHeaders.end()) {
      continue;
    }
    std::string key = httpclient::CanonicalHeaderKey(name);
    auto same = std::find_if(req.Headers.begin(), req.Headers.end(), [&](const auto& h) { return h.Name == key; });
    if (same != req.Headers.end()) {
      same->Value = value;  // one value per name, the last one given
    } else {
      req.Headers.push_back({key, value});
    }
  }
  req.Headers.push_back({"Host", ex.r.ip.find(':') != std::string::npos ? "[" + ex.r.ip + "]" : ex.r.ip});
  req.Headers.push_back({"Accept-Encoding", "identity"});
  req.VerifyTLS = false;  // printers' certificates are self-signed
  req.MaxBody = kMaxBody;

  req.OnHeaders = [&](int status, const httpclient::Headers& headers) {
    if (scheme == "http" && detail::redirectsToHTTPS(status, headers, ex.r.ip)) {
      ex.switchToHTTPS = true;
      return false;  // this answer is not relayed
    }
    nlohmann::ordered_json resp = {
        {"reqId", ex.r.reqId}, {"status", status}, {"headers", detail::flattenHeaders(headers)}};
    if (auto err = send(ex.ctx, kResponseEvent, resp)) {
      logger_.Printf("reqId={} response not sent: {}", ex.r.reqId, err);
      ex.responseFailed = true;
      return false;
    }
    ex.responseSent = true;
    ex.buf.reserve(kChunkSize);
    return true;
  };
  req.OnBody = [&](std::string_view piece) {
    while (!piece.empty()) {
      size_t take = std::min(piece.size(), kChunkSize - ex.buf.size());
      ex.buf.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (ex.buf.size() == kChunkSize) {
        // A full chunk goes out before more is read.
        if (auto err = send(ex.ctx, kChunkEvent, chunkFrame(ex.r.reqId, ex.seq, ex.buf, false))) {
          ex.chunkErr = err;
          return false;
        }
        ++ex.seq;
        ex.buf.clear();
      }
    }
    return true;
  };

  auto resp = client_.Do(ex.ctx, req);
  if (resp) return {};
  // Our own refusals of the answer are not failures of the fetch.
  if (ex.switchToHTTPS || ex.responseFailed || ex.chunkErr) return {};
  return resp.error();
}

void Runner::respondError(const base::Context& ctx, const std::string& reqId, int status, const base::Error& err) {
  nlohmann::ordered_json resp = {{"reqId", reqId}, {"status", status}, {"headers", nlohmann::ordered_json::object()}};
  std::string text(base::CutUTF8(err.Message(), kMaxErrorText));
  if (!text.empty()) resp["error"] = text;
  if (send(ctx, kResponseEvent, resp)) return;
  (void)send(ctx, kChunkEvent, chunkFrame(reqId, 0, "", true));
}

base::Error Runner::send(const base::Context& ctx, const char* event, const nlohmann::ordered_json& data) {
  base::Context c = base::Context::WithTimeout(ctx, kSendLimit);
  base::Error err = send_->SendCtx(c, event, data);
  c.Cancel();
  return err;
}

}  // namespace corvane::tunnel

#include "tunnel/tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "base/ipv4.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRequestLimit = 90s;  // one whole request, waiting for a slot included
constexpr base::Duration kSendLimit = 30s;     // one frame
constexpr base::Duration kFetchLimit = 30s;    // one exchange with the printer, body included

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
  std::string out;
  out.reserve(text.size() / 4 * 3);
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
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  if (i == text.size()) {
    if (n != 0) return corrupt(text.size());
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
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace detail

// The fetch slots: a counting semaphore whose wait ends with the context.
struct Runner::Slots {
  std::mutex mu;
  std::condition_variable cv;
  int free = kMaxFetches;  // guarded by mu
};

// One request on its way through fetch and streaming.
struct Runner::Exchange {
  base::Context ctx;  // the request's, with its 90 s deadline
  std::string reqId, sid, ip, method, url;
  const Headers* headers = nullptr;
  const std::string* bodyB64 = nullptr;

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

// A request as decoded from its payload.
struct Runner::Decoded {
  std::string fields[6];  // reqId, sid, ip, method, url, bodyB64
  Headers headers;
};

Runner::Runner(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter, Spawn spawn)
    : send_(std::move(sender)),
      logger_("[tunnel] ", std::move(logWriter)),
      spawn_(std::move(spawn)),
      sem_(std::make_shared<Slots>()),
      admission_(std::make_shared<Admission>()),
      client_(httpclient::Options{.Timeout = kFetchLimit, .MaxRedirects = 0, .ProxyFromEnvironment = false}) {}

Runner::~Runner() = default;

std::unique_ptr<Runner> New(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter, Spawn spawn) {
  return std::unique_ptr<Runner>(new Runner(std::move(sender), std::move(logWriter), std::move(spawn)));
}

void Runner::Handle(std::string_view payload) {
  auto d = decode(payload);
  if (!d) {
    logger_.Printf("malformed request: {}", d.error());
    return;
  }
  const std::string* f = d->fields;
  if (f[0].empty()) {
    logger_.Print("malformed request: <nil>");  // decoded, but nothing to answer to
    return;
  }
  Serve(base::Context::Background(), f[0], f[1], f[2], f[3], f[4], d->headers, f[5]);
}

void Runner::Submit(std::string payload) {
  if (!spawn_) return Handle(payload);
  bool admitted = false;
  {
    std::lock_guard lock(admission_->mu);
    if (admission_->held < kMaxFetches + kMaxWaiting) {
      ++admission_->held;
      admitted = true;
    }
  }
  if (!admitted) return refuse(payload);
  // The place is given back when the task's function goes, whether it ran
  // or never started.
  std::shared_ptr<void> place(nullptr, [a = admission_](void*) {
    std::lock_guard lock(a->mu);
    --a->held;
  });
  auto held = std::make_shared<const std::string>(std::move(payload));
  if (spawn_([this, held, place] { Handle(*held); })) return;
  place.reset();
  refuse(*held);
}

void Runner::refuse(std::string_view payload) {
  auto d = decode(payload);
  if (!d || d->fields[0].empty()) {
    logger_.Printf("malformed request: {}", d ? std::string("<nil>") : d.error().Message());
    return;
  }
  std::string& reqId = d->fields[0];
  bool start = false;
  std::optional<size_t> full;  // the answers waiting, when this one is the first without
  {
    std::lock_guard lock(admission_->mu);
    auto& a = *admission_;
    if (a.refused.size() >= kMaxRefusals || a.refusedBytes + reqId.size() > kMaxRefusalBytes) {
      if (a.dropped++ == 0) full = a.refused.size();
    } else {
      a.refusedBytes += reqId.size();
      a.refused.push_back(std::move(reqId));
      // Each answer waits for its frames to be written: a few tasks keep
      // up with a flood where one would fall behind.
      start = a.refusing < kRefusalTasks;
      if (start) ++a.refusing;
    }
  }
  if (full) logger_.Printf("agent busy: {} busy answer(s) waiting — further requests get none", *full);
  if (start && !spawn_([this] { sendRefusals(); })) {
    // The next refusal tries again; until then the answers wait.
    std::lock_guard lock(admission_->mu);
    --admission_->refusing;
  }
}

void Runner::sendRefusals() {
  for (;;) {
    std::string reqId;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(admission_->mu);
      auto& a = *admission_;
      if (a.refused.empty()) {
        --a.refusing;
        dropped = std::exchange(a.dropped, 0);
      } else {
        reqId = std::move(a.refused.front());
        a.refused.pop_front();
        a.refusedBytes -= reqId.size();
      }
    }
    if (reqId.empty()) {
      if (dropped > 0) logger_.Printf("agent busy: {} request(s) got no answer", dropped);
      return;
    }
    respondError(base::Context::Background(), reqId, 503, base::New("agent busy"));
  }
}

base::Result<Runner::Decoded> Runner::decode(std::string_view payload) const {
  auto j = base::ParseOrderedJSON(payload);
  if (!j) return j.error();
  Decoded out;
  std::string* fields = out.fields;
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
        fields[i] = it->get<std::string>();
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
  return out;
}

void Runner::Serve(const base::Context& ctx, const std::string& reqId, const std::string& sid, const std::string& ip,
                   const std::string& method, const std::string& url, const Headers& headers,
                   const std::string& bodyB64) {
  base::Context reqCtx = base::Context::WithTimeout(ctx, kRequestLimit);
  struct EndContext {
    base::Context c;
    ~EndContext() { c.Cancel(); }
  } end{reqCtx};

  if (auto err = validate(ip, url, method, headers)) {
    logger_.Printf("reqId={} rejected: {}", reqId, err);
    respondError(closingContext(reqCtx), reqId, 400, err);
    return;
  }

  if (!acquireSlot(sem_, reqCtx)) {
    // Only a deadline means "busy"; a cancelled request is dropped.
    if (base::Is(reqCtx.Err(), base::ErrDeadlineExceeded)) {
      respondError(base::Context::Background(), reqId, 503, base::New("agent busy"));
    }
    return;
  }
  struct ReleaseSlot {
    std::shared_ptr<Slots> s;
    ~ReleaseSlot() {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        ++s->free;
      }
      s->cv.notify_one();
    }
  } release{sem_};

  Exchange ex;
  ex.ctx = reqCtx;
  ex.reqId = reqId;
  ex.sid = sid;
  ex.ip = ip;
  ex.method = method;
  ex.url = url;
  ex.headers = &headers;
  ex.bodyB64 = &bodyB64;
  fetch(ex);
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
  std::string scheme = prefersHTTPS(ex.sid) ? "https" : "http";
  base::Error err = doRequest(ex, scheme);
  if (ex.switchToHTTPS) {
    rememberHTTPS(ex.sid);
    logger_.Printf("reqId={} {} redirects to https — switching for sid={}", ex.reqId, ex.ip, ex.sid);
    ex.reset();
    err = doRequest(ex, "https");
  }

  if (ex.responseFailed) return;  // logged where it happened
  if (!ex.responseSent) {
    if (!err) err = base::New("no answer from the printer");
    logger_.Printf("reqId={} {} {}{}: {}", ex.reqId, ex.method, ex.ip, ex.url, err);
    respondError(closingContext(ex.ctx), ex.reqId, 502, err);
    return;
  }
  if (ex.chunkErr) {
    logger_.Printf("reqId={} body aborted: {}", ex.reqId, ex.chunkErr);
    return;
  }
  // The body ended, was cut at the cap, or failed; what was read goes in
  // the last chunk.
  if (err) logger_.Printf("reqId={} read error after {} chunk(s): {}", ex.reqId, ex.seq, err);
  if (auto sendErr = send(closingContext(ex.ctx), kChunkEvent, chunkFrame(ex.reqId, ex.seq, ex.buf, true))) {
    logger_.Printf("reqId={} body aborted: {}", ex.reqId, sendErr);
  }
}

base::Error Runner::doRequest(Exchange& ex, const std::string& scheme) {
  httpclient::Request req;
  if (!ex.bodyB64->empty()) {
    auto body = detail::decodeBase64(*ex.bodyB64);
    if (!body) return base::Wrapf(body.error(), "bodyB64: {}", body.error().Message());
    req.Body = std::move(*body);
  }
  req.Method = ex.method;
  req.URL = scheme + "://" + hostPort(ex.ip, scheme) + ex.url;
  for (const auto& [name, value] : *ex.headers) {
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
  req.Headers.push_back({"Host", ex.ip.find(':') != std::string::npos ? "[" + ex.ip + "]" : ex.ip});
  req.Headers.push_back({"Accept-Encoding", "identity"});
  req.VerifyTLS = false;  // printers' certificates are self-signed
  req.MaxBody = kMaxBody;

  req.OnHeaders = [&](int status, const httpclient::Headers& headers) {
    if (scheme == "http" && detail::redirectsToHTTPS(status, headers, ex.ip)) {
      ex.switchToHTTPS = true;
      return false;  // this answer is not relayed
    }
    nlohmann::ordered_json resp = {
        {"reqId", ex.reqId}, {"status", status}, {"headers", detail::flattenHeaders(headers)}};
    if (auto err = send(ex.ctx, kResponseEvent, resp)) {
      logger_.Printf("reqId={} response not sent: {}", ex.reqId, err);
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
        if (auto err = send(ex.ctx, kChunkEvent, chunkFrame(ex.reqId, ex.seq, ex.buf, false))) {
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

bool Runner::acquireSlot(const std::shared_ptr<Slots>& s, const base::Context& ctx) {
  // The callback holds the slots alive: it may run on another thread after
  // this wait has returned.
  uint64_t id = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->free > 0 || ctx.Done(); });
    if (!ctx.Done()) {
      --s->free;
      got = true;
    }
  }
  if (id != 0) ctx.Unregister(id);
  // A slot this waiter was woken for but did not take goes to the next one.
  if (!got) s->cv.notify_one();
  return got;
}

}  // namespace corvane::tunnel

#pragma once

// The HTTP tunnel to printers' embedded web pages. The server relays a
// browser's request as "agent:tunnel:request"; the runner performs it
// against the printer over HTTP or HTTPS (any certificate accepted) and
// sends back one "agent:tunnel:response" followed by the body in numbered
// base64 "agent:tunnel:chunk" frames. Redirects reach the browser as they
// are, except a plain-HTTP page that redirects to HTTPS on the same address:
// that one is followed once, and the browser session (`sid`) goes on over
// HTTPS from then on.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpclient/httpclient.h"

namespace corvane::tunnel {

namespace detail {
struct RunnerAccess;  // tests reach the settings through this
}  // namespace detail

// Where the runner's frames go. The server link client's SendCtx has this
// shape, so an adapter over it is one line.
class Sender {
 public:
  virtual ~Sender() = default;
  // Returns once the frame was written, or fails when ctx ends first.
  virtual base::Error SendCtx(const base::Context& ctx, const std::string& event,
                              const nlohmann::ordered_json& data) = 0;
};

// Header name and value pairs of a request, in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kRequestEvent = "agent:tunnel:request";
inline constexpr const char* kResponseEvent = "agent:tunnel:response";
inline constexpr const char* kChunkEvent = "agent:tunnel:chunk";

inline constexpr size_t kChunkSize = 262144;  // body bytes per chunk (256 KiB)
inline constexpr size_t kMaxBody = 33554432;  // body bytes relayed per request (32 MiB)
inline constexpr int kMaxFetches = 6;         // printer fetches at once
inline constexpr int kPrinterFetches = 4;     // of those, one printer's: the rest stay free for others
inline constexpr size_t kMaxErrorText = 500;  // bytes of an error reply's text
// One whole request, waiting for a slot included.
inline constexpr base::Duration kRequestLimit = std::chrono::seconds(90);
// Requests Submit keeps waiting for a fetch slot, each until its own
// deadline, and one printer's part of those places.
inline constexpr int kMaxWaiting = 384;
inline constexpr int kPrinterWaiting = 96;
// Bytes of the requests Submit holds (waiting or fetching: mostly their
// decoded bodies), and one printer's part of them.
inline constexpr size_t kMaxHeldBytes = size_t{128} << 20;
inline constexpr size_t kPrinterHeldBytes = size_t{64} << 20;
// Answers of requests not taken in, waiting to be sent, and the bytes of
// their reqIds and texts; beyond either a refused request gets no answer.
inline constexpr size_t kMaxRefusals = 32768;
inline constexpr size_t kMaxRefusalBytes = 2 << 20;
inline constexpr int kRefusalTasks = 2;  // long-lived tasks sending those answers

// Serves tunnel requests; one per agent. All methods may be called from
// any thread.
class Runner {
 public:
  // Ends the requests still held (without an answer: the agent is going
  // down) and joins the runner's tasks.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Decodes the raw JSON payload of "agent:tunnel:request" and serves it;
  // returns when it is fully answered. A payload that does not decode, or
  // has no reqId, is logged and dropped without a reply.
  void Handle(std::string_view payload);

  // Never waits for a printer or the link: decodes the payload (its body
  // then held once, decoded, until the request ends) and queues it for a
  // fetch slot, to be served by one of the runner's kMaxFetches tasks. A
  // request that finds no waiting place or no room for its bytes, in all or
  // in its printer's part, is answered 503 "agent busy" at once; one still
  // waiting at its deadline gets the same answer. Those answers, and 400 for
  // a request that fails validation, go out from kRefusalTasks tasks. The
  // tasks are started on the first call and live as long as the runner, so
  // a flood of requests costs no thread.
  void Submit(std::string payload);

  // One whole exchange on the caller's thread: validation (400), a fetch
  // slot (503 "agent busy" when none frees up in time), the fetch (502 when
  // it fails), then the response and the body chunks. Bounded by 90 s from
  // now or ctx's end.
  void Serve(const base::Context& ctx, const std::string& reqId, const std::string& sid, const std::string& ip,
             const std::string& method, const std::string& url, const Headers& headers, const std::string& bodyB64);

 private:
  friend std::unique_ptr<Runner> New(std::shared_ptr<Sender>, std::shared_ptr<base::LogSink>);
  friend struct detail::RunnerAccess;
  struct Request;
  struct Job;
  struct Queue;
  struct Exchange;

  Runner(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter);

  base::Result<Request> decode(std::string payload) const;
  // Waits for a fetch slot for `ip` as long as ctx allows; false when none came.
  bool acquireSlot(const std::string& ip, const base::Context& ctx);
  void releaseSlot(const std::string& ip, size_t bytes);
  // Starts the tasks Submit needs that are not running; false when none
  // can fetch or none can answer.
  bool startTasks();
  // Queues the answer of a request that was not taken in.
  void refuse(std::string reqId, int status, std::string error);
  void fetchTask();
  void refusalTask();

  void serve(const base::Context& ctx, Request& r);
  base::Error validate(const std::string& ip, const std::string& url, const std::string& method,
                       const Headers& headers) const;
  void fetch(Exchange& ex);
  base::Error doRequest(Exchange& ex, const std::string& scheme);
  bool prefersHTTPS(const std::string& sid) const;
  void rememberHTTPS(const std::string& sid);
  std::string hostPort(const std::string& ip, const std::string& scheme) const;
  void respondError(const base::Context& ctx, const std::string& reqId, int status, const base::Error& err);
  base::Error send(const base::Context& ctx, const char* event, const nlohmann::ordered_json& data);

  const std::shared_ptr<Sender> send_;
  const base::Logger logger_;
  const base::Context life_;  // cancelled by the destructor: ends every request
  const std::unique_ptr<Queue> queue_;
  httpclient::Client client_;  // replaced only by tests, before any request
  mutable std::mutex httpsMu_;
  std::set<std::string> httpsSID_;  // guarded by httpsMu_; only ever grows
  int httpPort_ = 80;
  int httpsPort_ = 443;
  bool allowLoopback_ = false;
  size_t maxHeldBytes_ = kMaxHeldBytes;
  size_t printerHeldBytes_ = kPrinterHeldBytes;
  base::Duration requestLimit_ = kRequestLimit;
};

// A runner sending through `sender`, logging to `logWriter` (the default
// sink when null) with "[tunnel] ".
std::unique_ptr<Runner> New(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter = nullptr);

namespace detail {

// The request headers never passed on to a printer, in lower case.
extern const std::vector<std::string> kBlockedHeaders;

// True for a 3xx answer whose Location is an https URL on host `ip`.
bool redirectsToHTTPS(int status, const httpclient::Headers& headers, const std::string& ip);

// The answer's headers as one text per name in canonical form, in order of
// first appearance: Set-Cookie values joined by "\n", others by ", ".
nlohmann::ordered_json flattenHeaders(const httpclient::Headers& headers);

// Standard base64 with padding; decoding ignores CR and LF as Go's does.
std::string encodeBase64(std::string_view data);
base::Result<std::string> decodeBase64(std::string_view text);

struct RunnerAccess {
  static void setPorts(Runner& r, int http, int https) {
    r.httpPort_ = http;
    r.httpsPort_ = https;
  }
  static void allowLoopback(Runner& r, bool allow) { r.allowLoopback_ = allow; }
  // Before any request: the time one exchange with the printer may take.
  static void setFetchLimit(Runner& r, base::Duration limit) {
    httpclient::Options o = r.client_.options();
    o.Timeout = limit;
    r.client_ = httpclient::Client(o);
  }
  // Before any request: the time one whole request may take.
  static void setRequestLimit(Runner& r, base::Duration limit) { r.requestLimit_ = limit; }
  static void setHeldBytes(Runner& r, size_t all, size_t printer) {
    r.maxHeldBytes_ = all;
    r.printerHeldBytes_ = printer;
  }
  static base::Error validate(const Runner& r, const std::string& ip, const std::string& url, const std::string& method,
                              const Headers& headers = {}) {
    return r.validate(ip, url, method, headers);
  }
  static std::string hostPort(const Runner& r, const std::string& ip, const std::string& scheme) {
    return r.hostPort(ip, scheme);
  }
};

}  // namespace detail

}  // namespace corvane::tunnel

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
inline constexpr int kMaxWaiting = 18;        // requests waiting for a fetch slot
inline constexpr size_t kMaxErrorText = 500;  // bytes of an error reply's text
// Busy answers waiting to be sent, and the bytes of their reqIds; beyond
// either a refused request gets no answer at all.
inline constexpr size_t kMaxRefusals = 32768;
inline constexpr size_t kMaxRefusalBytes = 2 << 20;
inline constexpr int kRefusalTasks = 4;  // tasks sending busy answers at once

// Starts a task of the caller's; false when it could not (the function is
// then dropped without running).
using Spawn = std::function<bool(std::function<void()>)>;

// Serves tunnel requests; one per agent, shared by every request task. All
// methods may be called from any thread.
class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Decodes the raw JSON payload of "agent:tunnel:request" and serves it;
  // returns when it is fully answered. A payload that does not decode, or
  // has no reqId, is logged and dropped without a reply.
  void Handle(std::string_view payload);

  // Never waits: hands the payload to Handle on a task of its own while
  // fewer than kMaxFetches + kMaxWaiting requests are held (fetching or
  // waiting for a slot); otherwise, or when no task can be started, the
  // request is answered 503 "agent busy" at once by one of the runner's
  // kRefusalTasks tasks for busy answers. So a flood of requests costs a
  // bounded number of tasks. Without a spawn function (New's), Handle runs
  // on the caller.
  void Submit(std::string payload);

  // One whole exchange: validation (400), a fetch slot (503 "agent busy"
  // when none frees up in time), the fetch (502 when it fails), then the
  // response and the body chunks. Bounded by 90 s from now or ctx's end.
  void Serve(const base::Context& ctx, const std::string& reqId, const std::string& sid, const std::string& ip,
             const std::string& method, const std::string& url, const Headers& headers, const std::string& bodyB64);

 private:
  friend std::unique_ptr<Runner> New(std::shared_ptr<Sender>, std::shared_ptr<base::LogSink>, Spawn);
  friend struct detail::RunnerAccess;
  struct Slots;
  struct Exchange;
  struct Decoded;
  static bool acquireSlot(const std::shared_ptr<Slots>& s, const base::Context& ctx);

  Runner(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter, Spawn spawn);

  base::Result<Decoded> decode(std::string_view payload) const;
  // Queues the busy answer of a request that was not taken in.
  void refuse(std::string_view payload);
  // Sends the queued busy answers until none is left; the refusal task.
  void sendRefusals();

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
  const Spawn spawn_;
  const std::shared_ptr<Slots> sem_;
  // Requests taken in and the busy answers waiting; a leaf lock.
  struct Admission {
    std::mutex mu;
    int held = 0;                     // guarded by mu: Submit's tasks not yet ended
    std::deque<std::string> refused;  // guarded by mu: reqIds owed a busy answer
    size_t refusedBytes = 0;          // guarded by mu
    int refusing = 0;                 // guarded by mu: refusal tasks running or starting
    uint64_t dropped = 0;             // guarded by mu: refused without an answer since the last report
  };
  const std::shared_ptr<Admission> admission_;
  const httpclient::Client client_;
  mutable std::mutex httpsMu_;
  std::set<std::string> httpsSID_;  // guarded by httpsMu_; only ever grows
  int httpPort_ = 80;
  int httpsPort_ = 443;
  bool allowLoopback_ = false;
};

// A runner sending through `sender`, logging to `logWriter` (the default
// sink when null) with "[tunnel] ", starting Submit's tasks with `spawn`.
std::unique_ptr<Runner> New(std::shared_ptr<Sender> sender, std::shared_ptr<base::LogSink> logWriter = nullptr,
                            Spawn spawn = nullptr);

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

#pragma once

// Pieces of the server link below the Client: the packet helpers, the URL
// and proxy rules, and the WebSocket connection. Not for callers outside
// package ws; tests use them directly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::ws::detail {

// ---- packets ---------------------------------------------------------------
//
// The Engine.IO and Socket.IO framing as pure functions: what the client
// writes and how it reads what it receives. The client applies their results.

// The connection URL for the configured server URL: one trailing "/" less,
// http(s):// turned into ws(s)://, the Engine.IO path and query appended.
std::string buildURL(std::string_view serverURL);

// The event packet "42<ns>,[<id>][<name>,<data>]"; ackID 0 means none. Fails
// only when the data cannot be encoded (see encodeData).
base::Result<std::string> encodeEvent(std::string_view ns, std::string_view event, const nlohmann::ordered_json& data,
                                      uint64_t ackID);

// One received frame read by the reader rules.
struct Inbound {
  enum class Kind {
    Ignore,          // dropped without a log line
    Ping,            // Engine.IO ping: a pong is owed
    Event,           // name and data
    Ack,             // id and data
    MalformedEvent,  // body, for "malformed event: %s"
    MalformedAck,    // body, for "malformed ack: %s"
  };
  Kind kind = Kind::Ignore;
  std::string name;  // Event
  std::string data;  // Event: raw JSON of the data; Ack: of its first value; "" for none
  uint64_t id = 0;   // Ack
  std::string body;  // Malformed*: the frame after its type characters and namespace prefix
  bool operator==(const Inbound&) const = default;
};
Inbound parseFrame(std::string_view frame, std::string_view ns);

// The answer to the namespace connect, read during the handshake.
enum class NamespaceAnswer {
  Confirmed,   // "40<ns>," and anything after it
  Rejected,    // "44..."
  Ping,        // "2": answered with "3", then the answer is still awaited
  Unexpected,  // anything else
};
NamespaceAnswer readNamespaceAnswer(std::string_view frame, std::string_view ns);

// "[<name as a JSON string>,<data>]"; data is already JSON text.
std::string buildArray(std::string_view name, std::string_view data);

// The elements of a JSON array, each as its exact bytes (surrounding white
// space trimmed). Fails on anything that is not one complete JSON array.
base::Result<std::vector<std::string>> decodeRawArray(std::string_view text);

struct Ack {
  uint64_t id = 0;
  std::vector<std::string> values;  // raw JSON
};
// The body of an acknowledgement after its type characters and namespace
// prefix: decimal id, then a JSON array.
base::Result<Ack> parseAck(std::string_view body);

// JSON text of an event's data. Fails only for values JSON cannot carry
// (NaN and infinities), with the encoder's own text.
base::Result<std::string> encodeData(const nlohmann::ordered_json& data);

// ---- URLs and proxies --------------------------------------------------------

// A ws:// or wss:// URL taken apart for dialling.
struct Endpoint {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path and query, at least "/"
};
base::Result<Endpoint> parseURL(std::string_view url);

// An HTTP proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has credentials
};

// Environment lookup; returns "" for an unset variable.
using Getenv = std::function<std::string(const char* name)>;
std::string processGetenv(const char* name);

// The proxy for `ep` from HTTPS_PROXY/https_proxy (wss) or
// HTTP_PROXY/http_proxy (ws), less NO_PROXY/no_proxy, as Go's
// ProxyFromEnvironment decides it: upper case first, localhost and loopback
// addresses never proxied, no_proxy entries "*", IPs, CIDRs and domains
// (".example.com" for subdomains only), each with an optional port.
base::Result<std::optional<Proxy>> proxyFor(const Endpoint& ep, const Getenv& getenv);

// ---- the connection --------------------------------------------------------

enum class FrameKind { Text, Close };

class Conn;

// The outcome of a SendCtx or SendAck call, filled once by whoever ends it
// (the writer, the reader, the end of the session) and waited for by its
// caller alone. Each call has its own, so completing one wakes only its
// caller.
struct Call {
  struct AckResult {
    std::string data;  // raw JSON of the acknowledgement's first value; "" for none
    base::Error err;
  };
  explicit Call(bool wantsAck) : wantsAck(wantsAck) {}

  // Both deliver only the first outcome of their kind.
  void FinishWrite(const base::Error& err);
  void FinishAck(AckResult r);
  // Wakes the caller, for a stop or its context's end.
  void Wake();
  // Ends a call that has `then` with `err` (its context's end, a stop),
  // unless it has its outcome already.
  void Fail(const base::Error& err);

  const bool wantsAck;  // the caller waits for the acknowledgement, not for the write
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> written;  // guarded by mu
  std::optional<AckResult> ack;        // guarded by mu
  // A call that nobody waits for (SendAckAsync): its outcome goes, once, to
  // `then` on the thread that ends it, instead of waking a caller. Set
  // before the call is shared, and dropped once it has run.
  std::function<void(AckResult)> then;  // guarded by mu once shared
  bool ended = false;                   // guarded by mu; `then` has been taken
  // The callback that fails the call when its context ends, dropped when
  // the call ends otherwise.
  base::Context ctx;     // guarded by mu
  uint64_t ctxHook = 0;  // guarded by mu
  // While its caller runs the connection's I/O itself (Conn::Await), an
  // outcome from another thread interrupts that instead of signalling cv.
  Conn* leading = nullptr;  // guarded by mu
  bool handedLead = false;  // guarded by mu; the caller is to run the I/O next

 private:
  void wakeLocked(std::unique_lock<std::mutex>& lk);
  // Hands `r` to `then`, the first time only; unlocks.
  void endLocked(std::unique_lock<std::mutex>& lk, AckResult r);
};

// One queued frame, encoded when the call was made and moved (never copied)
// from the queue to the writer.
struct Outgoing {
  std::string event;  // for log lines
  std::string pkt;
  base::Duration timeout{};    // write limit
  uint64_t session = 0;        // 0: any session
  std::shared_ptr<Call> done;  // the caller's outcome; none for Send
};

// What a connection asks of the client while it serves one session. All
// calls but Dispatch are made on the connection's writer or reader, never two
// at once.
class Session {
 public:
  enum class Turn {
    Idle,   // nothing to write: the connection waits for Conn::Kick
    Frame,  // the frame moved into Next's argument
    Pong,   // the text frame "3"
    Close,  // the client stopped: the close frame (code 1000), then the end
  };
  virtual ~Session() = default;
  // The writer's next job, taken from the client's queues in their order;
  // `more` tells whether another one is already waiting behind it.
  virtual Turn Next(Outgoing& out, bool& more) = 0;
  // A frame's or pong's write ended; returns the error that ends the session.
  virtual base::Error Written(Outgoing& frame, const base::Error& err) = 0;
  virtual base::Error PongWritten(const base::Error& err) = 0;
  // A frame was read. Pings and acknowledgements take effect at once; true
  // when it is an event, moved into `event`, for Dispatch.
  virtual bool Received(std::string_view frame, Inbound& event) = 0;
  // Runs the message handler; on the thread that called Conn::Serve, while
  // nothing more is read.
  virtual void Dispatch(Inbound& event) = 0;
};

// The limits a session runs with.
struct SessionTiming {
  base::Duration read;   // silence that ends the session, renewed per frame
  base::Duration write;  // pongs and the close frame
};

// One opened WebSocket connection. One thread at a time runs the stream's
// operations (its I/O thread, or a caller in Await). Read and Write, used by
// the handshake, block their caller until the operation ends or its time
// limit passes; Serve then runs the session in the connection's I/O.
class Conn {
 public:
  virtual ~Conn() = default;

  // Opens ws:// or wss:// at `url`: resolve, TCP, the environment's proxy
  // (CONNECT), TLS with the system trust store or SSL_CERT_FILE (peer and
  // host name verified, SNI set for names), then the HTTP upgrade, all
  // within `limit`. Messages longer than `maxMessage` bytes are not read.
  static base::Result<std::shared_ptr<Conn>> Dial(const std::string& url, base::Duration limit, size_t maxMessage,
                                                  const Getenv& getenv = processGetenv);

  // The payload of the next data frame. When `limit` passes first the
  // connection is closed and the read fails with "i/o timeout". A message
  // longer than the dial's maxMessage fails the read with "message too big" and ends
  // the connection (with a close frame of code 1009 when it can be written). A close
  // frame from the peer fails the read with "websocket: close <code>".
  virtual base::Result<std::string> Read(base::Duration limit) = 0;

  // Writes one frame (for Close, `bytes` is the two-byte status code). When
  // `limit` passes first the connection is closed and the write fails with
  // "i/o timeout". A Close while a close handshake is already under way
  // waits for that one instead of starting another.
  virtual base::Error Write(FrameKind kind, std::string_view bytes, base::Duration limit) = 0;

  // Ends the connection from another thread without blocking: when no write
  // is in progress a close frame with code 1000 is sent first (the peer
  // then sees a normal closure), bounded by `limit`; otherwise the socket
  // is closed at once. Pending and later operations fail promptly.
  virtual void Shutdown(base::Duration limit) = 0;

  // Closes the socket at once; pending and later operations fail.
  virtual void Close() = 0;

  // Serves one session after the handshake: reads frames without pause
  // (except while an event's handler runs, on this thread) and writes what
  // `s` hands over, back to back, until a read fails (the read limit passing
  // included), a write fails, or the close frame of a stop has gone. Returns
  // why the session ended, once nothing of it runs any more.
  virtual base::Error Serve(Session& s, const SessionTiming& timing) = 0;

  // Something was queued after Next answered Idle: the writer asks again.
  // Cheap, never blocks; a no-op outside Serve.
  virtual void Kick() = 0;

  // Kick, for a caller that calls Await next: the writer's turn may wait
  // for that caller, which then runs it on its own thread.
  virtual void KickBeforeAwait() { Kick(); }

  // Returns once `ready` holds; it is evaluated under call.mu, and every
  // outcome of `call` comes through Call's methods. A connection may run its
  // own I/O on the calling thread meanwhile, so that an acknowledgement read
  // there completes its caller without a wake-up between threads.
  virtual void Await(Call& call, const std::function<bool()>& ready);

  // Makes a caller that runs this connection's I/O in Await look at its
  // call again; from any thread.
  virtual void Interrupt() {}
};

// Writes one frame within `limit`; every write of the client goes through it.
base::Error writeFrame(Conn& conn, FrameKind kind, std::string_view bytes, base::Duration limit);

// Runs the Engine.IO and namespace handshake on a freshly opened connection,
// before any other reading or writing on it. The open packet is read within
// `limit`; then the namespace connect is written, and its answer awaited,
// within `limit` each. Pings that arrive before the answer are answered with
// "3" within what is left of that wait. `now` tells the time for it.
base::Error handshake(Conn& conn, std::string_view ns, base::Duration limit, const base::Logger& logger,
                      const std::function<base::Clock::time_point()>& now = base::Clock::now);

}  // namespace corvane::ws::detail

#pragma once

// The one outbound HTTP client (libcurl). Every exchange has a deadline for
// the whole of it (connection, request, answer and body, redirects
// included), a body cap that cuts cleanly, and speaks http and https only.
// Redirects are not followed unless the client is told how many to follow;
// then they are followed by hand, so that the answer after the last allowed
// one is returned as it is. Certificates are checked unless a request turns
// that off; SSL_CERT_FILE and SSL_CERT_DIR, when set, name the trusted CAs.
// No proxy is used unless the client is told to take it from the environment.
// A Client holds no connection unless told to keep idle ones (then its
// copies share them); either way it can be shared by threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::httpclient {

struct Header {
  std::string Name{};
  std::string Value{};
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

struct Request {
  std::string Method = "GET";
  std::string URL{};  // absolute http:// or https:// URL
  httpclient::Headers Headers{};
  std::string Body{};  // sent as it is (with Content-Length) when not empty
  // At most this many body bytes are kept; the rest is not read and the
  // answer is marked Truncated (not an error).
  size_t MaxBody = kNoLimit;
  // false: accept any certificate and host name (printers' self-signed ones).
  bool VerifyTLS = true;
  // When set, body bytes go here in pieces as they arrive instead of into
  // Response::Body (still bounded by MaxBody). Returning false ends the
  // exchange with ErrAborted.
  std::function<bool(std::string_view)> OnBody{};
  // When set, called once with the final answer's status and headers as
  // soon as they have arrived, before any of its body (not for 1xx answers,
  // nor for redirects that are followed). Returning false ends the exchange
  // with ErrAborted. Lets a caller pass the answer on while its body streams.
  std::function<bool(int status, const httpclient::Headers& headers)> OnHeaders{};
};

struct Response {
  int Status = 0;
  httpclient::Headers Headers{};  // the final answer's, in order
  std::string Body{};             // up to MaxBody bytes (empty when OnBody took them)
  bool Truncated = false;
  std::string URL{};  // the URL that gave the final answer
  int Redirects = 0;  // redirects followed on the way

  // First value of a header, name compared without case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct Options {
  // Bound on each whole exchange, redirects and body included; zero means
  // only the caller's context bounds it.
  base::Duration Timeout{0};
  // Redirect answers (301, 302, 303, 307, 308 with a Location) followed by
  // hand; the answer after that many redirects is returned as final, even a
  // redirect. 0: every answer is final.
  int MaxRedirects = 0;
  // Redirects are followed only to the host of the request (any scheme or
  // port); a redirect elsewhere is returned as the final answer.
  bool SameHostRedirects = false;
  // Take the proxy from http_proxy/https_proxy/no_proxy (off: never a proxy).
  bool ProxyFromEnvironment = false;
  // An exchange that moves fewer than LowSpeedBytesPerSecond for
  // LowSpeedTime (whole seconds, at least one) ends with ErrTimeout, so a
  // stalled peer gives up long before Timeout. 0: no such limit.
  size_t LowSpeedBytesPerSecond = 0;
  base::Duration LowSpeedTime{0};
  // Bound on making each connection when Timeout is zero (with a Timeout,
  // the time left bounds it); zero leaves libcurl's own.
  base::Duration ConnectTimeout{0};
  // Connections kept open after an exchange for the next one to the same
  // scheme, host and port: at most this many idle per such target, each
  // closed once it has been idle for IdleTimeout. 0: every exchange makes
  // its own connection and closes it.
  int MaxIdlePerHost = 0;
  base::Duration IdleTimeout{std::chrono::seconds(60)};
};

// An HTTP token: what a method or a header name may be made of.
bool IsToken(std::string_view s);

// The canonical form of a header name ("content-type" gives "Content-Type");
// a name that is not a token comes back as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The exchange took longer than Options::Timeout.
extern const base::Error ErrTimeout;
// A URL (or a redirect's Location) that is not http or https.
extern const base::Error ErrUnsupportedScheme;
// Request::OnBody asked to stop.
extern const base::Error ErrAborted;

namespace detail {
class Pool;
}  // namespace detail

class Client {
 public:
  explicit Client(Options opts = {});

  // One exchange. A transport failure, a time-out or the end of `ctx` is an
  // error (errors name the method and URL: `Get "http://…": …`); any HTTP
  // status is an answer. The context's end (ErrCanceled,
  // ErrDeadlineExceeded) stays recognisable with base::Is.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  // Short forms of Do.
  base::Result<Response> Get(const base::Context& ctx, const std::string& url, Headers headers = {},
                             size_t maxBody = kNoLimit) const;
  base::Result<Response> Post(const base::Context& ctx, const std::string& url, std::string_view contentType,
                              std::string body, size_t maxBody = kNoLimit) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
  std::shared_ptr<detail::Pool> pool_;  // null without idle connections
};

}  // namespace corvane::httpclient

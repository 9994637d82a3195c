#pragma once

// An in-process HTTP/1.1 server for tests, scripted with handlers, for the
// answers real peers cannot be made to give (an odd status, a huge body, a
// redirect, an answer that stops half-way). It listens on a chosen
// 127.0.0.N:port from construction on, serves every connection as a
// coroutine on one I/O thread, answers one request per connection and
// closes it, unless told to keep connections alive. Optionally HTTPS with a
// certificate of the test's choosing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the fixture received it.
struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // the target without its query
  HttpHeaders Headers;
  std::string Body;
  int Connection = 0;  // which connection it came on, counting from 1 in order of acceptance

  // First value, name compared without case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int Status = 200;
  HttpHeaders Headers;  // Content-Length and Connection: close are added
  std::string Body;
  // Only the first StallAfter bytes of the whole reply (status line,
  // headers, body) are written; then the connection stays open and silent
  // until the fixture stops. The default writes everything.
  size_t StallAfter = static_cast<size_t>(-1);
  // The reply is written only after this long (a slow peer); other
  // connections are served meanwhile.
  std::chrono::milliseconds Delay{0};
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A certificate and its key, both PEM.
struct TlsIdentity {
  std::string CertPEM;
  std::string KeyPEM;
};

// A self-signed certificate (EC P-256, valid from an hour ago for a day)
// whose subject and subjectAltName are the IP address `ip`.
TlsIdentity SelfSignedFor(const std::string& ip);

class HttpFixture {
 public:
  // Listens on ip:port (port 0: a free one) before returning; aborts the
  // process with a message when it cannot. With `tls`, speaks HTTPS only.
  HttpFixture(const std::string& ip, uint16_t port, std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // Serves requests whose path is exactly `path`; "*" serves every path
  // that has no handler of its own. Unhandled paths get 404. Handlers run
  // on the fixture's I/O thread.
  void Handle(const std::string& path, HttpHandler handler);

  uint16_t Port() const;
  // "http://ip:port" + path (https for a TLS fixture).
  std::string URL(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> Requests() const;

  // On: connections stay open for further requests until the client closes
  // them (no "Connection: close"). Off (the default): one request each.
  void KeepAlive(bool on);
  // Connections accepted so far, and those still open.
  int Connections() const;
  int OpenConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing

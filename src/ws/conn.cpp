// The ws:// connection and the dial that picks the kind; the connection
// itself is in conn_impl.h.

#include "ws/conn_impl.h"

namespace corvane::ws::detail {

base::Error writeFrame(Conn& conn, FrameKind kind, std::string_view bytes, base::Duration limit) {
  return conn.Write(kind, bytes, limit);
}

base::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& url, base::Duration limit, size_t maxMessage,
                                               const Getenv& getenv) {
  auto ep = parseURL(url);
  if (!ep) return ep.error();
  auto proxy = proxyFor(*ep, getenv);
  if (!proxy) return proxy.error();
  if (ep->tls) return conn::dialTLS(*ep, *proxy, limit, maxMessage);
  return conn::dial<false>(*ep, *proxy, limit, maxMessage, nullptr);
}

}  // namespace corvane::ws::detail

// The wss:// connection: TLS with the system trust store (or
// SSL_CERT_FILE), peer and host name verified.

#include "ws/conn_impl.h"

namespace corvane::ws::detail::conn {

namespace {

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

base::Result<std::shared_ptr<Conn>> dialTLS(const Endpoint& ep, const std::optional<Proxy>& proxy, base::Duration limit,
                                            size_t maxMessage) {
  auto ctx = tlsContext();
  if (!ctx) return ctx.error();
  return dial<true>(ep, proxy, limit, maxMessage, std::move(*ctx));
}

}  // namespace corvane::ws::detail::conn

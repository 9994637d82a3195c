#include "testing/http/httpfixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "httpfixture: %s\n", what.c_str());
  std::abort();
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string serialize(const HttpReply& r, bool keepAlive) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(r.Status)));
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " " + reason + "\r\n";
  for (const auto& [name, value] : r.Headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  out += r.Body;
  return out;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

TlsIdentity SelfSignedFor(const std::string& ip) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("cannot make a key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_subject_alt_name, "IP:" + ip},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) die("cannot add extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) die("cannot sign the certificate");

  TlsIdentity id;
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  id.CertPEM = bioText(cert);
  BIO_free(cert);
  BIO* pkey = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pkey, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.KeyPEM = bioText(pkey);
  BIO_free(pkey);
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

class HttpFixture::Impl {
 public:
  Impl(const std::string& ip, uint16_t port, std::optional<TlsIdentity> tls) : ip_(ip) {
    io_ = std::make_unique<asio::io_context>();
    if (tls) {
      ssl_.emplace(asio::ssl::context::tls_server);
      boost::system::error_code ec;
      ssl_->use_certificate_chain(asio::buffer(tls->CertPEM), ec);
      if (!ec) ssl_->use_private_key(asio::buffer(tls->KeyPEM), asio::ssl::context::pem, ec);
      if (ec) die("TLS identity: " + ec.message());
    }
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip, ec), port);
    if (ec) die("bad address " + ip);
    acceptor_.emplace(*io_);
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) die("listen on " + ip + ":" + std::to_string(port) + ": " + ec.message());
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
  }

  ~Impl() {
    io_->stop();
    thread_.join();
    // Destroying the I/O context first drops every pending connection.
    acceptor_.reset();
    io_.reset();
  }

  void Handle(const std::string& path, HttpHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(h);
  }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  void keepAlive(bool on) { keepAlive_ = on; }
  int connections() const { return accepted_; }
  int open() const { return open_; }

  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  bool tls() const { return ssl_.has_value(); }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket sock = co_await acceptor_->async_accept(asio::use_awaitable);
      asio::co_spawn(*io_, serve(std::move(sock)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    const int conn = ++accepted_;
    ++open_;
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open_};
    beast::flat_buffer buf;
    if (ssl_) {
      asio::ssl::stream<tcp::socket> s(std::move(sock), *ssl_);
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      while (co_await exchange(s, buf, conn)) {
      }
    } else {
      while (co_await exchange(sock, buf, conn)) {
      }
    }
  }

  // One request and its reply; true when the connection stays open for the next.
  template <typename Stream>
  asio::awaitable<bool> exchange(Stream& s, beast::flat_buffer& buf, int conn) {
    const bool keepAlive = keepAlive_;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read(s, buf, parser, asio::use_awaitable);
    const auto& msg = parser.get();

    HttpRequest req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Path = req.Target.substr(0, req.Target.find('?'));
    for (const auto& f : msg) req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.Body = msg.body();
    req.Connection = conn;

    HttpHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      auto it = handlers_.find(req.Path);
      if (it == handlers_.end()) it = handlers_.find("*");
      if (it != handlers_.end()) handler = it->second;
    }
    HttpReply reply = handler ? handler(req) : HttpReply{404, {{"Content-Type", "text/plain"}}, "not found\n"};
    if (reply.Delay.count() > 0) {
      asio::steady_timer delay(co_await asio::this_coro::executor, reply.Delay);
      co_await delay.async_wait(asio::use_awaitable);
    }
    std::string bytes = serialize(reply, keepAlive);
    size_t n = std::min(reply.StallAfter, bytes.size());
    co_await asio::async_write(s, asio::buffer(bytes.data(), n), asio::use_awaitable);
    if (n < bytes.size()) {
      // Silent until the fixture stops.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (keepAlive) co_return true;
    boost::system::error_code ec;
    beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
    co_return false;
  }

  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::ssl::context> ssl_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, HttpHandler> handlers_;  // guarded by mu_
  std::vector<HttpRequest> requests_;            // guarded by mu_
  std::atomic<bool> keepAlive_{false};
  std::atomic<int> accepted_{0}, open_{0};
};

HttpFixture::HttpFixture(const std::string& ip, uint16_t port, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>(ip, port, std::move(tls))) {}

HttpFixture::~HttpFixture() = default;

void HttpFixture::Handle(const std::string& path, HttpHandler handler) { impl_->Handle(path, std::move(handler)); }

uint16_t HttpFixture::Port() const { return impl_->port(); }

std::string HttpFixture::URL(std::string_view path) const {
  return std::string(impl_->tls() ? "https://" : "http://") + impl_->ip() + ":" + std::to_string(impl_->port()) +
         std::string(path);
}

std::vector<HttpRequest> HttpFixture::Requests() const { return impl_->Requests(); }

void HttpFixture::KeepAlive(bool on) { impl_->keepAlive(on); }

int HttpFixture::Connections() const { return impl_->connections(); }

int HttpFixture::OpenConnections() const { return impl_->open(); }

}  // namespace corvane::testing

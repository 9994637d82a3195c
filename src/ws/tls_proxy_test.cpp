// wss against the TLS variant of the peer (certificates made by openssl for
// the test), and the environment's HTTP proxy through a CONNECT proxy of the
// test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ws/ws_test_util.h"

namespace corvane::ws {
namespace {

using testing::SocketIOServer;

// A CONNECT proxy on 127.0.0.1, on a port the system picks. Names ending in
// ".test" and 127.0.0.1 lead to 127.0.0.1; with `refusal` set every request
// gets that status line instead of a tunnel.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      listen_ = fd;
      port_ = ntohs(a.sin_port);
    } else if (fd >= 0) {
      close(fd);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    acceptor_.join();
    close(listen_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return finish(client, -1);
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) return finish(client, -1);
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    if (!refusal_.empty()) {
      writeAll(client, "HTTP/1.1 " + refusal_ + "\r\nContent-Length: 0\r\n\r\n");
      return finish(client, -1);
    }
    // "CONNECT host:port HTTP/1.1"
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    std::string host = target.substr(0, target.rfind(':'));
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    bool known = host == "127.0.0.1" || (host.size() > 5 && host.substr(host.size() - 5) == ".test");
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!known || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      close(up);
      return finish(client, -1);
    }
    {
      std::lock_guard lk(mu_);
      open_.push_back(up);
    }
    writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stopping_) {
      if (poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
        } else {
          writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      if (done) break;
    }
    finish(client, up);
  }

  void finish(int a, int b) {
    std::lock_guard lk(mu_);
    for (int fd : {a, b}) {
      if (fd < 0) continue;
      std::erase(open_, fd);
      close(fd);
    }
  }

  const std::string refusal_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;   // guarded by mu_
  std::vector<int> open_;              // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
};

// The variables the dial reads, set for one case and cleared after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

std::string makeTempDir() {
  char tmpl[] = "/tmp/corvane-ws-tls-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

std::vector<std::string> servernames(SocketIOServer& s) {
  auto state = Cmd(s, {{"cmd", "state"}});
  std::vector<std::string> out;
  for (const auto& n : state["servernames"]) out.push_back(n.get<std::string>());
  return out;
}

TEST(Dial, TlsAndProxyFromTheEnvironment) {
  for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  auto certs = testing::MakeTestCerts(dir);
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  SocketIOServer::Options tlsOpts;
  tlsOpts.certFile = certs->cert;
  tlsOpts.keyFile = certs->key;
  auto tls = StartServer(tlsOpts);
  auto plain = StartServer();
  ASSERT_TRUE(tls && plain);
  ConnectProxy proxy;
  ConnectProxy refusing("407 Proxy Authentication Required");
  ASSERT_NE(proxy.Port(), 0);
  ASSERT_NE(refusing.Port(), 0);
  const std::string proxyURL = fmt::format("http://127.0.0.1:{}", proxy.Port());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string failure;     // prefix of the "connection failed: " text; "" when it connects
    std::string connectVia;  // the CONNECT line the proxy must have seen, if any
    std::string header;      // a header line the proxy must have seen, if any
    std::string sni;         // the TLS server name the server saw, "-" when not checked
  };
  const int t = tls->Port(), p = plain->Port();
  const std::vector<Case> cases = {
      {"trusted through SSL_CERT_FILE",
       {{"SSL_CERT_FILE", certs->ca}},
       fmt::format("https://127.0.0.1:{}", t),
       "",
       "",
       "",
       ""},
      {"another CA is not trusted",
       {{"SSL_CERT_FILE", certs->rogueCA}},
       fmt::format("https://127.0.0.1:{}", t),
       "tls: certificate verify failed",
       "",
       "",
       "-"},
      {"the system store does not know the test CA",
       {},
       fmt::format("https://127.0.0.1:{}/", t),
       "tls: certificate verify failed",
       "",
       "",
       "-"},
      {"wss through the proxy with SNI",
       {{"SSL_CERT_FILE", certs->ca}, {"https_proxy", proxyURL}},
       fmt::format("https://sio.test:{}", t),
       "",
       fmt::format("CONNECT sio.test:{} HTTP/1.1", t),
       "",
       "sio.test"},
      {"host name not in the certificate",
       {{"SSL_CERT_FILE", certs->ca}, {"https_proxy", proxyURL}},
       fmt::format("https://other.test:{}", t),
       "tls: certificate verify failed (SSL routines): hostname mismatch",
       fmt::format("CONNECT other.test:{} HTTP/1.1", t),
       "",
       "-"},
      {"ws through the proxy",
       {{"http_proxy", proxyURL}},
       fmt::format("http://sio.test:{}", p),
       "",
       fmt::format("CONNECT sio.test:{} HTTP/1.1", p),
       fmt::format("Host: sio.test:{}", p),
       "-"},
      {"proxy credentials",
       {{"HTTP_PROXY", fmt::format("http://agent:s%3Acret@127.0.0.1:{}", proxy.Port())}},
       fmt::format("http://sio.test:{}", p),
       "",
       fmt::format("CONNECT sio.test:{} HTTP/1.1", p),
       "Proxy-Authorization: Basic YWdlbnQ6czpjcmV0",
       "-"},
      {"loopback is reached directly",
       {{"http_proxy", proxyURL}},
       fmt::format("http://127.0.0.1:{}", p),
       "",
       "",
       "",
       "-"},
      {"proxy refuses",
       {{"http_proxy", fmt::format("http://127.0.0.1:{}", refusing.Port())}},
       fmt::format("http://sio.test:{}", p),
       "proxy CONNECT: 407 Proxy Authentication Required",
       "",
       "",
       "-"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd(*tls, {{"cmd", "clear"}});
    size_t seen = proxy.Requests().size();
    ScopedEnv env(c.env);
    auto sink = std::make_shared<CaptureSink>();
    auto gate = std::make_shared<GateClock>();
    Options opts;
    opts.clock = gate;
    RunningClient rc(c.url, nullptr, sink, opts);
    rc.Start();
    ASSERT_TRUE(WaitUntil([&] { return rc.client->IsConnected() || !gate->Waits().empty(); }));
    if (c.failure.empty()) {
      EXPECT_TRUE(rc.client->IsConnected());
      auto ack = rc.client->SendAck(base::Context::WithTimeout(base::Context(), 10s), "agent:echo", "over tls");
      ASSERT_TRUE(ack.ok()) << ack.error().Message();
      EXPECT_EQ(*ack, R"("over tls")");
    } else {
      EXPECT_TRUE(sink->HasPrefix("connection failed: " + c.failure)) << "see the log above";
    }
    auto requests = proxy.Requests();
    std::vector<std::string> fresh(requests.begin() + static_cast<long>(seen), requests.end());
    if (c.connectVia.empty()) {
      EXPECT_TRUE(fresh.empty());
    } else {
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0].substr(0, fresh[0].find("\r\n")), c.connectVia);
      if (!c.header.empty()) {
        EXPECT_NE((fresh[0] + "\r\n").find("\r\n" + c.header + "\r\n"), std::string::npos) << fresh[0];
      }
    }
    if (c.sni != "-") {
      EXPECT_EQ(servernames(*tls), std::vector<std::string>{c.sni});
    }
    EXPECT_TRUE(rc.StopAndJoin());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::ws

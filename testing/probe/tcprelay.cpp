#include "testing/probe/tcprelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/inet.h"

namespace corvane::probe::testpeer {

namespace {

[[noreturn]] void relayDie(const std::string& what) {
  std::fprintf(stderr, "tcp relay: %s\n", what.c_str());
  std::abort();
}

sockaddr_in address(const std::string& ip, uint16_t port) {
  auto sa = testing::SocketAddress(ip, port);
  if (!sa) relayDie("bad address " + ip);
  return *sa;
}

// Copies both ways until both directions have ended or `stop` is set.
void pump(int a, int b, const std::atomic<bool>& stop) {
  bool open[2] = {true, true};  // a->b, b->a
  char buf[16384];
  while (!stop && (open[0] || open[1])) {
    pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        shutdown(to, SHUT_WR);
        open[i] = false;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open[0] = open[1] = false;
          break;
        }
        off += w;
      }
    }
  }
  close(a);
  close(b);
}

}  // namespace

class TcpRelay::Impl {
 public:
  Impl(const std::string& ip, uint16_t port, const std::string& targetIp, uint16_t targetPort)
      : target_(address(targetIp, targetPort)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) relayDie("socket");
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = address(ip, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0) {
      relayDie("listen on " + ip + ":" + std::to_string(port));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Impl() {
    stop_ = true;
    thread_.join();
    for (auto& t : pumps_) t.join();
    close(fd_);
  }
  int Accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (u < 0 || connect(u, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        if (u >= 0) close(u);
        close(c);
        continue;
      }
      pumps_.emplace_back([this, c, u] { pump(c, u, stop_); });
    }
  }

  sockaddr_in target_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> pumps_;  // touched by the serving thread, then joined by the destructor
};

TcpRelay::TcpRelay(const std::string& ip, uint16_t port, const std::string& targetIp, uint16_t targetPort)
    : impl_(std::make_unique<Impl>(ip, port, targetIp, targetPort)) {}
TcpRelay::~TcpRelay() = default;
int TcpRelay::Accepted() const { return impl_->Accepted(); }

}  // namespace corvane::probe::testpeer

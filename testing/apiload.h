#pragma once

// Hostile local clients of the agent's API for its tests and benchmark:
// clients that hold a connection with one byte of a request head and,
// once the server closes it, connect again at once; and requests sent
// whole whose replies are never read. Header-only; loopback only.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Lets this process open as many descriptors as its hard limit allows.
inline void RaiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A non-blocking connection to 127.0.0.1:port on its way; -1 when no
// socket could be made.
inline int DialLoopbackNonBlocking(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `n` clients, served by one thread, that each send "G" once connected and
// reconnect as soon as the server closes them (thousands of connections a
// second when the server closes them as fast as they come).
class Reconnectors {
 public:
  Reconnectors(uint16_t port, int n) : port_(port), n_(n) {
    thread_ = std::thread([this] { run(); });
  }
  ~Reconnectors() {
    done_ = true;
    thread_.join();
  }
  Reconnectors(const Reconnectors&) = delete;
  Reconnectors& operator=(const Reconnectors&) = delete;

  // Connections made so far.
  uint64_t Connects() const { return connects_.load(); }

 private:
  struct Client {
    int fd = -1;
    bool sent = false;
  };

  void dial(Client& c) {
    c.fd = DialLoopbackNonBlocking(port_);
    c.sent = false;
    if (c.fd >= 0) ++connects_;
  }

  void run() {
    std::vector<Client> clients(static_cast<size_t>(n_));
    for (auto& c : clients) dial(c);
    std::vector<pollfd> fds(clients.size());
    while (!done_) {
      for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].fd < 0) dial(clients[i]);
        fds[i] = pollfd{clients[i].fd, static_cast<short>(clients[i].sent ? POLLIN : POLLOUT), 0};
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0 || fds[i].revents == 0) continue;
        bool closed = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!closed && !c.sent && (fds[i].revents & POLLOUT)) {
          closed = ::send(c.fd, "G", 1, MSG_NOSIGNAL) != 1;
          c.sent = true;
        } else if (!closed && (fds[i].revents & POLLIN)) {
          char buf[512];
          ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          closed = got == 0 || (got < 0 && errno != EAGAIN);
        }
        if (closed) {
          ::close(c.fd);
          dial(c);
        }
      }
    }
    for (auto& c : clients) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const uint16_t port_;
  const int n_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> connects_{0};
  std::thread thread_;
};

// Sends `request` whole on a new blocking connection and leaves the reply
// unread; the descriptor (-1 when the connection failed).
inline int SendAndHold(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return fd;
}

// What has arrived on `fd` so far, without waiting.
inline std::string Arrived(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace corvane::testing

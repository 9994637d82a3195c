#include "testing/probe/mdnsresponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/ipv4.h"
#include "testing/inet.h"

namespace corvane::probe::testpeer {

namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
void set16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

[[noreturn]] void responderDie(const std::string& what) {
  std::fprintf(stderr, "mdns responder: %s\n", what.c_str());
  std::abort();
}

}  // namespace

Labels Name(const std::string& dotted) {
  Labels out;
  std::string cur;
  for (char c : dotted) {
    if (c == '.') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

Labels Service(const std::string& instance, const std::string& type) {
  Labels out{instance};
  for (auto& l : Name(type)) out.push_back(l);
  return out;
}

Message::Message() {
  // Response, authoritative; id 0 as mDNS responders send.
  out_.assign(12, '\0');
  set16(out_, 2, 0x8400);
}

void Message::name(const Labels& n) {
  for (size_t i = 0; i < n.size(); ++i) {
    std::string suffix;
    for (size_t j = i; j < n.size(); ++j) suffix += std::to_string(n[j].size()) + ":" + n[j] + ".";
    if (auto it = names_.find(suffix); it != names_.end()) {
      put16(out_, static_cast<uint16_t>(0xC000 | it->second));
      return;
    }
    if (out_.size() < 0x3FFF) names_.emplace(suffix, static_cast<uint16_t>(out_.size()));
    out_.push_back(static_cast<char>(n[i].size()));
    out_ += n[i];
  }
  out_.push_back('\0');
}

void Message::record(Section s, const Labels& owner, uint16_t type, uint16_t cls, const std::string& fixedRdata,
                     const Labels* rdataName) {
  int idx = static_cast<int>(s);
  if (idx < section_) responderDie("records out of section order");
  section_ = idx;
  offsets_.push_back(out_.size());
  name(owner);
  put16(out_, type);
  put16(out_, cls);
  put32(out_, 120);
  size_t lenAt = out_.size();
  put16(out_, 0);
  out_ += fixedRdata;
  if (rdataName != nullptr) name(*rdataName);
  set16(out_, lenAt, static_cast<uint16_t>(out_.size() - lenAt - 2));
  size_t countAt = 6 + 2 * static_cast<size_t>(idx);
  set16(out_, countAt, static_cast<uint16_t>(get16(reinterpret_cast<const unsigned char*>(&out_[countAt])) + 1));
}

Message& Message::PTR(Section s, const Labels& owner, const Labels& target, uint16_t cls) {
  record(s, owner, kTypePTR, cls, "", &target);
  return *this;
}

Message& Message::SRV(Section s, const Labels& owner, const Labels& target, uint16_t port, uint16_t cls) {
  std::string fixed;
  put16(fixed, 0);  // priority
  put16(fixed, 0);  // weight
  put16(fixed, port);
  record(s, owner, kTypeSRV, cls, fixed, &target);
  return *this;
}

Message& Message::TXT(Section s, const Labels& owner, const std::vector<std::string>& strings, uint16_t cls) {
  std::string rdata;
  for (const auto& str : strings) {
    rdata.push_back(static_cast<char>(str.size()));
    rdata += str;
  }
  record(s, owner, kTypeTXT, cls, rdata, nullptr);
  return *this;
}

Message& Message::A(Section s, const Labels& owner, const std::string& ipv4, uint16_t cls) {
  auto parsed = base::ParseIPv4(ipv4);
  if (!parsed) responderDie("bad address " + ipv4);
  in_addr a{htonl(*parsed)};
  record(s, owner, kTypeA, cls, std::string(reinterpret_cast<const char*>(&a), 4), nullptr);
  return *this;
}

class Responder::Impl {
 public:
  Impl(const std::string& ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) responderDie("socket");
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto sa = testing::SocketAddress(ip, port);
    if (!sa) responderDie("bad address " + ip);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
      responderDie("bind " + ip + ":" + std::to_string(port));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Impl() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  void Answer(const std::string& name, std::vector<std::string> datagrams) {
    std::lock_guard lock(mu_);
    scripts_[name] = std::move(datagrams);
  }
  std::vector<Question> Questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  void serve() {
    unsigned char buf[9000];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      Question q;
      q.Size = static_cast<size_t>(n);
      q.SourcePort = ntohs(from.sin_port);
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      q.SourceIP = ip;
      q.ID = get16(buf);
      q.Flags = get16(buf + 2);
      q.QDCount = get16(buf + 4);
      q.ANCount = get16(buf + 6);
      q.NSCount = get16(buf + 8);
      q.ARCount = get16(buf + 10);
      size_t i = 12;
      while (i < static_cast<size_t>(n) && buf[i] != 0 && buf[i] < 64 && i + 1 + buf[i] <= static_cast<size_t>(n)) {
        q.Name.append(reinterpret_cast<const char*>(buf + i + 1), buf[i]);
        q.Name.push_back('.');
        i += 1 + buf[i];
      }
      if (i + 5 <= static_cast<size_t>(n)) {
        q.Type = get16(buf + i + 1);
        q.Class = get16(buf + i + 3);
      }
      std::vector<std::string> replies;
      {
        std::lock_guard lock(mu_);
        questions_.push_back(q);
        if (auto it = scripts_.find(q.Name); it != scripts_.end()) replies = it->second;
      }
      for (const auto& r : replies) {
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&from), fl);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> scripts_;  // guarded by mu_
  std::vector<Question> questions_;                          // guarded by mu_
};

Responder::Responder(const std::string& ip, uint16_t port) : impl_(std::make_unique<Impl>(ip, port)) {}
Responder::~Responder() = default;
void Responder::Answer(const std::string& name, std::vector<std::string> datagrams) {
  impl_->Answer(name, std::move(datagrams));
}
std::vector<Question> Responder::Questions() const { return impl_->Questions(); }

}  // namespace corvane::probe::testpeer

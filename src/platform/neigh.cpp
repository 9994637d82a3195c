#include "platform/neigh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ipv4.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/proc_net.h"

namespace corvane::platform {
namespace {

// "0x1" or "1" as the kernel prints the type and flags columns.
bool ParseHex(std::string_view s, uint32_t& out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return detail::ParseUint32(s, 16, out);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> ParseHardwareAddr(std::string_view s) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 2 > s.size()) return {};
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return {};
    ++i;
    if (i == s.size()) return {};  // a trailing ':'
  }
  return out;
}

}  // namespace

std::vector<Neighbour> ParseProcNetArp(std::string_view text) {
  // IP address  HW type  Flags  HW address  Mask  Device
  return detail::ParseRows<Neighbour>(text, 6, [](const std::vector<std::string_view>& f, Neighbour& n) {
    auto ip = base::ParseIPv4(f[0]);
    if (!ip) return false;  // the header, or garbage
    n.ip = *ip;
    if (!ParseHex(f[1], n.hwType) || !ParseHex(f[2], n.flags)) return false;
    n.hardwareAddr = ParseHardwareAddr(f[3]);
    n.device = std::string(f[5]);
    return true;
  });
}

base::Result<std::vector<Neighbour>> ProcNeighbourTable::List() const {
  auto text = base::ReadFile(path_);
  if (!text) return text.error();
  return ParseProcNetArp(*text);
}

base::Error ProcNeighbourTable::Resolve(uint32_t ip) const {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("resolve: socket: {}", base::ErrnoText(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(ip);
  // An empty datagram: the kernel resolves the next hop before it can send,
  // and the neighbour has nothing to parse. MSG_DONTWAIT: never wait for
  // buffer space.
  ssize_t n = ::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to.sin_addr, buf, sizeof buf);
    return base::Errorf("resolve {}: {}", buf, base::ErrnoText(err));
  }
  return {};
}

const NeighbourTable& SystemNeighbourTable() {
  static const ProcNeighbourTable system("/proc/net/arp");
  return system;
}

}  // namespace corvane::platform

#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane::platform {
namespace {

std::string DottedQuad(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// IP tunnels report their endpoint address as the link address; it is no MAC.
bool IsIPTunnel(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, which glibc's header lacks
      return true;
    default:
      return false;
  }
}

std::vector<uint8_t> LinkAddress(const sockaddr* sa) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  if (IsIPTunnel(ll->sll_hatype)) return {};
  // glibc stores addresses longer than sll_addr's 8 bytes (InfiniBand has 20)
  // in the same block, so copy from the field's offset rather than index it.
  size_t len = ll->sll_halen;
  if (len > 32) len = 32;
  std::vector<uint8_t> out(len);
  std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(sa) + offsetof(sockaddr_ll, sll_addr), len);
  bool nonzero = false;
  for (uint8_t b : out) nonzero = nonzero || b != 0;
  if (!nonzero) out.clear();
  return out;
}

class GetifaddrsInterfaces : public NetInterfaces {
 public:
  base::Result<std::vector<Interface>> List() const override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) {
      return base::Errorf("getifaddrs: {}", base::ErrnoText(errno));
    }
    std::vector<Interface> out;
    auto find = [&](const std::string& name) -> Interface& {
      for (auto& i : out) {
        if (i.name == name) return i;
      }
      Interface& i = out.emplace_back();
      i.name = name;
      i.index = static_cast<int>(if_nametoindex(name.c_str()));
      return i;
    };
    for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      std::string name = a->ifa_name;
      // An alias label ("eth0:1") names an address of eth0, not a link.
      if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
      Interface& i = find(name);
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
      i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_ifindex > 0) i.index = ll->sll_ifindex;
        i.hardwareAddr = LinkAddress(a->ifa_addr);
      } else if (a->ifa_addr->sa_family == AF_INET) {
        IPv4Address addr;
        addr.ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
          addr.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        }
        i.ipv4.push_back(addr);
      }
    }
    freeifaddrs(head);
    return out;
  }
};

}  // namespace

std::string IPv4Address::IP() const { return DottedQuad(ip); }
std::string IPv4Address::Mask() const { return DottedQuad(mask); }

int IPv4Address::PrefixLength() const {
  uint32_t inverted = ~mask;
  // ones then zeros: the inverted mask is 2^k - 1
  if ((inverted & (inverted + 1)) != 0) return -1;
  int len = 0;
  for (uint32_t m = mask; m != 0; m <<= 1) ++len;
  return len;
}

std::string FormatHardwareAddr(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k > 0) out += ':';
    out += fmt::format("{:02x}", bytes[k]);
  }
  return out;
}

std::string Interface::MAC() const { return FormatHardwareAddr(hardwareAddr); }

const NetInterfaces& SystemNetInterfaces() {
  static const GetifaddrsInterfaces system;
  return system;
}

}  // namespace corvane::platform

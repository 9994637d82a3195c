#include "arp/arp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/ipv4.h"
#include "platform/netif.h"

namespace corvane::arp {

std::optional<uint32_t> IPv4Of(std::string_view ip) { return base::ParseIPv4OrMapped(ip); }

bool IsBlankMAC(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 'a' && c <= 'f') {
      digits += c;
    } else if (c >= 'A' && c <= 'F') {
      digits += static_cast<char>(c - 'A' + 'a');
    }
  }
  if (digits.size() != 12) return true;
  return digits == "000000000000" || digits == "ffffffffffff";
}

std::string GetMACForIP(std::string_view ip, const platform::NeighbourTable& table) {
  auto target = IPv4Of(ip);
  if (!target) return "";
  auto rows = table.List();
  if (!rows) return "";
  for (const platform::Neighbour& n : *rows) {
    if (n.ip != *target || !n.Complete() || n.hardwareAddr.size() < 6) continue;
    std::string mac = platform::FormatHardwareAddr({n.hardwareAddr.begin(), n.hardwareAddr.begin() + 6});
    if (!IsBlankMAC(mac)) return mac;
  }
  return "";
}

std::string GetMACForIP(std::string_view ip) { return GetMACForIP(ip, platform::SystemNeighbourTable()); }

}  // namespace corvane::arp

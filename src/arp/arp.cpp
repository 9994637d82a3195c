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

namespace {

// The row's MAC when it is one to answer with, else "".
std::string usableMAC(const platform::Neighbour& n) {
  if (!n.Complete() || n.hardwareAddr.size() < 6) return "";
  std::string mac = platform::FormatHardwareAddr({n.hardwareAddr.begin(), n.hardwareAddr.begin() + 6});
  return IsBlankMAC(mac) ? "" : mac;
}

}  // namespace

std::string GetMACForIP(std::string_view ip, const platform::NeighbourTable& table) {
  auto target = IPv4Of(ip);
  if (!target) return "";
  auto rows = table.List();
  if (!rows) return "";
  for (const platform::Neighbour& n : *rows) {
    if (n.ip != *target) continue;
    if (std::string mac = usableMAC(n); !mac.empty()) return mac;
  }
  return "";
}

std::string MACCache::Get(std::string_view ip) {
  auto target = IPv4Of(ip);
  if (!target) return "";
  std::lock_guard lk(mu_);
  const auto now = base::Clock::now();
  const bool fresh = readAt_ && now - *readAt_ < maxAge_;
  if (fresh) {
    if (auto it = macs_.find(*target); it != macs_.end()) return it->second;
  }
  macs_.clear();
  readAt_ = now;
  auto rows = table_.List();
  if (!rows) return "";
  for (const platform::Neighbour& n : *rows) {
    std::string mac = usableMAC(n);
    if (!mac.empty()) macs_.try_emplace(n.ip, std::move(mac));
  }
  auto it = macs_.find(*target);
  return it == macs_.end() ? "" : it->second;
}

std::string GetMACForIP(std::string_view ip) { return GetMACForIP(ip, platform::SystemNeighbourTable()); }

}  // namespace corvane::arp

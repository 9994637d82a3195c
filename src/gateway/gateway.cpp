#include "gateway/gateway.h"

#include <algorithm>
#include <thread>

#include "arp/arp.h"
#include "platform/netif.h"

namespace corvane::gateway {
namespace detail {

std::string formatMAC(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 6) return "";
  return platform::FormatHardwareAddr({bytes.begin(), bytes.begin() + 6});
}

std::string defaultGatewayIP(const Sources& src) {
  auto target = arp::IPv4Of(src.routeTarget);
  if (!target) return "";
  auto routes = src.routes->List();
  if (!routes) return "";
  auto best = platform::BestRoute(*routes, *target);
  if (!best || best->gateway == 0) return "";
  uint32_t g = best->gateway;
  return fmt::format("{}.{}.{}.{}", g >> 24, (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff);
}

std::string sendARPForMAC(std::string_view ip, const Sources& src) {
  auto addr = arp::IPv4Of(ip);
  if (!addr) return "";
  std::string mac = arp::GetMACForIP(ip, *src.neighbours);
  if (!mac.empty()) return mac;
  if (src.neighbours->Resolve(*addr)) return "";
  // The answer to the kernel's ARP request takes a round trip: a fraction
  // of a millisecond on a switch, longer on a busy or wireless network.
  const auto deadline = base::Clock::now() + src.resolveWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) return "";
    std::this_thread::sleep_for(std::min<base::Duration>(pause, left));
    mac = arp::GetMACForIP(ip, *src.neighbours);
    if (!mac.empty()) return mac;
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

}  // namespace detail

std::string GetDefaultGatewayMAC(const Sources& src) {
  std::string ip = detail::defaultGatewayIP(src);
  if (ip.empty()) return "";
  return detail::sendARPForMAC(ip, src);
}

std::string GetDefaultGatewayMAC() { return GetDefaultGatewayMAC(Sources{}); }

}  // namespace corvane::gateway

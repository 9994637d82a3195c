#include "platform/route.h"

#include <arpa/inet.h>

#include <bit>

#include "base/json.h"
#include "base/text.h"
#include "platform/proc_net.h"

namespace corvane::platform {
namespace {

// The kernel prints each address as the 32-bit word that holds it in network
// byte order, read in the machine's own order ("0100A8C0" is 192.168.0.1 on
// x86): ntohl turns that word into host order on any machine.
bool ParseAddress(std::string_view s, uint32_t& out) {
  uint32_t word = 0;
  if (!detail::ParseUint32(s, 16, word)) return false;
  out = ntohl(word);
  return true;
}

}  // namespace

std::vector<Route> ParseProcNetRoute(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  return detail::ParseRows<Route>(text, 8, [](const std::vector<std::string_view>& f, Route& r) {
    r.device = std::string(f[0]);
    // The header, or garbage, fails one of these.
    return ParseAddress(f[1], r.destination) && ParseAddress(f[2], r.gateway) &&
           detail::ParseUint32(f[3], 16, r.flags) && detail::ParseUint32(f[6], 10, r.metric) &&
           ParseAddress(f[7], r.mask);
  });
}

std::optional<Route> BestRoute(const std::vector<Route>& routes, uint32_t target) {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    if ((r.flags & kRouteUp) == 0) continue;
    if ((target & r.mask) != (r.destination & r.mask)) continue;
    if (best != nullptr) {
      int len = std::popcount(r.mask), bestLen = std::popcount(best->mask);
      if (len < bestLen || (len == bestLen && r.metric >= best->metric)) continue;
    }
    best = &r;
  }
  if (best == nullptr || (best->flags & kRouteReject) != 0) return std::nullopt;
  return *best;
}

base::Result<std::vector<Route>> ProcRouteTable::List() const {
  auto text = base::ReadFile(path_);
  if (!text) return text.error();
  return ParseProcNetRoute(*text);
}

const RouteTable& SystemRouteTable() {
  static const ProcRouteTable system("/proc/net/route");
  return system;
}

}  // namespace corvane::platform

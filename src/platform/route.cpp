#include "platform/route.h"

#include <arpa/inet.h>

#include <bit>
#include <charconv>

#include "base/json.h"
#include "base/text.h"

namespace corvane::platform {
namespace {

bool ParseHex(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseDec(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// The kernel prints each address as the 32-bit word that holds it in network
// byte order, read in the machine's own order ("0100A8C0" is 192.168.0.1 on
// x86): ntohl turns that word into host order on any machine.
bool ParseAddress(std::string_view s, uint32_t& out) {
  uint32_t word = 0;
  if (!ParseHex(s, word)) return false;
  out = ntohl(word);
  return true;
}

}  // namespace

std::vector<Route> ParseProcNetRoute(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::vector<Route> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = base::FieldsASCII(line);
    if (f.size() < 8) continue;
    Route r;
    r.device = std::string(f[0]);
    if (!ParseAddress(f[1], r.destination) || !ParseAddress(f[2], r.gateway) || !ParseHex(f[3], r.flags) ||
        !ParseDec(f[6], r.metric) || !ParseAddress(f[7], r.mask)) {
      continue;  // the header, or garbage
    }
    out.push_back(std::move(r));
  }
  return out;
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

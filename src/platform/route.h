#pragma once

// The IPv4 routing table (main table) and the best route towards one
// address. Code that needs routes takes a RouteTable, so that tests hand in
// fixture files or a namespace's table instead of the machine's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// Flags of a route as /proc/net/route prints them (linux/route.h).
inline constexpr uint32_t kRouteUp = 0x0001;       // RTF_UP
inline constexpr uint32_t kRouteGateway = 0x0002;  // RTF_GATEWAY: through a next hop
inline constexpr uint32_t kRouteHost = 0x0004;     // RTF_HOST
inline constexpr uint32_t kRouteReject = 0x0200;   // RTF_REJECT: unreachable, blackhole, prohibit

// One IPv4 route. Addresses in host byte order.
struct Route {
  std::string device;        // "eth0"; "*" for a reject route
  uint32_t destination = 0;  // 0 with mask 0: the default route
  uint32_t gateway = 0;      // next hop; 0 for a directly connected route
  uint32_t mask = 0;
  uint32_t flags = 0;  // kRoute* bits
  uint32_t metric = 0;
};

// Routes of /proc/net/route's text, in order. The header and lines that
// are not routes are passed over.
std::vector<Route> ParseProcNetRoute(std::string_view text);

// The route the kernel's main table would pick towards target (host byte
// order): among routes that are up and not reject routes and whose
// destination holds the target, the longest mask, then the lowest metric,
// then the first listed. Empty when none matches (or a reject route is the
// best match: the kernel would refuse to send).
std::optional<Route> BestRoute(const std::vector<Route>& routes, uint32_t target);

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // Every IPv4 route of the main table, in the order the system lists them.
  virtual base::Result<std::vector<Route>> List() const = 0;
};

// A table read from a file in /proc/net/route's format each time List()
// runs (a namespace's /proc/net/route, or a fixture).
class ProcRouteTable : public RouteTable {
 public:
  explicit ProcRouteTable(std::string path) : path_(std::move(path)) {}
  base::Result<std::vector<Route>> List() const override;

 private:
  std::string path_;
};

// The table of the network namespace the process runs in (/proc/net/route).
const RouteTable& SystemRouteTable();

}  // namespace corvane::platform

#pragma once

// The MAC of the default gateway, by which the agent recognises the network
// it sits on. Found through the route the system would take towards a fixed
// public address (never contacted), then the neighbour table; when the table
// holds no row for the gateway, one empty datagram to it makes the kernel
// resolve it. Every failure gives the empty text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/neigh.h"
#include "platform/route.h"

namespace corvane::gateway {

// The address whose route names the default gateway. Only looked up in the
// routing table; nothing is ever sent to it.
inline constexpr const char* kRouteTarget = "1.1.1.1";

// How long the gateway gets to answer the resolution before the lookup gives
// up (the neighbour table is read again every few milliseconds).
inline constexpr base::Duration kResolveWait = std::chrono::seconds(1);

// Where the lookup reads from; the system's tables by default. Tests hand in
// fixtures (and a table whose Resolve sends nothing).
struct Sources {
  const platform::RouteTable* routes = &platform::SystemRouteTable();
  const platform::NeighbourTable* neighbours = &platform::SystemNeighbourTable();
  std::string routeTarget = kRouteTarget;
  base::Duration resolveWait = kResolveWait;
};

// The default gateway's MAC ("aa:bb:cc:dd:ee:ff"), or empty: no route
// towards the target, a directly connected route (no next hop), or a gateway
// that does not answer within the wait. Safe from any thread.
std::string GetDefaultGatewayMAC();
std::string GetDefaultGatewayMAC(const Sources& src);

namespace detail {

// The next hop of the best route towards src.route_target as dotted text;
// empty without a route, for a next hop of 0.0.0.0, or when the target is
// not IPv4.
std::string defaultGatewayIP(const Sources& src);

// The MAC of ip (IPv4 or IPv4-mapped text, else empty) from the neighbour
// table; when the table has no usable row, one resolution request, then the
// table again until a row appears or src.resolve_wait passes.
std::string sendARPForMAC(std::string_view ip, const Sources& src);

// The first six bytes as "%02x:...:%02x"; empty for fewer than six.
std::string formatMAC(const std::vector<uint8_t>& bytes);

}  // namespace detail
}  // namespace corvane::gateway

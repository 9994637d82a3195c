#pragma once

// The socket address test peers bind to or send to, from an address text.
// Header-only: any target with the project root and corvane_base can use it.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ipv4.h"

namespace corvane::testing {

// `ip`:`port` as an IPv4 socket address; empty when `ip` is not a dotted
// quad (each peer says so in its own words).
inline std::optional<sockaddr_in> SocketAddress(std::string_view ip, uint16_t port) {
  auto parsed = base::ParseIPv4(ip);
  if (!parsed) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(*parsed);
  return sa;
}

}  // namespace corvane::testing

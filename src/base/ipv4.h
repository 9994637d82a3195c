#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// The address of a dotted quad: four decimal parts 0-255, no leading zeros,
// nothing else (as inet_pton and Go's net.ParseIP read IPv4), in host byte
// order (192.168.1.5 is 0xc0a80105).
std::optional<uint32_t> ParseIPv4(std::string_view text);

// ParseIPv4, or the IPv4 address an IPv6 text maps (::ffff:a.b.c.d in any
// spelling, an embedded dotted part obeying the IPv4 rules; no zone).
std::optional<uint32_t> ParseIPv4OrMapped(std::string_view text);

// "a.b.c.d" of an address in host byte order.
std::string FormatIPv4(uint32_t addr);

}  // namespace corvane::base

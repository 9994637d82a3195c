#include "base/ipv4.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace corvane::base {

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > 255) return std::nullopt;
    addr = addr << 8 | v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

std::optional<uint32_t> ParseIPv4OrMapped(std::string_view s) {
  if (auto a = ParseIPv4(s)) return a;
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  if (s.find(':') == std::string_view::npos || s.find('%') != std::string_view::npos) return std::nullopt;
  if (s.find('.') != std::string_view::npos && !ParseIPv4(s.substr(s.rfind(':') + 1))) return std::nullopt;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, std::string(s).c_str(), &a6) != 1) return std::nullopt;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, prefix, 12) != 0) return std::nullopt;
  return uint32_t{a6.s6_addr[12]} << 24 | uint32_t{a6.s6_addr[13]} << 16 | uint32_t{a6.s6_addr[14]} << 8 |
         uint32_t{a6.s6_addr[15]};
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

}  // namespace corvane::base

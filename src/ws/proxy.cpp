// WebSocket URLs taken apart for dialling, and the proxy the environment names.

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/ipv4.h"
#include "ws/internal.h"

namespace corvane::ws::detail {

namespace {

const base::Error kMalformedURL = base::New("malformed ws or wss URL");

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 16-byte form of an IPv4 or IPv6 literal (IPv4 as ::ffff:a.b.c.d).
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> ip{};
  if (auto v4 = base::ParseIPv4(s)) {
    ip[10] = ip[11] = 0xff;
    for (int k = 0; k < 4; ++k) ip[12 + k] = static_cast<uint8_t>(*v4 >> (24 - 8 * k));
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const std::array<uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), one, 16) == 0;
}

// "a.b.c.d/n" or "v6/n": network and prefix length in the 16-byte form.
std::optional<std::pair<std::array<uint8_t, 16>, int>> parseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  auto bits = s.substr(slash + 1);
  if (!ip || bits.empty() || bits.size() > 3 || !allDigits(bits)) return std::nullopt;
  int n = std::atoi(std::string(bits).c_str());
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*ip, v4 ? n + 96 : n);
}

bool inCIDR(const std::array<uint8_t, 16>& ip, const std::array<uint8_t, 16>& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// host and port of "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string firstSet(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

// Go's no_proxy rules; true when `host` (lower case, no brackets) at `port`
// must be reached directly.
bool bypassed(const std::string& noProxy, const std::string& host, const std::string& port) {
  auto ip = parseIP(host);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = base::ToLowerASCII(base::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = parseCIDR(entry)) {
      if (ip && inCIDR(*ip, cidr->first, cidr->second)) return true;
      continue;
    }
    std::string phost = entry, pport;
    if (std::string h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      phost = h;
      pport = p;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      phost = entry.substr(1, entry.size() - 2);
    }
    if (auto pip = parseIP(phost)) {
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

std::string processGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Result<Endpoint> parseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return base::New("net/url: invalid control character in URL");
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return kMalformedURL;
  std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  Endpoint ep;
  if (scheme == "ws") {
    ep.tls = false;
  } else if (scheme == "wss") {
    ep.tls = true;
  } else {
    return kMalformedURL;
  }
  std::string_view rest = url.substr(sep + 3);
  auto authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos) return kMalformedURL;
  if (authority.empty() || authority.find(' ') != std::string_view::npos) return kMalformedURL;

  std::string host, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kMalformedURL;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return kMalformedURL;
  if (!allDigits(port) || port.size() > 5) return base::Errorf("invalid port {} after host", base::Quote(port));
  ep.host = host;
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : port;
  ep.hostHeader = std::string(authority);

  auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  ep.target = std::string(tail);
  if (ep.target.empty() || ep.target.front() == '?') ep.target = "/" + ep.target;
  return ep;
}

base::Result<std::optional<Proxy>> proxyFor(const Endpoint& ep, const Getenv& getenv) {
  std::string text =
      ep.tls ? firstSet(getenv, "HTTPS_PROXY", "https_proxy") : firstSet(getenv, "HTTP_PROXY", "http_proxy");
  if (text.empty()) return std::optional<Proxy>();

  std::string host = base::ToLowerASCII(ep.host);
  if (host == "localhost") return std::optional<Proxy>();
  if (auto ip = parseIP(host); ip && isLoopback(*ip)) return std::optional<Proxy>();
  if (bypassed(firstSet(getenv, "NO_PROXY", "no_proxy"), host, ep.port)) return std::optional<Proxy>();

  std::string_view rest = text;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = base::ToLowerASCII(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (scheme != "http") return base::Errorf("proxy: scheme {} is not supported", base::Quote(scheme));
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  Proxy p;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto pass = percentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user) return base::Wrap(user.error(), "invalid proxy address");
    if (!pass) return base::Wrap(pass.error(), "invalid proxy address");
    p.authorization = "Basic " + base64(*user + ":" + *pass);
  }
  std::string phost, pport;
  if (!splitHostPort(authority, phost, pport)) {
    phost = authority;
    if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    pport = "80";
  }
  if (phost.empty() || !allDigits(pport) || pport.empty()) {
    return base::Errorf("invalid proxy address {}", base::Quote(text));
  }
  p.host = phost;
  p.port = pport;
  return std::optional<Proxy>(std::move(p));
}

}  // namespace corvane::ws::detail

// Value texts of SNMP bindings and the integer reading of raw values.

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "collector/detail.h"

namespace corvane::collector::detail {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none;
// the rune goes to r.
size_t runeAt(std::string_view s, size_t i, char32_t& r) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    r = (char32_t(c & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    r = (char32_t(c & 0x0F) << 12) | (char32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = (char32_t(c & 0x07) << 18) | (char32_t(at(i + 1) & 0x3F) << 12) | (char32_t(at(i + 2) & 0x3F) << 6) |
        (at(i + 3) & 0x3F);
    return (r >= 0x10000 && r <= 0x10FFFF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string printableString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = runeAt(s, i, r);
    if (n == 0) {  // a byte of invalid UTF-8
      ++i;
      continue;
    }
    if (r == U'\t' || r == U'\n' || r == U'\r') {
      out += ' ';
    } else if (r >= 32 && r != 127 && r != 0xFFFD) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return std::string(base::TrimSpace(out));
}

std::string pduValue(const snmpx::VarBind& vb) {
  namespace asn = snmpx::asn;
  switch (vb.Type) {
    case asn::Integer:
      return std::to_string(vb.Int);
    case asn::Counter32:
    case asn::Gauge32:
    case asn::TimeTicks:
    case asn::Counter64:
      return std::to_string(vb.Uint);
    case asn::OctetString:
    case asn::ObjectIdentifier:
    case asn::IPAddress:
      return printableString(vb.Bytes);
    default: {
      std::string out = "[";
      for (size_t i = 0; i < vb.Bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(static_cast<unsigned char>(vb.Bytes[i]));
      }
      return out + "]";
    }
  }
}

int64_t toInt(std::string_view s, int64_t def) { return parseInt(s).value_or(def); }

std::optional<int64_t> parseInt(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // The magnitude is read unsigned so that the most negative value parses.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t max = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool joinsDigits(const snmpx::VarBind& vb, std::string_view text) {
  if (vb.Type != snmpx::asn::OctetString || !parseInt(text)) return false;
  // The bytes from the first to the last printable ASCII one: a number sent
  // as text has nothing else between its digits.
  const std::string_view b = vb.Bytes;
  auto printable = [](char c) { return c > ' ' && c < 127; };
  const auto first = std::find_if(b.begin(), b.end(), printable);
  const auto last = std::find_if(b.rbegin(), b.rend(), printable).base();
  return first >= last || std::string_view(&*first, size_t(last - first)) != base::TrimSpace(text);
}

void storeBinding(RawValues& raw, const snmpx::VarBind& vb, NotNumbers* junk) {
  if (!snmpx::IsUsable(vb)) return;
  std::string key(dropDot(vb.Name));
  std::string text = pduValue(vb);
  if (junk != nullptr) {
    if (joinsDigits(vb, text)) {
      junk->insert(key);
    } else {
      junk->erase(key);
    }
  }
  raw.insert_or_assign(std::move(key), std::move(text));
}

RawValues numericView(const RawValues& raw, const NotNumbers& junk) {
  RawValues view = raw;
  for (const auto& oid : junk) {
    if (auto it = view.find(oid); it != view.end()) it->second.clear();
  }
  return view;
}

int64_t percentOf(int64_t level, int64_t max) {
  __int128 p = static_cast<__int128>(level) * 100 / max;
  if (p > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (p < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(p);
}

}  // namespace corvane::collector::detail

// Dialects, ladders, the winners' cache and the package's plain texts.

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"
#include "snmpx/detail.h"
#include "snmpx/snmpx.h"

namespace corvane::snmpx {

namespace {
const Dialect kV2Public{1, "public"};
const Dialect kV1Public{0, "public"};
const Dialect kV2Private{1, "private"};
const Dialect kV1Private{0, "private"};
}  // namespace

const Ladder DefaultLadder{kV2Public, kV1Public, kV2Private, kV1Private};
const Ladder V2CLadder{kV2Public, kV2Private, kV1Public, kV1Private};
const Ladder V1SemanticsLadder{kV1Public, kV1Private, kV2Public, kV2Private};
const Ladder ScanLadder{kV2Public, kV1Public};
const Ladder SetLadder{kV2Private, kV1Private, kV2Public, kV1Public};

const base::Error ErrNoResponse = base::New("snmpx: no SNMP response");
const base::Error ErrNoReply = base::New("snmpx: no reply to SET");
const base::Error ErrInvalidTarget = base::New("snmpx: invalid target");

std::string Dialect::String() const { return (Version != 0 ? "v2c/" : "v1/") + Community; }

const Ladder& LadderFor(std::string_view quirk) {
  const std::string q = base::ToUpperASCII(base::TrimSpace(quirk));
  if (q == "V2C") return V2CLadder;
  if (q == "V1_SEMANTICS") return V1SemanticsLadder;
  return DefaultLadder;
}

std::string DialectNames(const Ladder& ladder) {
  std::string out;
  for (const Dialect& d : ladder) {
    if (!out.empty()) out += ", ";
    out += d.String();
  }
  return out;
}

bool IsUsable(const VarBind& vb) {
  switch (vb.Type) {
    case asn::Null:
    case asn::NoSuchObject:
    case asn::NoSuchInstance:
    case asn::EndOfMibView:
      return false;
    default:
      return true;
  }
}

std::string StatusError::Text() const {
  return "snmpx: SET refused: " + detail::StatusName(Status) + " (index " + std::to_string(Index) + ")";
}

namespace detail {

const std::vector<std::string> kProbeOIDs{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"};

std::optional<uint8_t> pinnedVersion(const Ladder& ladder) {
  if (ladder.size() >= 2 && ladder[0].Version == ladder[1].Version) return ladder[0].Version;
  return std::nullopt;
}

Ladder orderedLadder(const std::optional<Dialect>& cached, const Ladder& ladder) {
  if (!cached) return ladder;
  if (auto pin = pinnedVersion(ladder); pin && *pin != cached->Version) return ladder;
  Ladder out{*cached};
  for (const Dialect& d : ladder) {
    if (d != *cached) out.push_back(d);
  }
  return out;
}

namespace {

// Target text -> last winner. Each Negotiate reads it once and writes it
// once; the lock is never held across network I/O.
struct DialectCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, Dialect> winners;  // guarded by mu
};

// Made at load time, before any task exists, and never destroyed: tasks may
// outlive static teardown.
DialectCache* const kCache = new DialectCache();
DialectCache& Cache() { return *kCache; }

}  // namespace

Ladder orderedLadder(std::string_view target, const Ladder& ladder) {
  return orderedLadder(CachedDialect(target), ladder);
}

std::optional<Dialect> CachedDialect(std::string_view target) {
  DialectCache& c = Cache();
  std::shared_lock lock(c.mu);
  auto it = c.winners.find(std::string(target));
  if (it == c.winners.end()) return std::nullopt;
  return it->second;
}

void RememberDialect(std::string_view target, const Dialect& d) {
  DialectCache& c = Cache();
  std::unique_lock lock(c.mu);
  c.winners.insert_or_assign(std::string(target), d);
}

void ResetDialectCache() {
  DialectCache& c = Cache();
  std::unique_lock lock(c.mu);
  c.winners.clear();
}

bool ValidTarget(std::string_view t) {
  int octets = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) {
      value = value * 10 + unsigned(t[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && t[start] == '0')) return false;
    if (++octets == 4) return i == t.size();
    if (i >= t.size() || t[i] != '.') return false;
    ++i;
  }
}

std::optional<std::vector<uint64_t>> ParseOID(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::vector<uint64_t> sub;
  while (true) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p == text.data() || v > 0xFFFFFFFFull) return std::nullopt;
    sub.push_back(v);
    if (sub.size() > 128) return std::nullopt;
    text.remove_prefix(size_t(p - text.data()));
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  if (sub.size() < 2) return std::nullopt;
  return sub;
}

std::string FormatOID(const std::vector<uint64_t>& sub) {
  std::string out;
  for (uint64_t s : sub) {
    out += '.';
    out += std::to_string(s);
  }
  return out;
}

std::string StatusName(long status) {
  static const char* const kNames[] = {
      "NoError",
      "TooBig",
      "NoSuchName",
      "BadValue",
      "ReadOnly",
      "GenErr",
      "NoAccess",
      "WrongType",
      "WrongLength",
      "WrongEncoding",
      "WrongValue",
      "NoCreation",
      "InconsistentValue",
      "ResourceUnavailable",
      "CommitFailed",
      "UndoFailed",
      "AuthorizationError",
      "NotWritable",
      "InconsistentName",
  };
  if (status >= 0 && status < long(std::size(kNames))) return kNames[status];
  return "SNMPError(" + std::to_string(status) + ")";
}

}  // namespace detail
}  // namespace corvane::snmpx

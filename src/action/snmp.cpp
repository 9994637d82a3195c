// The SNMP SET transport: one variable binding, set over the SET ladder or a
// community that the request names.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "action/detail.h"
#include "base/text.h"

namespace corvane::action::detail {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kMinPerRung = 500ms;

// The text with every occurrence of `secret` masked.
std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

std::string ladderVersions(const snmpx::Ladder& ladder) {
  std::string s;
  for (size_t i = 0; i < ladder.size(); ++i) {
    if (i > 0) s += ", ";
    s += ladder[i].Version != 0 ? "v2c" : "v1";
  }
  return s;
}

base::Result<SNMPSetRequest> decodeSNMPRequest(const json& j) {
  if (!j.is_object()) return notAnObject(j, "an SNMP SET request");
  SNMPSetRequest r;
  if (auto e = readString(j, "oid", &r.oid)) return e;
  if (auto e = readString(j, "type", &r.type)) return e;
  if (auto e = readString(j, "community", &r.community)) return e;
  if (auto e = readBool(j, "expectNoReply", &r.expectNoReply)) return e;
  if (auto it = j.find("value"); it != j.end()) r.value = *it;
  return r;
}

std::optional<int64_t> asInt(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double past the 64-bit range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits up to the first other character; a number past the 64-bit range
  // is not one.
  uint64_t n = 0;
  size_t digits = 0;
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (negative) return n == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

base::Result<snmpx::VarBind> buildPDU(const std::string& oid, const std::string& type, const json& value,
                                      const std::string& /*community*/, bool /*expect_no_reply*/) {
  std::string name(base::TrimSpace(oid));
  if (name.empty()) return base::New("snmp request: oid is required");
  if (name[0] != '.') name.insert(0, ".");
  std::string t = base::ToUpperASCII(base::TrimSpace(type));
  snmpx::VarBind vb;
  vb.Name = std::move(name);
  if (t.empty() || t == "INTEGER") {
    auto n = asInt(value);
    if (!n) return base::Errorf("snmp request: value {} is not an integer", plainText(value));
    // Refused rather than wrapped: INTEGER is 32 bits on the wire.
    if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
      return base::Errorf("snmp request: value {} is out of the INTEGER range", plainText(value));
    }
    vb.Type = snmpx::asn::Integer;
    vb.Int = *n;
    return vb;
  }
  if (t == "STRING" || t == "OCTET_STRING") {
    if (!value.is_string()) return base::Errorf("snmp request: value {} is not a string", plainText(value));
    vb.Type = snmpx::asn::OctetString;
    vb.Bytes = value.get<std::string>();
    return vb;
  }
  return base::Errorf("snmp request: type {} is not supported", base::Quote(type));
}

namespace {

// snmpx sends each request once more before it gives up on it, so a rung
// (and the SET after it) takes up to twice the time-out it is given.
constexpr int64_t kSendsPerRequest = 2;

// The per-rung time-outs already fit the exchange into the action's time
// (run below), and its outcome names the rungs that did not answer; so the
// SET follows the action's cancel but not its deadline. `perRung` bounds a
// whole rung, resend included.
snmpx::SetOutcome setUntilCancelled(const base::Context& ctx, const std::string& ip, const snmpx::Ladder& ladder,
                                    base::Duration perRung, const snmpx::VarBind& vb) {
  const auto cancel = base::Context::WithCancel(base::Context());
  const uint64_t id = ctx.OnDone([ctx, cancel] {
    if (base::Is(ctx.Err(), base::ErrCanceled)) cancel.Cancel();
  });
  snmpx::SetOutcome out = snmpx::Set(cancel, ip, &ladder, perRung / kSendsPerRequest, vb);
  ctx.Unregister(id);
  return out;
}

}  // namespace

snmpTransport::snmpTransport() : set(setUntilCancelled) {}

Outcome snmpTransport::run(const base::Context& ctx, const std::string& ip, const json& request) const {
  auto decoded = decodeSNMPRequest(request);
  if (!decoded) return Failed(base::Wrapf(decoded.error(), "snmp request: {}", decoded.error().Message()));
  const SNMPSetRequest& req = *decoded;
  auto vb = buildPDU(req.oid, req.type, req.value, req.community, req.expectNoReply);
  if (!vb) return Failed(vb.error());

  snmpx::Ladder ladder =
      req.community.empty() ? snmpx::SetLadder : snmpx::Ladder{{1, req.community}, {0, req.community}};
  base::Duration per = perRung;
  if (ctx.Deadline()) {
    per = std::min(per, ctx.Remaining() / static_cast<int64_t>(ladder.size() + 1));
  }
  if (per < kMinPerRung || ctx.Done()) return Failed(base::New("not enough time left for an SNMP exchange"));

  json out = {{"oid", req.oid}, {"ladder", snmpx::DialectNames(ladder)}};
  snmpx::SetOutcome res = set(ctx, ip, ladder, per, *vb);
  if (!(res.dialect == snmpx::Dialect{})) out["dialect"] = res.dialect.String();

  if (!res.err) return {std::string(kStatusDone), std::move(out), {}, ""};
  if (req.expectNoReply && base::Is(res.err, snmpx::ErrNoReply)) {
    out["note"] = "no reply to SET, as expected for this action (device resetting)";
    return {std::string(kStatusDone), std::move(out), {}, ""};
  }
  Outcome o = Failed(res.err, std::move(out));
  if (base::Is(res.err, snmpx::ErrNoResponse)) {
    o.err = base::Wrapf(res.err, "no SNMP response from {} on {}", ip, snmpx::DialectNames(ladder));
    // Log lines name the rungs by version only.
    o.logText = fmt::format("no SNMP response from {} on {}", ip, ladderVersions(ladder));
  }
  // A community the request names is a secret: never in a log line.
  o.logText = masked(o.logText.empty() ? o.err.Message() : o.logText, req.community);
  return o;
}

}  // namespace corvane::action::detail

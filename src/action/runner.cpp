// The device-action runner: command records, checks, time limit, dispatch
// by transport and the result.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "action/action.h"
#include "base/ipv4.h"
#include "action/detail.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::action {

using nlohmann::json;
using nlohmann::ordered_json;

namespace detail {

namespace {

constexpr size_t kErrorCap = 2000;
constexpr int64_t kMinLimitMs = 1000;
constexpr int64_t kMaxLimitMs = 110000;
constexpr auto kDefaultLimit = std::chrono::seconds(30);

// A field of another type than the record wants.
base::Error wrongType(const json& v, const char* key, std::string_view want) {
  return base::Errorf("json: cannot decode {} into {} of type {}", kindOf(v), base::Quote(key), want);
}

// Go's %v of a float64: the shortest digits, in exponent form when the
// exponent is below -4 or 6 and above ("2.7", "100000", "1e+06").
std::string goFloat(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf, nan: not in JSON
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

}  // namespace

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Error notAnObject(const json& j, std::string_view what) {
  return base::Errorf("json: cannot decode {} into {}", kindOf(j), what);
}

base::Error readString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(*it, key, "string");
  *out = it->get_ref<const std::string&>();
  return {};
}

base::Error readInt(const json& obj, const char* key, int64_t min, int64_t max, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    if (it->is_number_float()) {
      return base::Errorf("json: cannot decode number {} into {} of type integer", it->dump(), base::Quote(key));
    }
    return wrongType(*it, key, "integer");
  }
  bool fits;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    fits = u <= static_cast<uint64_t>(max) && static_cast<int64_t>(u) >= min;
    v = static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();
    fits = v >= min && v <= max;
  }
  if (!fits) return base::Errorf("json: number {} overflows {}", it->dump(), base::Quote(key));
  *out = v;
  return {};
}

base::Error readBool(const json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(*it, key, "bool");
  *out = it->get<bool>();
  return {};
}

base::Duration timeLimit(const Command& cmd) {
  int64_t ms = cmd.TimeoutMs >= 1 ? cmd.TimeoutMs : cmd.Action.TimeoutMs;
  // Clamped as milliseconds, before the conversion, so that a huge value
  // cannot overflow into a short or negative span.
  if (ms >= 1) return std::chrono::milliseconds(std::clamp(ms, kMinLimitMs, kMaxLimitMs));
  return kDefaultLimit;
}

std::string cutError(std::string_view text) { return std::string(base::CutUTF8(text, kErrorCap)); }

std::string plainText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::null:
      return "<nil>";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return goFloat(v.get<double>());
    case json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) s += ' ';
        s += plainText(v[i]);
      }
      return s + "]";
    }
    case json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + plainText(e);
      }
      return s + "]";
    }
    default:
      return base::DumpJSON(v);
  }
}

bool cleanRequestTarget(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace detail

namespace {

// Server-given texts in log lines stay on their line.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

std::string firstLine(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

base::Result<Spec> specFromJSON(const json& j) {
  Spec s;
  if (j.is_null()) return s;
  if (!j.is_object()) return detail::notAnObject(j, "an action");
  if (auto e = detail::readString(j, "key", &s.Key)) return e;
  if (auto e = detail::readString(j, "name", &s.Name)) return e;
  if (auto e = detail::readString(j, "transport", &s.Transport)) return e;
  if (auto it = j.find("request"); it != j.end()) s.Request = *it;
  if (auto e = detail::readInt(j, "timeoutMs", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                               &s.TimeoutMs)) {
    return e;
  }
  return s;
}

}  // namespace

ordered_json Result::ToJSON() const {
  ordered_json j;
  j["actionId"] = ActionID;
  if (!DeviceID.empty()) j["deviceId"] = DeviceID;
  j["ok"] = OK;
  j["status"] = Status;
  if (Output.is_object() && !Output.empty()) j["output"] = ordered_json(Output);
  if (!Error.empty()) j["error"] = Error;
  j["durationMs"] = DurationMs;
  return j;
}

ordered_json ToJSON(const Spec& spec) {
  ordered_json j;
  j["key"] = spec.Key;
  j["name"] = spec.Name;
  j["transport"] = spec.Transport;
  j["request"] = ordered_json(spec.Request);
  if (spec.TimeoutMs != 0) j["timeoutMs"] = spec.TimeoutMs;
  return j;
}

ordered_json ToJSON(const Command& cmd) {
  ordered_json j;
  j["actionId"] = cmd.ActionID;
  if (!cmd.DeviceID.empty()) j["deviceId"] = cmd.DeviceID;
  j["ip"] = cmd.IP;
  if (cmd.TimeoutMs != 0) j["timeoutMs"] = cmd.TimeoutMs;
  j["action"] = ToJSON(cmd.Action);
  return j;
}

base::Result<Command> CommandFromJSON(const json& j) {
  Command c;
  if (j.is_null()) return c;
  if (!j.is_object()) return detail::notAnObject(j, "a device_action command");
  if (auto e = detail::readString(j, "actionId", &c.ActionID)) return e;
  if (auto e = detail::readString(j, "deviceId", &c.DeviceID)) return e;
  if (auto e = detail::readString(j, "ip", &c.IP)) return e;
  if (auto e = detail::readInt(j, "timeoutMs", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                               &c.TimeoutMs)) {
    return e;
  }
  if (auto it = j.find("action"); it != j.end()) {
    auto spec = specFromJSON(*it);
    if (!spec) return spec.error();
    c.Action = std::move(*spec);
  }
  return c;
}

base::Result<Command> ParseCommand(std::string_view raw) {
  auto j = base::ParseJSON(raw);
  if (!j) return j.error();
  return CommandFromJSON(*j);
}

bool validIP(std::string_view ip, bool allowLoopback) {
  if (ip.find('\0') != std::string_view::npos) return false;
  std::string text(ip);
  uint8_t v4[4];
  in6_addr a6{};
  bool is4 = false;
  if (auto a = base::ParseIPv4(text)) {
    for (int k = 0; k < 4; ++k) v4[k] = static_cast<uint8_t>(*a >> (24 - 8 * k));
    is4 = true;
  } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(v4, a6.s6_addr + 12, 4);
      is4 = true;
    }
  } else {
    return false;
  }
  if (is4) {
    bool zero = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
    bool broadcast = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
    if (zero || (v4[0] & 0xf0) == 0xe0) return false;  // unspecified, multicast 224.0.0.0/4
    if (v4[0] == 127) return allowLoopback;
    if (broadcast) return false;
    if (v4[0] == 169 && v4[1] == 254) return false;  // link-local
    return true;
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&a6) || a6.s6_addr[0] == 0xff) return false;  // ::, ff00::/8
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return allowLoopback;
  if (IN6_IS_ADDR_LINKLOCAL(&a6)) return false;  // fe80::/10
  return true;
}

Runner::Runner() : logger_("[action] ") {}

Runner New(std::shared_ptr<base::LogSink> sink) {
  Runner r;
  r.logger_ = base::Logger("[action] ", std::move(sink));
  r.ipp_ = std::make_shared<detail::ippTransport>();
  r.http_ = std::make_shared<detail::httpTransport>();
  r.snmp_ = std::make_shared<detail::snmpTransport>();
  r.allowLoopback_ = false;
  return r;
}

Result Runner::Handle(const base::Context& ctx, std::string_view raw) const {
  auto cmd = ParseCommand(raw);
  if (!cmd) {
    Result r;
    r.Status = std::string(kStatusFailed);
    r.Error = detail::cutError("malformed device_action: " + cmd.error().Message());
    return r;
  }
  return Run(ctx, *cmd);
}

Result Runner::Run(const base::Context& ctx, const Command& cmd) const {
  const auto start = base::Clock::now();
  const base::Duration limit = detail::timeLimit(cmd);
  const base::Context actx = base::Context::WithTimeout(ctx, limit);

  detail::Outcome out;
  if (cmd.ActionID.empty()) {
    out = detail::Failed(base::New("actionId is required"));
  } else if (!validIP(cmd.IP, allowLoopback_)) {
    out = detail::Failed(base::Errorf("ip {} is not a unicast address", base::Quote(cmd.IP)));
  } else if (cmd.Action.Request.is_null()) {
    out = detail::Failed(base::New("action.request is required"));
  } else {
    logger_.Printf("actionId={} {} ({}) on {} via {} timeout={}", oneLine(cmd.ActionID), oneLine(cmd.Action.Key),
                   oneLine(cmd.Action.Name), cmd.IP, oneLine(cmd.Action.Transport), base::FormatDuration(limit));
    const std::string& t = cmd.Action.Transport;
    if (t == "HTTP") {
      out = http_->run(actx, cmd.IP, cmd.Action.Request);
    } else if (t == "IPP") {
      out = ipp_->run(actx, cmd.IP, cmd.Action.Request);
    } else if (t == "SNMP_SET") {
      out = snmp_->run(actx, cmd.IP, cmd.Action.Request);
    } else {
      out = {std::string(kStatusUnsupported), nullptr,
             base::Errorf("transport {} is not supported by this agent", base::Quote(t)), ""};
    }
  }
  actx.Cancel();  // releases the limit's timer

  Result r;
  r.ActionID = cmd.ActionID;
  r.DeviceID = cmd.DeviceID;
  r.Status = out.status;
  r.OK = out.status == kStatusDone;
  if (out.output.is_object() && !out.output.empty()) r.Output = std::move(out.output);
  if (out.err) r.Error = detail::cutError(out.err.Message());
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();

  std::string tail;
  if (out.err) tail = ": " + oneLine(firstLine(out.logText.empty() ? out.err.Message() : out.logText));
  logger_.Printf("actionId={} -> {} in {}ms{}", oneLine(cmd.ActionID), r.Status, r.DurationMs, tail);
  return r;
}

}  // namespace corvane::action

// Engine.IO and Socket.IO framing: URLs, event packets, the reader rules,
// raw JSON arrays and acknowledgements.

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "ws/internal.h"

namespace corvane::ws::detail {

std::string buildArray(std::string_view name, std::string_view data) {
  return fmt::format("[{},{}]", base::DumpJSON(nlohmann::json(std::string(name))), data);
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the JSON value that starts at s[i]. The text has already
// been validated, so this only has to find where strings and brackets end.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '[' || s[i] == '{') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = skipValue(s, i) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Number or literal: runs up to a delimiter.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The first non-finite number in v, as the JSON encoder would name it.
std::optional<std::string> unsupported(const nlohmann::ordered_json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto u = unsupported(e)) return u;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<std::string>> decodeRawArray(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::New("unexpected end of JSON input");
  if (!base::AcceptJSON(text)) {
    auto parsed = base::ParseJSON(text);
    if (!parsed) return parsed.error();
    return base::New("invalid JSON");
  }
  size_t i = skipSpace(text, 0);
  if (text[i] != '[') {
    const char* kind = text[i] == '{' ? "object" : text[i] == '"' ? "string" : "value";
    return base::Errorf("json: cannot unmarshal {} into an array", kind);
  }
  std::vector<std::string> out;
  i = skipSpace(text, i + 1);
  if (text[i] == ']') return out;
  for (;;) {
    size_t end = skipValue(text, i);
    out.emplace_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] == ']') break;
    i = skipSpace(text, i + 1);  // the comma
  }
  return out;
}

base::Result<Ack> parseAck(std::string_view body) {
  size_t n = 0;
  while (n < body.size() && body[n] >= '0' && body[n] <= '9') ++n;
  if (n == 0) return base::New("ack without id");
  Ack ack;
  auto digits = body.substr(0, n);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ack.id);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return base::Errorf("strconv.ParseUint: parsing {}: value out of range", base::Quote(digits));
  }
  auto values = decodeRawArray(body.substr(n));
  if (!values) return values.error();
  ack.values = std::move(*values);
  return ack;
}

base::Result<std::string> encodeData(const nlohmann::ordered_json& data) {
  if (auto u = unsupported(data)) return base::Errorf("json: unsupported value: {}", *u);
  return base::DumpJSON(data);
}

std::string buildURL(std::string_view serverURL) {
  std::string u(serverURL);
  if (!u.empty() && u.back() == '/') u.pop_back();
  if (startsWith(u, "https://")) {
    u = "wss://" + u.substr(8);
  } else if (startsWith(u, "http://")) {
    u = "ws://" + u.substr(7);
  }
  return u + "/socket.io/?EIO=4&transport=websocket";
}

base::Result<std::string> encodeEvent(std::string_view ns, std::string_view event, const nlohmann::ordered_json& data,
                                      uint64_t ackID) {
  auto json = encodeData(data);
  if (!json) return json.error();
  std::string pkt = fmt::format("42{},", ns);
  if (ackID != 0) pkt += std::to_string(ackID);
  pkt += buildArray(event, *json);
  return pkt;
}

Inbound parseFrame(std::string_view frame, std::string_view ns) {
  Inbound in;
  if (frame == "2") {
    in.kind = Inbound::Kind::Ping;
    return in;
  }
  // Pongs, the other Engine.IO packets and Socket.IO packets other than
  // events and acknowledgements are ignored.
  if (frame.empty() || frame[0] != '4') return in;
  const bool isAck = frame.size() >= 2 && frame[1] == '3';
  if (!isAck && (frame.size() < 2 || frame[1] != '2')) return in;

  std::string_view body = frame.substr(2);
  if (startsWith(body, ns) && body.substr(ns.size(), 1) == ",") {
    body.remove_prefix(ns.size() + 1);
  } else if (!body.empty() && body[0] == '/') {
    return in;  // another namespace
  }

  if (isAck) {
    auto ack = parseAck(body);
    if (!ack) {
      in.kind = Inbound::Kind::MalformedAck;
      in.body = body;
      return in;
    }
    in.kind = Inbound::Kind::Ack;
    in.id = ack->id;
    if (!ack->values.empty()) in.data = std::move(ack->values[0]);
    return in;
  }

  auto values = decodeRawArray(body);
  if (!values || values->empty()) {
    in.kind = Inbound::Kind::MalformedEvent;
    in.body = body;
    return in;
  }
  auto name = base::ParseJSON((*values)[0]);
  if (!name || !name->is_string()) return in;
  in.kind = Inbound::Kind::Event;
  in.name = name->get<std::string>();
  if (values->size() >= 2) in.data = std::move((*values)[1]);
  return in;
}

NamespaceAnswer readNamespaceAnswer(std::string_view frame, std::string_view ns) {
  if (startsWith(frame, "40") && startsWith(frame.substr(2), ns) && frame.substr(2 + ns.size(), 1) == ",") {
    return NamespaceAnswer::Confirmed;
  }
  if (startsWith(frame, "44")) return NamespaceAnswer::Rejected;
  if (frame == "2") return NamespaceAnswer::Ping;
  return NamespaceAnswer::Unexpected;
}

}  // namespace corvane::ws::detail

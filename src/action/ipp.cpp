// The IPP transport: one IPP operation posted over HTTP, ports 631 then 80,
// with a printer-state check before a Print-Job.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "action/detail.h"
#include "base/text.h"

namespace corvane::action::detail {

using nlohmann::json;

namespace {

constexpr uint16_t kPrintJob = 0x0002;
constexpr uint16_t kGetPrinterAttributes = 0x000B;
constexpr uint16_t kOperationNotSupported = 0x0501;
constexpr size_t kIPPBodyCap = 262144;

// Value tags of the attributes that are not keywords when given as text.
const std::map<std::string, uint8_t>& tagTable() {
  static const std::map<std::string, uint8_t> table = {
      {"identify-actions", 0x44},
      {"message", 0x41},
      {"requesting-user-name", 0x42},
      {"job-name", 0x42},
      {"document-name", 0x42},
      {"document-format", 0x49},
      {"copies", 0x21},
      {"media", 0x44},
      {"sides", 0x44},
      {"print-quality", 0x23},
      {"print-color-mode", 0x44},
      {"orientation-requested", 0x23},
      {"ipp-attribute-fidelity", 0x22},
  };
  return table;
}

// Job-template attributes go in the job group; all others in the operation group.
bool isJobTemplate(const std::string& name) {
  return name == "copies" || name == "media" || name == "sides" || name == "print-quality" ||
         name == "print-color-mode" || name == "orientation-requested";
}

// A decimal 32-bit signed integer with an optional sign and nothing else.
std::optional<int32_t> parseInt32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One text value in the encoding its tag wants.
base::Result<std::string> textValue(const std::string& name, uint8_t tag, const std::string& text) {
  if (tag == ippwire::kTagInteger || tag == ippwire::kTagEnum) {
    auto v = parseInt32(text);
    if (!v) return base::Errorf("attribute {}: {} is not an integer", name, base::Quote(text));
    return ippwire::encodeInt(*v);
  }
  if (tag == ippwire::kTagBoolean) return std::string(1, (text == "true" || text == "1") ? '\x01' : '\x00');
  return text;
}

int8_t base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string hostFor(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

}  // namespace

base::Result<std::string> decodeBase64(std::string_view s) {
  // The significant characters with their places in the input.
  std::vector<std::pair<char, size_t>> chars;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') chars.emplace_back(s[i], i);
  }
  auto bad = [&](size_t at) { return base::Errorf("illegal base64 data at input byte {}", at); };
  std::string out;
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) return bad(chars.size() > q ? chars[q].second : s.size());
    uint32_t acc = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto [c, at] = chars[q + k];
      bool lastQuantum = q + 4 == chars.size();
      if (c == '=') {
        // Padding only at the end of the last quantum, one or two of it.
        if (!lastQuantum || k < 2) return bad(at);
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0) return bad(at);
      int8_t v = base64Value(c);
      if (v < 0) return bad(at);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((acc >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

base::Result<IPPRequest> decodeIPPRequest(const json& j) {
  if (!j.is_object()) return notAnObject(j, "an IPP request");
  IPPRequest r;
  int64_t op = 0;
  if (auto e = readInt(j, "operation", 0, 0xffff, &op)) return e;
  r.operation = static_cast<uint16_t>(op);
  if (auto e = readString(j, "path", &r.path)) return e;
  if (auto e = readString(j, "documentFormat", &r.documentFormat)) return e;
  if (auto e = readString(j, "documentBase64", &r.documentBase64)) return e;
  if (auto it = j.find("attributes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Errorf("json: cannot decode {} into \"attributes\" of type object", kindOf(*it));
    }
    r.attributes = *it;
  }
  return r;
}

base::Result<ippwire::Attr> toAttr(const std::string& name, const json& value) {
  std::optional<uint8_t> listed;
  if (auto it = tagTable().find(name); it != tagTable().end()) listed = it->second;

  if (value.is_array()) {
    if (value.empty()) return base::Errorf("attribute {}: empty list", name);
    ippwire::Attr a{listed.value_or(ippwire::kTagKeyword), name, {}};
    for (const auto& e : value) {
      if (!e.is_string()) return base::Errorf("attribute {}: list values must be strings", name);
      // Each element is encoded as a single text of the same tag would be,
      // so an integer list carries 4-byte integers.
      auto v = textValue(name, a.Tag, e.get<std::string>());
      if (!v) return v.error();
      a.Values.push_back(std::move(*v));
    }
    return a;
  }
  if (value.is_number()) {
    uint8_t tag = listed == ippwire::kTagEnum ? ippwire::kTagEnum : ippwire::kTagInteger;
    bool fits;
    int64_t n = 0;
    if (value.is_number_float()) {
      double d = std::trunc(value.get<double>());  // the fraction is dropped
      fits = d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max();
      if (fits) n = static_cast<int64_t>(d);
    } else if (value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      fits = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      n = fits ? static_cast<int64_t>(u) : 0;
    } else {
      n = value.get<int64_t>();
      fits = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    }
    // Refused rather than wrapped: a wrapped number would ask the printer
    // for something else than what was meant.
    if (!fits) return base::Errorf("attribute {}: {} is out of the 32-bit integer range", name, plainText(value));
    return ippwire::Attr{tag, name, {ippwire::encodeInt(static_cast<int32_t>(n))}};
  }
  if (value.is_boolean()) {
    return ippwire::Attr{ippwire::kTagBoolean, name, {std::string(1, value.get<bool>() ? '\x01' : '\x00')}};
  }
  if (value.is_string()) {
    uint8_t tag = listed.value_or(ippwire::kTagKeyword);
    auto v = textValue(name, tag, value.get<std::string>());
    if (!v) return v.error();
    return ippwire::Attr{tag, name, {std::move(*v)}};
  }
  return base::Errorf("attribute {}: unsupported value {}", name, kindOf(value));
}

base::Result<IPPGroups> buildAttrs(uint16_t /*operation*/, const std::string& /*path*/, const json& attributes,
                                   const std::string& documentFormat, const std::string& /*document*/,
                                   bool hasDocument) {
  IPPGroups g;
  bool namesFormat = attributes.is_object() && attributes.contains("document-format");
  if (hasDocument && !namesFormat) {
    g.op.push_back(
        ippwire::MimeType("document-format", documentFormat.empty() ? "application/octet-stream" : documentFormat));
  }
  if (!attributes.is_object()) return g;
  // A JSON object keeps its names in byte order.
  for (const auto& [name, value] : attributes.items()) {
    auto a = toAttr(name, value);
    if (!a) return a.error();
    (isJobTemplate(name) ? g.job : g.op).push_back(std::move(*a));
  }
  return g;
}

ippTransport::ippTransport() : client(httpclient::Options{}) {}

IPPExchange ippTransport::exchange(const base::Context& ctx,
                                   const std::function<base::Result<std::string>(const std::string&)>& encode,
                                   const std::string& ip, const std::string& path) const {
  base::Error last = base::New("no IPP port configured");
  for (int port : ports) {
    std::string host = hostFor(ip, port);
    auto body = encode(fmt::format("ipp://{}{}", host, path));
    if (!body) return {{}, 0, 0, body.error()};
    httpclient::Request req;
    req.Method = "POST";
    req.URL = fmt::format("{}://{}{}", scheme, host, path);
    req.Headers = {{"Content-Type", "application/ipp"}, {"Accept", "application/ipp"}};
    req.Body = std::move(*body);
    req.MaxBody = kIPPBodyCap;
    auto resp = client.Do(ctx, req);
    if (!resp) {
      last = resp.error();
      if (ctx.Done()) break;  // the action's time is up: no further port
      continue;
    }
    if (resp->Status != 200) {
      return {{}, resp->Status, port, base::Errorf("printer answered HTTP {} on port {}", resp->Status, port)};
    }
    auto parsed = ippwire::ParseResponse(resp->Body);
    if (!parsed) return {{}, 200, port, parsed.error()};
    return {std::move(*parsed), 200, port, {}};
  }
  return {{}, 0, 0, base::Wrapf(last, "no IPP service reachable on {}: {}", ip, last.Message())};
}

base::Result<PrinterStateInfo> ippTransport::printerState(const base::Context& ctx, const std::string& ip,
                                                          const std::string& path) const {
  auto ex = exchange(
      ctx,
      [](const std::string& uri) {
        return ippwire::Encode(kGetPrinterAttributes, 1, uri,
                               {ippwire::Keyword("requested-attributes", {"printer-state", "printer-state-reasons"})},
                               {});
      },
      ip, path);
  if (ex.err) return ex.err;
  if (ex.resp.Status > 0x00FF) {
    return base::Errorf("Get-Printer-Attributes: ipp status {}", ippwire::StatusString(ex.resp.Status));
  }
  PrinterStateInfo info;
  info.state = ex.resp.First(ippwire::kPrinterAttributesTag, "printer-state");
  if (info.state.empty()) return base::New("printer did not report printer-state");
  const auto& group = ex.resp.Group(ippwire::kPrinterAttributesTag);
  if (auto it = group.find("printer-state-reasons"); it != group.end()) info.reasons = it->second;
  return info;
}

Outcome ippTransport::run(const base::Context& ctx, const std::string& ip, const json& request) const {
  auto decoded = decodeIPPRequest(request);
  if (!decoded) return Failed(base::Wrapf(decoded.error(), "ipp request: {}", decoded.error().Message()));
  const IPPRequest& req = *decoded;
  if (req.operation == 0) return Failed(base::New("ipp request: operation is required"));
  std::string path = req.path.empty() ? "/ipp/print" : req.path;
  if (path[0] != '/') return Failed(base::Errorf("ipp request: path {} must start with /", base::Quote(path)));
  if (!cleanRequestTarget(path)) {
    return Failed(
        base::Errorf("ipp request: path {} must not contain spaces or control characters", base::Quote(path)));
  }
  std::string document;
  bool hasDocument = !req.documentBase64.empty();
  if (hasDocument) {
    auto d = decodeBase64(req.documentBase64);
    if (!d) return Failed(base::Wrapf(d.error(), "ipp request: documentBase64: {}", d.error().Message()));
    document = std::move(*d);
  }

  json out = json::object();
  if (req.operation == kPrintJob) {
    auto st = printerState(ctx, ip, path);
    if (!st) return Failed(base::Wrapf(st.error(), "printer-state before Print-Job: {}", st.error().Message()));
    out["printerState"] = st->state;
    out["printerStateReasons"] = st->reasons;
    if (st->state == "5") {
      return Failed(base::Errorf("printer is stopped ({}); not submitting the job", fmt::join(st->reasons, ", ")),
                    std::move(out));
    }
  }

  auto groups = buildAttrs(req.operation, path, req.attributes, req.documentFormat, document, hasDocument);
  if (!groups) return Failed(groups.error(), std::move(out));

  auto ex = exchange(
      ctx,
      [&](const std::string& uri) { return ippwire::Encode(req.operation, 1, uri, groups->op, groups->job, document); },
      ip, path);
  if (ex.httpStatus != 0) out["httpStatus"] = ex.httpStatus;
  if (ex.port != 0) out["ippPort"] = ex.port;
  if (ex.err) return Failed(ex.err, std::move(out));

  const uint16_t status = ex.resp.Status;
  out["ippStatus"] = ippwire::StatusString(status);
  const auto& job = ex.resp.Group(ippwire::kJobAttributesTag);
  for (const char* name : {"job-id", "job-state", "job-state-reasons"}) {
    if (auto it = job.find(name); it != job.end() && !it->second.empty()) out[name] = it->second.front();
  }
  if (std::string msg = ex.resp.First(ippwire::kOperationAttributesTag, "status-message"); !msg.empty()) {
    out["statusMessage"] = msg;
  }

  if (status < 0x0100) return {std::string(kStatusDone), std::move(out), {}, ""};
  if (status == kOperationNotSupported) {
    return {
        std::string(kStatusUnsupported), std::move(out),
        base::Errorf("operation 0x{:04x} not supported (ipp status {})", req.operation, ippwire::StatusString(status)),
        ""};
  }
  return Failed(base::Errorf("ipp status {}", ippwire::StatusString(status)), std::move(out));
}

}  // namespace corvane::action::detail

// The HTTP transport: one GET or POST on the printer's web server, with one
// step up to https when "auto" meets a redirect there.

#include <fmt/format.h>

#include <algorithm>

#include "action/detail.h"
#include "base/text.h"

namespace corvane::action::detail {

using nlohmann::json;

namespace {

constexpr size_t kBodyCap = 4096;

// A field value may hold any byte but the control characters (horizontal tab
// excepted): nothing in it may end the line or start a new header.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Headers the client writes itself from the request: a caller's copy would
// contradict what is sent.
bool ownedByClient(std::string_view name) {
  return equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Trailer");
}

void setHeader(httpclient::Headers& hs, const std::string& name, const std::string& value) {
  for (auto& h : hs) {
    if (h.Name == name) {
      h.Value = value;
      return;
    }
  }
  hs.push_back({name, value});
}

base::Error requestError(const char* fmtText, const std::string& value) {
  return base::New(fmt::format(fmt::runtime(fmtText), base::Quote(value)));
}

}  // namespace

base::Result<HTTPRequest> decodeHTTPRequest(const json& j) {
  if (!j.is_object()) return notAnObject(j, "an HTTP request");
  HTTPRequest r;
  if (auto e = readString(j, "method", &r.method)) return e;
  if (auto e = readString(j, "path", &r.path)) return e;
  if (auto e = readString(j, "scheme", &r.scheme)) return e;
  if (auto e = readString(j, "contentType", &r.contentType)) return e;
  if (auto e = readString(j, "body", &r.body)) return e;
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errorf("json: cannot decode {} into \"headers\" of type object", kindOf(*it));
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) {
        r.headers.emplace_back(name, "");
      } else if (value.is_string()) {
        r.headers.emplace_back(name, value.get<std::string>());
      } else {
        return base::Errorf("json: cannot decode {} into header {} of type string", kindOf(value), base::Quote(name));
      }
    }
  }
  if (auto it = j.find("expectStatus"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Errorf("json: cannot decode {} into \"expectStatus\" of type list", kindOf(*it));
    }
    for (const auto& v : *it) {
      if (v.is_null()) {
        r.expectStatus.push_back(0);
      } else if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() <= INT64_MAX : true)) {
        r.expectStatus.push_back(v.get<int64_t>());
      } else {
        return base::Errorf("json: cannot decode {} {} into \"expectStatus\" of type integer", kindOf(v), v.dump());
      }
    }
  }
  return r;
}

httpTransport::httpTransport() : client(httpclient::Options{}) {}

std::string httpTransport::hostPort(const std::string& ip, const std::string& scheme) const {
  bool https = scheme == "https";
  int port = https ? httpsPort : httpPort;
  bool defaultPort = port == (https ? 443 : 80);
  // An IPv6 address is bracketed in a URL, with or without a port.
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return defaultPort ? host : fmt::format("{}:{}", host, port);
}

base::Result<httpclient::Response> httpTransport::Do(const base::Context& ctx, const std::string& ip,
                                                     const std::string& scheme, const HTTPRequest& req) const {
  httpclient::Request r;
  r.Method = base::ToUpperASCII(req.method);
  r.URL = scheme + "://" + hostPort(ip, scheme) + req.path;
  r.Body = req.body;
  r.MaxBody = kBodyCap + 1;
  for (const auto& [name, value] : req.headers) {
    std::string key = httpclient::CanonicalHeaderKey(name);
    if (ownedByClient(key)) continue;
    setHeader(r.Headers, key, value);
  }
  if (!req.contentType.empty()) setHeader(r.Headers, "Content-Type", req.contentType);
  // The printer sees the bare address, without a port.
  r.Headers.push_back({"Host", ip.find(':') != std::string::npos ? "[" + ip + "]" : ip});
  return client.Do(ctx, r);
}

Outcome httpTransport::run(const base::Context& ctx, const std::string& ip, const json& request) const {
  auto decoded = decodeHTTPRequest(request);
  if (!decoded) return Failed(base::Wrapf(decoded.error(), "http request: {}", decoded.error().Message()));
  const HTTPRequest& req = *decoded;

  std::string method = base::ToUpperASCII(req.method);
  if (method != "GET" && method != "POST") {
    return Failed(requestError("http request: method {} must be GET or POST", req.method));
  }
  if (req.path.empty() || req.path[0] != '/' || req.path.starts_with("//")) {
    return Failed(requestError("http request: path {} must start with /", req.path));
  }
  if (!cleanRequestTarget(req.path)) {
    return Failed(requestError("http request: path {} must not contain spaces or control characters", req.path));
  }
  std::string scheme = base::ToLowerASCII(req.scheme);
  if (scheme.empty()) scheme = "auto";
  if (scheme != "auto" && scheme != "http" && scheme != "https") {
    return Failed(requestError("http request: scheme {} must be http, https or auto", req.scheme));
  }
  // Nothing a request carries may add lines to what is sent. Values are not
  // quoted in the error: they may hold credentials, and errors are logged.
  for (const auto& [name, value] : req.headers) {
    if (!httpclient::IsToken(name))
      return Failed(requestError("http request: header name {} is not a valid field name", name));
    if (!isFieldValue(value)) {
      return Failed(requestError("http request: header {} has a control character in its value", name));
    }
  }
  if (!isFieldValue(req.contentType)) {
    return Failed(base::New("http request: contentType has a control character in its value"));
  }

  const std::string first = scheme == "auto" ? "http" : scheme;
  std::string used = first;
  auto resp = Do(ctx, ip, first, req);
  if (resp && scheme == "auto" && redirectsToHTTPS(*resp, ip)) {
    used = "https";
    resp = Do(ctx, ip, used, req);
  }
  if (!resp) return Failed(resp.error(), json{{"scheme", first}});

  std::string body = std::move(resp->Body);
  bool truncated = body.size() > kBodyCap;
  if (truncated) body.resize(kBodyCap);
  json out = {{"httpStatus", resp->Status},
              {"contentType", resp->Header("Content-Type")},
              {"body", std::move(body)},
              {"scheme", used}};
  if (truncated) out["bodyTruncated"] = true;

  bool ok;
  if (!req.expectStatus.empty()) {
    ok = std::find(req.expectStatus.begin(), req.expectStatus.end(), resp->Status) != req.expectStatus.end();
  } else {
    ok = resp->Status >= 200 && resp->Status <= 299;
  }
  if (ok) return {std::string(kStatusDone), std::move(out), {}, ""};
  return Failed(base::Errorf("printer answered HTTP {}", resp->Status), std::move(out));
}

bool redirectsToHTTPS(const httpclient::Response& resp, const std::string& ip) {
  if (resp.Status < 300 || resp.Status > 399) return false;
  std::string loc = resp.Header("Location");
  size_t colon = loc.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string_view scheme(loc.data(), colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  if (!equalFold(scheme, "https")) return false;
  std::string_view rest = std::string_view(loc).substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = auth.rfind(':');
    host = auth.substr(0, c);
    if (c != std::string_view::npos) port = auth.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return host == ip;
}

}  // namespace corvane::action::detail

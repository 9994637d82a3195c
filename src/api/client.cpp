// The tray's client of the local HTTP API.

#include "api/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvane::api {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr size_t kPostReplyLimit = 1 << 20;     // what a JSON POST's reply is read up to
constexpr size_t kFailureBodyLimit = 64 << 10;  // what a refused DELETE's reply is read up to

std::string trimTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

httpclient::Options withTimeout(base::Duration timeout) {
  httpclient::Options o;
  o.Timeout = timeout;
  return o;
}

// What one exchange gave. Status is the answer's status as soon as its
// headers arrived, so a failure while the body streams is told apart from
// one before any answer.
struct Exchange {
  int status = 0;
  std::string body;
  base::Error err;
};

Exchange exchange(const httpclient::Client& http, const base::Context& ctx, std::string method, std::string url,
                  std::string body, bool jsonType, size_t maxBody) {
  Exchange out;
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Body = std::move(body);
  req.MaxBody = maxBody;
  if (jsonType) req.Headers.push_back({"Content-Type", "application/json"});
  req.OnHeaders = [&out](int status, const httpclient::Headers&) {
    out.status = status;
    return true;
  };
  req.OnBody = [&out](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  auto resp = http.Do(ctx, req);
  if (!resp) {
    out.err = resp.error();
  } else {
    out.status = resp->Status;
  }
  return out;
}

base::Error fieldError(const json& v, const char* record, const char* key, const char* want) {
  return base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", base::JSONTypeName(v), record, key,
                      want);
}

// Reads "ok" and "message" of a small reply object; absent or null keys stay
// empty.
base::Error decodeSmall(std::string_view body, const char* record, bool* ok, std::string* message) {
  auto doc = base::ParseJSON(body);
  if (!doc) return doc.error();
  const json& j = *doc;
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into a value of type api.{}", base::JSONTypeName(j), record);
  }
  if (ok != nullptr) {
    if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return fieldError(*it, record, "ok", "bool");
      *ok = it->get<bool>();
    }
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fieldError(*it, record, "message", "string");
    *message = it->get<std::string>();
  }
  return {};
}

// The text a refused JSON POST reports: the answer's message, else the status.
base::Error refusal(std::string_view message, int status) {
  if (!message.empty()) return base::New(std::string(message));
  return base::Errorf("HTTP {}", status);
}

}  // namespace

namespace detail {

base::Duration RouteTimeout(std::string_view route, base::Duration shared) {
  if (route == "/support") return 40s;
  if (route == "/printers") return 30s;
  if (route == "/fleet/ignore") return 25s;
  return shared;
}

base::Result<Ack> DecodeAck(std::string_view body) {
  Ack a;
  if (auto err = decodeSmall(body, "Ack", &a.OK, &a.Message)) return err;
  return a;
}

base::Result<FailureBody> DecodeFailureBody(std::string_view body) {
  FailureBody f;
  if (auto err = decodeSmall(body, "FailureBody", nullptr, &f.Message)) return err;
  return f;
}

template <typename T>
base::Result<T> DecodePostReply(std::string_view body) {
  if (base::TrimSpace(body).empty()) return T{};
  if constexpr (std::is_same_v<T, Ack>) {
    return DecodeAck(body);
  } else {
    return Decode<T>(body);
  }
}

template base::Result<Ack> DecodePostReply<Ack>(std::string_view);
template base::Result<AddPrinterResult> DecodePostReply<AddPrinterResult>(std::string_view);
template base::Result<SupportResult> DecodePostReply<SupportResult>(std::string_view);

}  // namespace detail

struct Client::Posted {
  int status = 0;
  base::Error err;
};

Client::Client(std::string baseUrl, base::Duration timeout)
    : baseURL_(trimTrailingSlash(std::move(baseUrl))),
      shared_(withTimeout(timeout)),
      support_(withTimeout(detail::RouteTimeout("/support", timeout))),
      printers_(withTimeout(detail::RouteTimeout("/printers", timeout))),
      ignore_(withTimeout(detail::RouteTimeout("/fleet/ignore", timeout))) {}

std::unique_ptr<Client> NewClient(std::string baseUrl) { return std::make_unique<Client>(std::move(baseUrl), 5s); }

// GET or a POST without a body: the body of a 200 answer; any other status
// reports the body as it came.
base::Result<std::string> Client::plain(const base::Context& ctx, const char* method, const std::string& route) const {
  const bool isPost = std::string_view(method) == "POST";
  auto ex = exchange(shared_, ctx, method, baseURL_ + route, "", isPost, httpclient::kNoLimit);
  if (ex.err && ex.status == 0) return base::Wrapf(ex.err, "request failed: {}", ex.err);
  if (ex.status != 200) {
    if (ex.err) return base::Wrapf(ex.err, "request failed: {}", ex.err);
    return base::Errorf("HTTP {}: {}", ex.status, ex.body);
  }
  if (ex.err) return base::Wrapf(ex.err, "decode failed: {}", ex.err);
  return std::move(ex.body);
}

namespace {

// A 200 body decoded as one JSON value.
template <typename T>
base::Result<T> decoded(base::Result<std::string> body) {
  if (!body) return body.error();
  auto v = Decode<T>(*body);
  if (!v) return base::Wrapf(v.error(), "decode failed: {}", v.error());
  return v;
}

}  // namespace

// JSON POST: the reply (at most 1 MiB of it, whatever the status) is decoded
// when not blank; the status goes back for the method to judge.
template <typename T>
Client::Posted Client::postJSON(const base::Context& ctx, const std::string& route, const std::string& body,
                                T* reply) const {
  const httpclient::Client* http = &shared_;
  if (route == "/support") http = &support_;
  if (route == "/printers") http = &printers_;
  if (route == "/fleet/ignore") http = &ignore_;
  auto ex = exchange(*http, ctx, "POST", baseURL_ + route, body, true, kPostReplyLimit);
  if (ex.err && ex.status == 0) return {0, base::Wrapf(ex.err, "request failed: {}", ex.err)};
  if (ex.err) return {ex.status, base::Wrapf(ex.err, "read failed: {}", ex.err)};
  if (reply != nullptr) {
    auto v = detail::DecodePostReply<T>(ex.body);
    if (!v) return {ex.status, base::Wrapf(v.error(), "decode failed: {}", v.error())};
    *reply = std::move(*v);
  }
  return {ex.status, {}};
}

base::Error Client::ackCall(const base::Context& ctx, const std::string& route, const std::string& body) const {
  Ack ack;
  auto r = postJSON(ctx, route, body, &ack);
  if (r.err) return r.err;
  if (r.status == 200 && ack.OK) return {};
  return refusal(ack.Message, r.status);
}

base::Result<Status> Client::GetStatus(const base::Context& ctx) const {
  return decoded<Status>(plain(ctx, "GET", "/status"));
}

base::Result<std::vector<Printer>> Client::GetPrinters(const base::Context& ctx) const {
  auto body = plain(ctx, "GET", "/printers");
  if (!body) return body.error();
  std::lock_guard l(listMu_);
  if (!listBody_.empty() && *body == listBody_) return listLast_;
  auto list = decoded<std::vector<Printer>>(*body);
  if (list) {
    listBody_ = std::move(*body);
    listLast_ = *list;
  }
  return list;
}

base::Result<MachineInfo> Client::GetMachineInfo(const base::Context& ctx) const {
  return decoded<MachineInfo>(plain(ctx, "GET", "/machine"));
}

base::Result<UpdateInfo> Client::GetUpdateInfo(const base::Context& ctx) const {
  return decoded<UpdateInfo>(plain(ctx, "GET", "/update"));
}

base::Result<UpdateInfo> Client::ApplyUpdate(const base::Context& ctx) const {
  return decoded<UpdateInfo>(plain(ctx, "POST", "/update/apply"));
}

base::Result<std::vector<LogEntry>> Client::GetLogs(const base::Context& ctx, int64_t lines,
                                                    std::string_view level) const {
  std::string route = fmt::format("/logs?lines={}", lines);
  if (!level.empty()) route += fmt::format("&level={}", level);
  return decoded<std::vector<LogEntry>>(plain(ctx, "GET", route));
}

base::Error Client::TriggerScan(const base::Context& ctx) const { return ackCall(ctx, "/scan", "null"); }

base::Result<ScanStatus> Client::GetScanStatus(const base::Context& ctx) const {
  return decoded<ScanStatus>(plain(ctx, "GET", "/scan/status"));
}

base::Result<AddPrinterResult> Client::AddPrinter(const base::Context& ctx, std::string_view ip) const {
  AddPrinterResult res;
  auto r = postJSON(ctx, "/printers", base::DumpJSON(ToJSON(AddPrinterRequest{std::string(ip)})), &res);
  if (r.err) return r.err;
  // 404 is the agent's "nothing answered at this address"; the result says so.
  if (r.status == 200 || r.status == 404) return res;
  return refusal(res.Message, r.status);
}

base::Error Client::IgnoreDevice(const base::Context& ctx, std::string_view deviceId) const {
  return ackCall(ctx, "/fleet/ignore", base::DumpJSON(ToJSON(IgnoreRequest{std::string(deviceId)})));
}

base::Error Client::ForgetPrinter(const base::Context& ctx, std::string_view ip) const {
  auto ex = exchange(shared_, ctx, "DELETE", baseURL_ + "/printers/" + std::string(ip), "", false, kFailureBodyLimit);
  if (ex.err && ex.status == 0) return base::Wrapf(ex.err, "request failed: {}", ex.err);
  if (ex.status == 200) return {};
  // A body that does not decode only loses its message.
  auto f = detail::DecodeFailureBody(ex.body);
  return refusal(f ? f->Message : "", ex.status);
}

base::Result<FleetInfo> Client::GetFleet(const base::Context& ctx) const {
  return decoded<FleetInfo>(plain(ctx, "GET", "/fleet"));
}

base::Error Client::SetDeviceNickname(const base::Context& ctx, std::string_view deviceId,
                                      std::string_view nickname) const {
  return ackCall(ctx, "/fleet/nickname",
                 base::DumpJSON(ToJSON(NicknameRequest{std::string(deviceId), std::string(nickname)})));
}

SupportOutcome Client::RequestSupport(const base::Context& ctx, const SupportRequestBody& body) const {
  SupportOutcome out;
  auto r = postJSON(ctx, "/support", base::DumpJSON(ToJSON(body)), &out.Result);
  if (r.err) {
    out.Err = r.err;
    return out;
  }
  if (r.status == 201 || r.status == 200) return out;
  out.Err = refusal(out.Result.Message, r.status);
  return out;
}

base::Error Client::Shutdown(const base::Context& ctx) const { return plain(ctx, "POST", "/shutdown").error(); }

}  // namespace corvane::api

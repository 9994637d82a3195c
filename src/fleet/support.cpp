// Support requests: the agent opens a support session on the management
// server for the tray's user.

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "fleet/fleet.h"

namespace corvane::fleet {

const base::Error ErrSupportNotConfigured = base::New("SUPPORT_NOT_CONFIGURED");
const base::Error ErrSupportRateLimit = base::New("SUPPORT_RATE_LIMIT");

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMaxDescription = 2000;  // code points
constexpr size_t kMaxAnswer = 8192;       // bytes of the server's answer that are read

// One client for every support request; a Client holds no connection.
const httpclient::Client& supportClient() {
  static const httpclient::Client* c =
      new httpclient::Client(httpclient::Options{.Timeout = 20s, .MaxRedirects = kMaxRedirects});
  return *c;
}

bool validCategory(std::string_view c) {
  static constexpr std::string_view kCodes[] = {"NOT_PRINTING", "JAM", "TONER", "SCAN", "OTHER"};
  for (auto code : kCodes) {
    if (c == code) return true;
  }
  return false;
}

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Code points in s; each byte of an invalid sequence counts as one.
size_t countCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    size_t len = 1;
    if (b >= 0xC2 && b <= 0xDF) {
      if (cont(at(1))) len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (at(1) >= lo && at(1) <= hi && cont(at(2))) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3))) len = 4;
    }
    i += len;
  }
  return count;
}

// s without a last character that the body cap cut short.
std::string_view dropPartialTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if (cont(b)) continue;
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

base::Result<SupportSession> decodeSession(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return doc.error();
  SupportSession s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return base::JSONValueTypeError("SupportSession", *doc);
  base::JSONFields f(*doc, "SupportSession");
  if (auto err = f.Text("url", s.URL).Text("ticketId", s.TicketID).Text("protocol", s.Protocol).Err()) return err;
  return s;
}

std::string payload(const std::optional<std::string>& deviceId, std::string_view name, std::string_view identifier,
                    std::string_view category, std::string_view description,
                    const std::optional<SupportMachine>& machine) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (deviceId) {
    if (auto id = base::TrimSpace(*deviceId); !id.empty()) j["deviceId"] = id;
  }
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  user["name"] = name;
  user["identifier"] = identifier;
  j["user"] = std::move(user);
  j["category"] = category;
  j["description"] = description;
  if (machine) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    if (!machine->Hostname.empty()) m["hostname"] = machine->Hostname;
    if (!machine->User.empty()) m["user"] = machine->User;
    if (!machine->OS.empty()) m["os"] = machine->OS;
    if (!machine->QueueError.empty()) m["queueError"] = machine->QueueError;
    j["machine"] = std::move(m);
  }
  // Invalid UTF-8 from the user's texts is replaced, so this cannot fail.
  return base::DumpJSON(j);
}

}  // namespace

namespace detail {

std::string BodyCode(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return "";
  // Each member is read on its own: a "message" that is a plain text must
  // not hide a top-level code.
  if (auto it = doc->find("code"); it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  if (auto msg = doc->find("message"); msg != doc->end() && msg->is_object()) {
    if (auto it = msg->find("code"); it != msg->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace detail

base::Result<SupportSession> RequestSupport(const base::Context& ctx, std::string_view serverUrl,
                                            const std::string& token, const std::optional<std::string>& deviceId,
                                            std::string_view userName, std::string_view userIdentifier,
                                            std::string_view category, std::string_view description,
                                            const std::optional<SupportMachine>& machine) {
  std::string_view baseUrl = base::TrimSpace(serverUrl);
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  if (baseUrl.empty() || base::TrimSpace(token).empty()) {
    return base::New("suporte indisponível: agente não registrado");
  }
  std::string_view name = base::TrimSpace(userName);
  if (name.empty()) return base::New("nome é obrigatório");
  std::string_view identifier = base::TrimSpace(userIdentifier);
  if (identifier.empty()) return base::New("e-mail ou telefone é obrigatório");
  std::string_view cat = base::TrimSpace(category);
  if (!validCategory(cat)) return base::Errorf("categoria inválida: {}", base::Quote(category));
  std::string_view desc = base::TrimSpace(description);
  if (desc.empty()) return base::New("descrição é obrigatória");
  if (countCodePoints(desc) > kMaxDescription) return base::Errorf("descrição excede {} caracteres", kMaxDescription);

  httpclient::Request req;
  req.Method = "POST";
  req.URL = std::string(baseUrl) + "/print-fleet/agent/support/session";
  req.Headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.Body = payload(deviceId, name, identifier, cat, desc, machine);
  req.MaxBody = kMaxAnswer;
  auto resp = supportClient().Do(ctx, req);
  if (!resp) return resp.error();

  switch (resp->Status) {
    case 200:
    case 201: {
      auto session = decodeSession(resp->Body);
      if (!session) return base::Wrapf(session.error(), "suporte: resposta inválida: {}", session.error());
      if (base::TrimSpace(session->URL).empty()) return base::New("suporte: servidor não devolveu a URL do chat");
      return *session;
    }
    case 409:
      return detail::BodyCode(resp->Body) == "SUPPORT_RATE_LIMIT" ? ErrSupportRateLimit : ErrSupportNotConfigured;
    case 429:
      return ErrSupportRateLimit;
    default: {
      // A cut answer may end inside a character; keep the text valid UTF-8.
      std::string_view body = resp->Truncated ? dropPartialTail(resp->Body) : std::string_view(resp->Body);
      return base::Errorf("suporte HTTP {}: {}", resp->Status, base::TrimSpace(body));
    }
  }
}

}  // namespace corvane::fleet

// The fleet list, device nicknames, ignored devices, support requests and
// the session names of enrolment answers, on the agent.

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/host.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kFleetRefreshLimit = 45s;
constexpr base::Duration kNicknameAckLimit = 15s;
constexpr base::Duration kNicknameCallerWait = 3s;
constexpr base::Duration kIgnoreAckLimit = 8s;
constexpr size_t kMaxNicknameRunes = 60;

constexpr const char* kNoLink = "sem conexão com o servidor — tente novamente em instantes";

// The server link client as a wire.
class ClientWire : public NicknameWire {
 public:
  explicit ClientWire(ws::Client* c) : c_(c) {}
  bool IsConnected() const override { return c_->IsConnected(); }
  base::Result<std::string> SendAck(const base::Context& ctx, const std::string& event,
                                    const nlohmann::ordered_json& payload) override {
    return c_->SendAck(ctx, event, payload);
  }

 private:
  ws::Client* c_;
};

// An acknowledgement as an object; an empty one, another JSON value, or
// a key of another type is unexpected.
base::Result<nlohmann::json> ackObject(const std::string& raw) {
  if (raw.empty()) return base::New("empty acknowledgement");
  auto j = base::ParseJSON(raw);
  if (!j) return j.error();
  if (!j->is_object()) return base::New("acknowledgement is not an object");
  return j;
}

struct NicknameAck {
  std::string deviceId;
  bool applied = false;
  std::optional<std::string> nickname;
};

base::Result<NicknameAck> decodeNicknameAck(const std::string& raw) {
  auto j = ackObject(raw);
  if (!j) return j.error();
  NicknameAck a;
  base::JSONFields f(*j, "nicknameAck");
  f.Text("deviceId", a.deviceId).Bool("applied", a.applied).OptText("nickname", a.nickname);
  if (f.Err()) return f.Err();
  return a;
}

struct IgnoreAck {
  std::string deviceId;
  bool applied = false;
  std::string reason;
};

base::Result<IgnoreAck> decodeIgnoreAck(const std::string& raw) {
  auto j = ackObject(raw);
  if (!j) return j.error();
  IgnoreAck a;
  base::JSONFields f(*j, "ignoreAck");
  f.Text("deviceId", a.deviceId).Bool("applied", a.applied).Text("reason", a.reason);
  if (f.Err()) return f.Err();
  return a;
}

std::string ignoreRefusal(const std::string& reason) {
  if (reason == "NOT_FOUND") return "O servidor não reconhece esta impressora nesta empresa.";
  if (reason == "DEVICE_LINKED_TO_ASSET") {
    return "Esta impressora está vinculada a um ativo faturado. Peça ao operador para desvincular no painel antes "
           "de ignorar.";
  }
  return "O servidor recusou ignorar esta impressora (" + reason + ").";
}

// The name of the account this process runs under.
base::Result<std::string> accountName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr) {
    return base::New("no account name");
  }
  return std::string(pw.pw_name);
}

}  // namespace

base::Result<std::string> OfflineWire::SendAck(const base::Context&, const std::string&,
                                               const nlohmann::ordered_json&) {
  return base::New(kNoLink);
}

std::shared_ptr<NicknameWire> Agent::linkWire() {
  if (client_) return std::make_shared<ClientWire>(client_.get());
  return std::make_shared<OfflineWire>();
}

// ---- fleet ---------------------------------------------------------------------

void Agent::refreshFleet(const std::string& reason) {
  if (!fleet_) return;
  const config::Config cfg = configCopy();
  fleet_->SetCredentials(cfg.ServerURL, cfg.AgentToken);
  if (auto err = fleet_->Refresh(base::Context::WithTimeout(workCtx_, kFleetRefreshLimit))) {
    logger_.Printf("fleet refresh ({}) failed: {}", reason, err);
    return;
  }
  logger_.Printf("fleet refresh ({}): v{}, {} dispositivos", reason, fleet_->Version(), fleet_->Devices().size());
}

void Agent::startFleetRefresh(const std::string& reason) {
  fleetRefresh_.Post(tasks_, stop_.get_token(), reason, [this](std::string& r) { refreshFleet(r); });
}

// ---- nicknames -----------------------------------------------------------------

base::Error Agent::sendDeviceNickname(std::shared_ptr<NicknameWire> wire, const std::string& deviceID,
                                      const std::string& nickname) {
  const std::string id(base::TrimSpace(deviceID));
  if (id.empty()) return base::New("deviceId é obrigatório");
  const std::string nick(base::TrimSpace(nickname));
  if (base::RuneCount(nick) > kMaxNicknameRunes) return base::New("apelido excede 60 caracteres");
  if (!wire->IsConnected()) return base::New(kNoLink);

  const std::optional<std::string> value = nick.empty() ? std::nullopt : std::optional<std::string>(nick);
  if (fleet_) fleet_->SetNickname(id, value);
  nlohmann::ordered_json payload;
  payload["deviceId"] = id;
  payload["nickname"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  payload["updatedAt"] = now().UTC().RFC3339();

  // The acknowledgement is handled by the task alone, exactly once, however
  // long the caller waits; the caller only learns that it was handled.
  auto handled = std::make_shared<std::stop_source>();
  tasks_.Go([this, wire, id, nick, payload = std::move(payload), handled] {
    auto ack = wire->SendAck(base::Context::WithTimeout(workCtx_, kNicknameAckLimit), "agent:device:nickname", payload);
    applyNicknameAck(id, nick, ack ? *ack : std::string(), ack.error());
    handled->request_stop();
  });
  logger_.Printf("apelido enviado: device={} nickname={}", id, base::Quote(nick));
  if (!clock_->SleepUntil(handled->get_token(), monotonic() + kNicknameCallerWait)) {
    logger_.Printf("apelido: ack do servidor ainda pendente para device={} — aplica-se quando chegar", id);
  }
  return {};
}

void Agent::applyNicknameAck(const std::string& deviceID, const std::string& nickname, const std::string& ack,
                             const base::Error& sendErr) {
  if (sendErr) {
    logger_.Printf("apelido: sem ack do servidor para device={} ({}) — fica o valor local até ao próximo pull",
                   deviceID, sendErr);
    return;
  }
  auto got = decodeNicknameAck(ack);
  if (!got) {
    logger_.Printf("apelido: ack inesperado para device={}: {}", deviceID, ack);
    return;
  }
  if (got->applied) return;
  const std::string server(base::TrimSpace(got->nickname.value_or("")));
  // SetNickname touches only a device the cache still holds: a refresh that
  // dropped the device meanwhile is not undone here.
  if (fleet_) fleet_->SetNickname(deviceID, server.empty() ? std::nullopt : std::optional<std::string>(server));
  logger_.Printf("apelido: servidor recusou {} para device={} (mais recente no painel) — local volta a {}",
                 base::Quote(nickname), deviceID, base::Quote(server));
}

// ---- ignoring a device -----------------------------------------------------------

base::Error Agent::sendDeviceIgnore(NicknameWire& wire, const std::string& deviceID) {
  const std::string id(base::TrimSpace(deviceID));
  if (id.empty()) return base::New("deviceId é obrigatório");
  if (!wire.IsConnected()) return base::New(kNoLink);

  auto raw = wire.SendAck(base::Context::WithTimeout(workCtx_, kIgnoreAckLimit), "agent:device:ignore",
                          nlohmann::ordered_json{{"deviceId", id}});
  if (!raw) {
    logger_.Printf("ignorar: sem ack do servidor para device={}: {}", id, raw.error());
    return base::New("o servidor não respondeu — tente novamente em instantes");
  }
  auto ack = decodeIgnoreAck(*raw);
  if (!ack) {
    logger_.Printf("ignorar: ack inesperado para device={}: {}", id, *raw);
    return base::New("resposta inesperada do servidor");
  }
  if (!ack->applied) {
    logger_.Printf("ignorar: servidor recusou device={} ({})", id, ack->reason);
    return base::New(ignoreRefusal(ack->reason));
  }
  std::string ip;
  if (fleet_) {
    if (auto dev = fleet_->DeviceByID(id); dev && dev->IP) ip = std::string(base::TrimSpace(*dev->IP));
    fleet_->RemoveDevice(id);
  }
  if (!ip.empty()) ForgetPrinterLocal(ip);
  logger_.Printf("ignorar: device={} ignorado no servidor (ip={} esquecido localmente)", id, base::Quote(ip));
  return {};
}

// ---- support -----------------------------------------------------------------------

base::Result<fleet::SupportSession> Agent::RequestSupport(const base::Context& ctx,
                                                          const std::optional<std::string>& deviceID,
                                                          const std::string& userName,
                                                          const std::string& userIdentifier,
                                                          const std::string& category, const std::string& description,
                                                          std::optional<fleet::SupportMachine> machine) {
  fleet::SupportMachine m = machine.value_or(fleet::SupportMachine{});
  if (m.Hostname.empty()) {
    auto h = opts_.host.hostName ? opts_.host.hostName() : platform::HostName();
    if (h && !h->empty()) m.Hostname = *h;
  }
  if (m.OS.empty()) m.OS = osVersion();
  if (m.User.empty()) {
    auto u = opts_.host.userName ? opts_.host.userName() : accountName();
    if (u && !u->empty()) m.User = *u;
  }
  const config::Config cfg = configCopy();
  return fleet::RequestSupport(ctx, cfg.ServerURL, cfg.AgentToken, deviceID, userName, userIdentifier, category,
                               description, m);
}

// ---- session names ---------------------------------------------------------------

bool Agent::rememberSessionNames(const std::string& raw) {
  auto j = base::ParseJSON(raw);
  if (!j || !j->is_object()) return false;
  std::optional<std::string> customer, company;
  base::JSONFields f(*j, "sessionNames");
  f.OptText("customerName", customer).OptText("companyName", company);
  if (f.Err()) return false;

  bool changed = false;
  std::string nowCustomer, nowCompany;
  {
    std::unique_lock lk(cfgMu_);
    auto take = [&](const std::optional<std::string>& given, std::string& held) {
      if (!given) return;
      std::string v(base::TrimSpace(*given));
      if (v == held) return;
      held = std::move(v);
      changed = true;
    };
    take(customer, cfg_.CustomerName);
    take(company, cfg_.CompanyName);
    nowCustomer = cfg_.CustomerName;
    nowCompany = cfg_.CompanyName;
  }
  if (changed) logger_.Printf("sessão: cliente={} empresa={}", base::Quote(nowCustomer), base::Quote(nowCompany));
  return changed;
}

}  // namespace corvane::svc

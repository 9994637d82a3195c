// What the agent does with the server link: enrolment on every connection
// ("agent:install" or "agent:register" and their answers), the server's
// errors, and the dispatcher of every received event with the small
// operations only these events use.

#include <fmt/chrono.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "agentupdate/agentupdate.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kInstallBlock = 15min;
constexpr base::Duration kCatalogDeadline = 45s;
constexpr base::Duration kUpdateDelay = 4s;
constexpr base::Duration kInitialScanDelay = 30s;
constexpr base::Duration kRoundAfterInitialScan = 120s;
constexpr base::Duration kRestartGrace = 2s;

// The members of an event's JSON object. null reads as an object without
// members, as a record decoded from it keeps its zero values.
base::Result<nlohmann::json> decodeObject(const std::string& raw, const char* record) {
  auto j = base::ParseJSON(raw);
  if (!j) return j.error();
  if (j->is_null()) return nlohmann::json::object();
  if (!j->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type svc.{}", base::JSONTypeName(*j), record);
  }
  return std::move(*j);
}

// `templates` of an enrolment answer; absent or null leaves `out` empty.
base::Error decodeTemplates(base::JSONFields& f, std::vector<tmpl::Template>& out) {
  if (auto err = f.Err()) return err;
  const nlohmann::json* list = f.Get("templates");
  if (list == nullptr) return {};
  auto parsed = tmpl::ParseTemplates(*list);
  if (!parsed) return parsed.error();
  out = std::move(*parsed);
  return {};
}

// Local hour:minute:second, as the block lines show a time.
std::string clockText(base::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:%H:%M:%S}", local);
}

// A server-relative update URL made absolute on the server's scheme and
// host, with ws and wss read as http and https; unchanged when the server
// URL has no scheme and host.
std::string onServer(const std::string& serverURL, const std::string& path) {
  auto base = agentupdate::baseURLFromManifestURL(serverURL);
  if (!base) return path;
  std::string root = *base;
  if (root.starts_with("ws://")) root = "http://" + root.substr(5);
  if (root.starts_with("wss://")) root = "https://" + root.substr(6);
  return root + path;
}

}  // namespace

// ---- enrolment -------------------------------------------------------------------

void Agent::onConnected() {
  // A new connection counts as server activity for the schedule.
  lastServerActivityMono_.store(monoNanos());
  const config::Config cfg = configCopy();
  if (!cfg.AgentToken.empty()) {
    sendRegister();
    return;
  }
  // Without a token or a code there is nothing to enrol with: the tray
  // must configure the agent again.
  if (cfg.InstallCode.empty()) return;
  if (auto [until, blocked] = installBlocked(); blocked) {
    logger_.Printf("instalação bloqueada por excesso de tentativas — nova tentativa depois de {}", clockText(until));
    return;
  }
  sendInstall();
}

std::pair<base::Time, bool> Agent::installBlocked() const {
  const int64_t until = installBlockedUntilMono_.load();
  if (until == 0) return {base::Time(), false};
  // The end as the wall clock shows it now: what is left of the block
  // from now.
  const base::Duration left(until - monoNanos());
  return {now().Add(left), left > base::Duration::zero()};
}

nlohmann::ordered_json Agent::enrolmentPayload(bool install) const {
  const config::Config cfg = configCopy();
  const std::string os = osVersion();
  nlohmann::ordered_json p;
  p["osVersion"] = os;
  p["arch"] = os.substr(os.find('/') + 1);
  if (install) {
    p["installCode"] = cfg.InstallCode;
  } else {
    p["agentToken"] = cfg.AgentToken;
    p["instanceId"] = cfg.InstanceID;
  }
  p["machineHash"] = cfg.InstanceID;
  p["displayName"] = cfg.DisplayName;
  p["hostname"] = hostname();
  p["localIp"] = localIP();
  p["agentVersion"] = version_;
  p["buildSha"] = std::string(base::kRevision);
  p["windowsUserHash"] = hashEnv("USERNAME");
  return p;
}

void Agent::sendInstall() {
  client_->Send("agent:install", enrolmentPayload(true));
  logger_.Print("install request sent — waiting for agentToken...");
}

void Agent::sendRegister() {
  client_->Send("agent:register", enrolmentPayload(false));
  logger_.Print("registration sent");
}

void Agent::handleServerError(const std::string& raw) {
  std::string code, message;
  auto j = decodeObject(raw, "serverError");
  if (!j || base::JSONFields(*j, "serverError").Text("code", code).Text("message", message).Err()) {
    logger_.Printf("server error: {}", raw);
    return;
  }
  if (code == "INSTALL_RATE_LIMIT") {
    logger_.Print("Muitas tentativas de instalação — aguarde 15 minutos");
    installBlockedUntilMono_.store(monoNanos() + std::chrono::nanoseconds(kInstallBlock).count());
    return;
  }
  if (code != "AGENT_TOKEN_MACHINE_MISMATCH") {
    logger_.Printf("server error: {}", raw);
    return;
  }
  logger_.Printf("o token deste agente pertence a outra máquina ({}) — a apagar o token local", message);
  bool hasCode = false;
  if (auto err = updateConfig([&](config::Config& c) { hasCode = c.ClearAgentToken(); })) {
    logger_.Printf("falha ao salvar config depois de apagar o token: {}", err);
  }
  if (!hasCode) {
    logger_.Print(
        "config sem chave de cliente — reconfigurar o agente pela bandeja (o próximo arranque vai falhar a "
        "validação)");
    return;
  }
  if (auto [until, blocked] = installBlocked(); blocked) {
    logger_.Printf("reinstalação adiada — bloqueio de tentativas até {}", clockText(until));
    return;
  }
  logger_.Print("a reinstalar nesta máquina com a mesma chave de cliente");
  sendInstall();
}

void Agent::handleInstalled(const std::string& raw) {
  std::string token, id;
  std::vector<tmpl::Template> list;
  auto j = decodeObject(raw, "installAnswer");
  base::Error err = j.error();
  if (j) {
    base::JSONFields f(*j, "installAnswer");
    f.Text("agentToken", token).Text("instanceId", id);
    err = decodeTemplates(f, list);
  }
  if (err) {
    logger_.Printf("malformed agent:installed payload: {}", err);
    return;
  }
  {
    std::unique_lock lk(cfgMu_);
    cfg_.AgentToken = token;
    cfg_.InstanceID = id;
  }
  rememberSessionNames(raw);
  // One save for the token, the id and the names.
  if (auto serr = updateConfig([](config::Config&) {})) {
    logger_.Printf("failed to save agentToken to config: {}", serr);
  } else {
    logger_.Printf("agentToken saved — agent fully installed: {}", id);
  }
  if (!list.empty()) acceptTemplates(std::move(list));
  afterEnrolment("after install");
}

void Agent::handleRegistered(const std::string& raw) {
  if (rememberSessionNames(raw)) {
    if (auto err = updateConfig([](config::Config&) {})) {
      logger_.Printf("failed to save session names to config: {}", err);
    }
  }
  std::vector<tmpl::Template> list;
  auto j = decodeObject(raw, "registerAnswer");
  base::Error err = j.error();
  if (j) {
    base::JSONFields f(*j, "registerAnswer");
    err = decodeTemplates(f, list);
  }
  if (err || list.empty()) {
    logger_.Printf("server acknowledged registration: {}", raw);
  } else {
    acceptTemplates(std::move(list));
  }
  afterEnrolment("after register");
}

void Agent::acceptTemplates(std::vector<tmpl::Template> list) {
  const size_t n = list.size();
  setTemplates(std::move(list));
  logger_.Printf("received {} template(s) from server", n);
}

void Agent::afterEnrolment(const std::string& reason) {
  startCatalogRefresh(reason);
  startFleetRefresh(reason);
  scheduleInitialScan();
}

void Agent::scheduleInitialScan() {
  if (scanInitDone_) return;
  scanInitDone_ = true;
  logger_.Print("initial scan scheduled in 30s");
  tasks_.Go([this] {
    if (sleepFor(kInitialScanDelay)) return;
    runScanFrom("initial", true);
    if (sleepFor(kRoundAfterInitialScan)) return;
    runCollect();
  });
}

void Agent::handleDeactivated() {
  logger_.Print("DESATIVADO pelo administrador — encerrando permanentemente.");
  if (auto err = updateConfig([](config::Config& c) {
        c.Deactivated = true;
        c.AgentToken.clear();
        c.InstallCode.clear();
      })) {
    logger_.Printf("falha ao salvar config após desativação: {}", err);
  }
  closeStopCh();
  // Only signals: this runs on the link's reader, which must not wait for
  // itself.
  if (client_) client_->Stop();
}

// ---- the dispatcher ----------------------------------------------------------------

void Agent::handleServerMessage(const std::string& event, const std::string& data) {
  using Handler = void (*)(Agent&, const std::string&);
  // Runs on the link's reader: what may take time goes to a task.
  static const std::unordered_map<std::string_view, Handler> table = {
      {"agent:error", [](Agent& a, const std::string& d) { a.handleServerError(d); }},
      {"agent:update", [](Agent& a, const std::string& d) { a.handleUpdate(d); }},
      {"agent:command", [](Agent& a, const std::string& d) { a.handleCommand(d); }},
      {"agent:restart",
       [](Agent& a, const std::string&) {
         a.logger_.Print("restart pedido pelo servidor");
         // One relaunch per process: each would start an agent of its own.
         if (a.restarting_.exchange(true)) {
           a.logger_.Print("restart: já agendado — pedido ignorado");
           return;
         }
         if (!a.tasks_.Go([&a] { a.restartProcess(); })) a.restarting_.store(false);
       }},
      {"agent:scan:ack", [](Agent& a, const std::string& d) { a.logger_.Printf("scan ack: {}", d); }},
      {"agent:installed", [](Agent& a, const std::string& d) { a.handleInstalled(d); }},
      {"agent:collect:ip",
       [](Agent& a, const std::string& d) { a.tasks_.Go(a.singleReads_, [&a, d] { a.runCollectIP(d); }); }},
      {"agent:registered", [](Agent& a, const std::string& d) { a.handleRegistered(d); }},
      {"agent:deactivated", [](Agent& a, const std::string&) { a.handleDeactivated(); }},
      {"agent:scan:trigger", [](Agent& a, const std::string& d) { a.handleScanTrigger(d); }},
      {"agent:heartbeat:ack", [](Agent& a, const std::string& d) { a.handleHeartbeatAck(d); }},
      {"agent:reset:gateway", [](Agent& a, const std::string&) { a.handleResetGateway(); }},
      {"agent:printer:forget", [](Agent& a, const std::string& d) { a.runForgetPrinter(d); }},
      {"agent:tunnel:request",
       [](Agent& a, const std::string& d) {
         if (a.tunnel_) a.tunnel_->Submit(d);
       }},
      // A task, so that the reader goes on answering pings meanwhile.
      {"agent:catalog:refresh", [](Agent& a, const std::string&) { a.startCatalogRefresh("server notice"); }},
      {"agent:collect:trigger",
       [](Agent& a, const std::string&) {
         a.lastServerActivityMono_.store(a.monoNanos());
         a.tasks_.Go(a.serverRounds_, [&a] { a.runCollect(); });
       }},
  };
  auto it = table.find(event);
  if (it == table.end()) {
    logger_.Printf("unhandled event from server: {}", event);
    return;
  }
  it->second(*this, data);
}

void Agent::handleScanTrigger(const std::string& raw) {
  // A payload that does not decode still asks for a scan that collects.
  bool collectAfter = true;
  if (auto j = decodeObject(raw, "scanTrigger")) {
    bool v = true;
    if (!base::JSONFields(*j, "scanTrigger").Bool("collectAfter", v).Err()) collectAfter = v;
  }
  if (collectAfter) lastServerActivityMono_.store(monoNanos());
  tasks_.Go(serverScans_, [this, collectAfter] { runScanFrom("server", collectAfter); });
}

void Agent::handleHeartbeatAck(const std::string& raw) {
  bool stale = false;
  bool collector = true;  // absent or null: this PC reads the network
  std::string fleetVersion;
  auto j = decodeObject(raw, "heartbeatAck");
  base::Error err = j ? base::JSONFields(*j, "heartbeatAck")
                            .Bool("catalogStale", stale)
                            .Bool("collector", collector)
                            .Text("fleetVersion", fleetVersion)
                            .Err()
                      : j.error();
  if (err) {
    logger_.Printf("malformed agent:heartbeat:ack payload: {}", err);
    return;
  }
  lastHeartbeatAckUnix_.store(now().UnixNano());
  if (stale) startCatalogRefresh("heartbeat says stale");
  applyCollectorRole(collector);
  if (!fleetVersion.empty() && fleet_ && fleet_->Version() != fleetVersion) {
    startFleetRefresh("heartbeat");
  }
}

void Agent::applyCollectorRole(bool collector) {
  if (isCollector_.exchange(collector) == collector) return;
  if (collector) {
    standbySkipLogged_.store(false);
    logger_.Print("papel na sub-rede: este PC passou a leitor da rede");
  } else {
    logger_.Print("papel na sub-rede: este PC ficou em espera (outro agente lê esta rede)");
  }
}

void Agent::handleResetGateway() {
  if (auto err = updateConfig([](config::Config& c) { c.ResetGateway(); })) {
    logger_.Printf("reset-gateway: failed to save config: {}", err);
  }
  printerStore_->Reset();
  if (auto err = printerStore_->Save()) logger_.Printf("reset-gateway: failed to save printerstore: {}", err);
  logger_.Print("reset-gateway: trusted gateways and printer identities cleared — re-learning on next cycle");
}

void Agent::runForgetPrinter(const std::string& raw) {
  std::string ip;
  auto j = decodeObject(raw, "forgetPrinter");
  base::Error err = j ? base::JSONFields(*j, "forgetPrinter").Text("ip", ip).Err() : j.error();
  if (err || ip.empty()) {
    logger_.Printf("forget-printer: invalid payload: {}", err ? err.Message() : std::string("<nil>"));
    return;
  }
  auto identity = printerStore_->GetIdentity(ip);
  ForgetPrinterLocal(ip);
  if (identity) {
    logger_.Printf("forget-printer: ip={} esquecido (serial={} macs={}) — relendo em modo aprendizagem", ip,
                   base::Quote(identity->SerialNumber), base::FormatList(identity->MACAddresses));
  } else {
    logger_.Printf("forget-printer: ip={} não tinha identidade guardada — relendo", ip);
  }
  tasks_.Go(singleReads_, [this, raw] { runCollectIP(raw); });
}

// ---- catalog -----------------------------------------------------------------------

void Agent::refreshCatalog(const std::string& reason) {
  if (!catalog_) return;
  const config::Config cfg = configCopy();
  catalog_->SetCredentials(cfg.ServerURL, cfg.AgentToken);
  if (fleet_) fleet_->SetCredentials(cfg.ServerURL, cfg.AgentToken);
  auto ctx = base::Context::WithTimeout(workCtx_, kCatalogDeadline);
  if (auto err = catalog_->Refresh(ctx)) {
    logger_.Printf("catalog refresh ({}) failed: {}", reason, err);
    return;
  }
  logger_.Printf("catalog refresh ({}): version {}", reason, catalog_->Version());
}

void Agent::startCatalogRefresh(const std::string& reason) {
  catalogRefresh_.Post(tasks_, stop_.get_token(), reason, [this](std::string& r) { refreshCatalog(r); });
}

// ---- updates and restarts ------------------------------------------------------------

void Agent::handleUpdate(const std::string& raw) {
  auto p = updater::DecodePayload(raw);
  if (!p) {
    logger_.Printf("agent:update: malformed payload: {}", p.error());
    return;
  }
  if (p->version == version_) {
    logger_.Printf("agent:update: already on v{} — ignoring", p->version);
    return;
  }
  if (p->url.starts_with("/")) p->url = onServer(configCopy().ServerURL, p->url);
  if (apiProvider_) apiProvider_->SetUpdateInfo(p->version, p->url, p->sha256);
  logger_.Printf("agent:update: v{} disponível — o serviço vai aplicar", p->version);
  // One announcement waits at a time; a later one replaces it, so a flood
  // of them makes one task and one apply.
  updateAnnouncement_.Post(
      tasks_, stop_.get_token(), std::move(*p),
      [this](updater::Payload& payload) {
        auto err = ApplyPublishedUpdate("agent:update");
        if (!err) return;
        logger_.Printf("agent:update: o serviço não conseguiu lançar o atualizador: {}", err);
        if (base::Is(err, ErrUpdaterMissing)) applyUpdateV1(payload);
      },
      [this] { return sleepFor(kUpdateDelay); });
}

void Agent::applyUpdateV1(const updater::Payload& p) {
  logger_.Printf("agent:update: v1 a aplicar v{} → v{}", version_, p.version);
  if (auto err = updater::Apply(p.version, p.url, p.sha256, logger_)) {
    logger_.Printf("agent:update: FALHOU: {}", err);
    if (apiProvider_) apiProvider_->SetUpdateState("failed", err.Message());
    return;
  }
  logger_.Print("agent:update: swap agendado — a encerrar para hot-swap");
  if (client_) client_->Stop();
  exitProcess(0);
}

void Agent::restartProcess() {
  if (auto err = restartSelf(logger_, cfgPath_)) {
    logger_.Printf("restart: cancelado ({})", err);
    restarting_.store(false);
    return;
  }
  if (client_) client_->Stop();
  closeStopCh();
  // The work stop is raised already: this wait must not end on it.
  clock_->SleepUntil(std::stop_token(), monotonic() + kRestartGrace);
  logger_.Print("restart: a encerrar — o relançamento já está agendado");
  exitProcess(0);
}

void Agent::exitProcess(int code) {
  // Log lines are written through at once; only stdio may hold a rest.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace corvane::svc

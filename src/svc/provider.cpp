// The local API's view of the agent: each DataProvider operation answered
// from the agent's state, and the update information the tray follows.

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/ipv4.h"
#include "base/sort.h"
#include "base/text.h"
#include "logbuf/logbuf.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kSupportLimit = 25s;

// "HHMMSS.mmm" of the local time.
std::string localClockText(base::Time t) {
  const int64_t ns = t.UnixNano();
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm cal {};
  localtime_r(&secs, &cal);
  const int64_t millis = ((ns % 1000000000LL) + 1000000000LL) % 1000000000LL / 1000000LL;
  char out[16];
  std::snprintf(out, sizeof out, "%02d%02d%02d.%03" PRId64, cal.tm_hour, cal.tm_min, cal.tm_sec, millis);
  return out;
}

// compareHostIPs with the addresses already parsed.
int compareParsed(std::optional<uint32_t> x, std::optional<uint32_t> y, std::string_view a, std::string_view b) {
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string formatDuration(base::Duration d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(secs / 3600) + "h " + std::to_string(secs / 60 % 60) + "m " + std::to_string(secs % 60) + "s";
}

int compareHostIPs(std::string_view a, std::string_view b) {
  return compareParsed(base::ParseIPv4OrMapped(a), base::ParseIPv4OrMapped(b), a, b);
}

std::string mapCollectStatusToAPI(std::string_view status) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(status));
  if (s.empty() || s == "unknown") return "unknown";
  if (s == "error" || s == "offline") return "offline";
  return "online";
}

// ---- pass-throughs -------------------------------------------------------------

base::Result<api::AddPrinterResult> APIProvider::AddPrinter(const base::Context& ctx, const std::string& ip) {
  return agent_->AddPrinterByIP(ctx, ip);
}

base::Error APIProvider::ApplyUpdate() { return agent_->ApplyPublishedUpdate("tray"); }

bool APIProvider::ForgetPrinter(const std::string& ip) { return agent_->ForgetPrinterLocal(ip); }

api::MachineInfo APIProvider::GetMachineInfo() { return agent_->GetMachineInfo(); }

api::ScanStatus APIProvider::GetScanStatus() { return agent_->ScanStatus(); }

// No route asks; the role flag is the natural answer.
bool APIProvider::IsCollector() { return agent_->isCollector_.load(); }

base::Error APIProvider::IgnoreDevice(const std::string& deviceId) {
  return agent_->sendDeviceIgnore(*agent_->linkWire(), deviceId);
}

base::Error APIProvider::SetDeviceNickname(const std::string& deviceId, const std::string& nickname) {
  return agent_->sendDeviceNickname(agent_->linkWire(), deviceId, nickname);
}

void APIProvider::Shutdown() {
  agent_->logger_.Print("API: shutdown requested");
  agent_->closeStopCh();
  if (agent_->client_) agent_->client_->Stop();
}

base::Error APIProvider::TriggerScan() {
  if (agent_->tryStartScan("tray", agent_->now())) return api::ErrScanRunning;
  Agent* a = agent_;
  a->tasks_.Go([a] { a->runScanWith(true); });
  return {};
}

// ---- records -------------------------------------------------------------------

api::Status APIProvider::GetStatus() {
  api::Status s;
  s.Version = agent_->version_;
  s.Connected = agent_->linkConnected();
  {
    std::shared_lock lk(agent_->cfgMu_);
    s.AgentID = agent_->cfg_.InstanceID;
    s.DisplayName = agent_->cfg_.DisplayName;
    s.CustomerName = agent_->cfg_.CustomerName;
    s.CompanyName = agent_->cfg_.CompanyName;
  }
  s.Uptime = formatDuration(Sub(agent_->now(), startTime_));
  if (const int64_t beat = agent_->lastHeartbeatAckUnix_.load(); beat != 0) {
    s.LastHeartbeat = base::Time::FromUnixNano(beat);
  }
  s.Collector = agent_->isCollector_.load();
  return s;
}

std::vector<api::Printer> APIProvider::GetPrinters() {
  // The roster with its health, then the readings: each under its own lock,
  // one after the other, into flat copies (this list is polled often, and
  // sorted maps of every part cost more than the rest of the answer).
  struct Entry {
    api::Printer p;
    std::optional<uint32_t> addr;  // parsed once, not at every comparison
  };
  std::vector<Entry> order;
  {
    std::lock_guard lk(agent_->printersMu_);
    order.reserve(agent_->knownPrinters_.size());
    for (const auto& [ip, model] : agent_->knownPrinters_) {
      Entry e;
      e.p.IP = ip;
      e.p.Model = model;
      e.p.Status = "unknown";
      e.addr = base::ParseIPv4OrMapped(ip);
      if (auto it = agent_->printerHealth_.find(ip); it != agent_->printerHealth_.end() && it->second) {
        e.p.ConsecutiveFailures = it->second->consecutiveFailures;
        e.p.LastSuccessAt = it->second->lastSuccessAt;
        e.p.KnownSince = it->second->knownSince;
      }
      order.push_back(std::move(e));
    }
  }
  // Positions are sorted, so that each record moves only once, into the answer.
  std::vector<size_t> pos(order.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  base::StableSortAnyOrder(pos, [&](size_t x, size_t y) {
    return compareParsed(order[x].addr, order[y].addr, order[x].p.IP, order[y].p.IP) < 0;
  });

  std::vector<HeldReading> readings(order.size());
  {
    std::shared_lock lk(agent_->readingsMu_);
    for (size_t i = 0; i < order.size(); ++i) {
      if (auto it = agent_->lastPrinterReadings_.find(order[i].p.IP); it != agent_->lastPrinterReadings_.end()) {
        readings[i] = it->second;
      }
    }
  }

  std::vector<api::Printer> out;
  out.reserve(order.size());
  for (size_t i : pos) {
    api::Printer& p = order[i].p;
    if (const HeldReading& r = readings[i]) {
      p.Serial = r->SerialNumber;
      if (r->TotalPages >= 0) p.TotalPages = r->TotalPages;
      p.ColorPages = r->ColorPages;
      p.MonoPages = r->MonoPages;
      p.Status = mapCollectStatusToAPI(r->PrinterStatus);
      p.LastCollect = r->CollectedAt;
    }
    out.push_back(std::move(p));
  }
  return out;
}

api::FleetInfo APIProvider::GetFleet() {
  api::FleetInfo f;
  f.Collector = agent_->isCollector_.load();
  if (agent_->fleet_) {
    f.Version = agent_->fleet_->Version();
    f.Devices = agent_->fleet_->Devices();
  }
  return f;
}

std::vector<api::LogEntry> APIProvider::GetLogs(int64_t lines, const std::string& level) {
  // A negative count, which only a hand-made query sends, gives nothing.
  if (lines <= 0) return {};
  const std::string wanted = base::ToUpperASCII(base::TrimSpace(level));
  std::vector<api::LogEntry> out;
  const base::Time at = agent_->now();
  for (auto& line : agent_->logBuf_->AllLines()) {
    std::string inferred = logbuf::classifyLogLevel(line);
    if (!wanted.empty() && inferred != wanted) continue;
    out.push_back(api::LogEntry{at, std::move(inferred), std::move(line)});
  }
  if (static_cast<uint64_t>(lines) < out.size()) out.erase(out.begin(), out.end() - lines);
  return out;
}

// ---- support -------------------------------------------------------------------

api::SupportOutcome APIProvider::RequestSupport(const api::SupportRequestBody& body) {
  const std::string deviceID(base::TrimSpace(body.DeviceID));
  const std::string queueError(base::TrimSpace(body.QueueError));
  std::optional<std::string> device;
  if (!deviceID.empty()) device = deviceID;
  std::optional<fleet::SupportMachine> machine;
  if (!queueError.empty()) machine = fleet::SupportMachine{.QueueError = queueError};

  auto session =
      agent_->RequestSupport(base::Context::WithTimeout(agent_->workCtx_, kSupportLimit), device, body.UserName,
                             body.UserIdentifier, body.Category, body.Description, std::move(machine));
  if (session) {
    agent_->logger_.Printf("support ticket aberto: {} (protocolo {})", session->TicketID, session->Protocol);
    return {api::SupportResult{
                .OK = true, .URL = session->URL, .TicketID = session->TicketID, .Protocol = session->Protocol},
            {}};
  }
  const base::Error err = session.error();
  agent_->logger_.Printf("support request failed: {}", err);
  api::SupportResult r;
  if (base::Is(err, fleet::ErrSupportNotConfigured))
    r.Code = api::kCodeNotConfigured;
  else if (base::Is(err, fleet::ErrSupportRateLimit))
    r.Code = api::kCodeRateLimit;
  else
    r.Message = err.Message();
  return {std::move(r), err};
}

// ---- local actions -----------------------------------------------------------------

base::Result<nlohmann::ordered_json> APIProvider::RunLocalAction(const base::Context& ctx,
                                                                 const api::LocalActionRequest& req) {
  bool enabled = false;
  {
    std::shared_lock lk(agent_->cfgMu_);
    enabled = agent_->cfg_.LocalActions;
  }
  if (!enabled) return api::ErrLocalActionsDisabled;
  if (req.IP.empty() || req.Action.is_null()) return base::New("ip and action are required");
  // The requested action is decoded as a command's "action" member, with its decoder.
  auto decoded = action::CommandFromJSON(nlohmann::json{{"action", req.Action}});
  if (!decoded) return base::Wrapf(decoded.error(), "action: {}", decoded.error());

  action::Command cmd;
  cmd.ActionID = "local-" + localClockText(agent_->now());
  cmd.IP = req.IP;
  cmd.TimeoutMs = req.TimeoutMs;
  cmd.Action = std::move(decoded->Action);
  agent_->logger_.Printf("local action {} on {} via {} (POST /action)", cmd.Action.Key, cmd.IP, cmd.Action.Transport);
  return agent_->actions_->Run(ctx, cmd).ToJSON();
}

// ---- update information ------------------------------------------------------------

api::UpdateInfo APIProvider::GetUpdateInfo() {
  std::shared_lock lk(mu_);
  api::UpdateInfo u = updateInfo_.value_or(api::UpdateInfo{});
  u.ManagedByService = true;
  return u;
}

void APIProvider::SetUpdateInfo(const std::string& version, const std::string& url, const std::string& sha256) {
  std::unique_lock lk(mu_);
  updateInfo_ = api::UpdateInfo{.Available = true,
                                .Version = version,
                                .URL = url,
                                .SHA256 = sha256,
                                .State = "available",
                                .ManagedByService = true,
                                .Error = ""};
}

void APIProvider::SetUpdateState(const std::string& state, const std::string& errText) {
  std::unique_lock lk(mu_);
  if (!updateInfo_) updateInfo_ = api::UpdateInfo{};
  updateInfo_->State = state;
  updateInfo_->ManagedByService = true;
  updateInfo_->Error = state == "failed" ? errText : std::string();
}

void APIProvider::ClearUpdateInfo() {
  std::unique_lock lk(mu_);
  updateInfo_.reset();
}

}  // namespace corvane::svc

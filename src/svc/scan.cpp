// Network scans and the server's commands.

#include <fmt/format.h>

#include <list>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kScanProbeTimeout = 800ms;
constexpr base::Duration kActionResultDeadline = 30s;
// Device actions that run at once; the others wait in line, bounded by
// Options::actionLine. One that finds the line full is refused with a result.
constexpr size_t kActionWorkers = 8;
// Refused results waiting for their sender, a few hundred bytes each unless
// the server sends long ids; one beyond this is only logged.
constexpr size_t kRefusalBytes = size_t{4} << 20;

size_t refusalBytes(const action::Result& r) { return r.ActionID.size() + r.DeviceID.size() + r.Error.size() + 256; }
}  // namespace

void Agent::runScanFrom(const std::string& source, bool collectAfter) {
  if (auto err = tryStartScan(source, now())) {
    logger_.Printf("scan ({}) ignorado: {}", source, err);
    return;
  }
  runScanWith(collectAfter);
}

void Agent::runScanWith(bool collectAfter) {
  const std::vector<std::string> subnets = localSubnets();
  if (subnets.empty()) {
    logger_.Print("no suitable subnets found for scanning");
    finishScan(now(), "nenhuma sub-rede local adequada para varrer");
    return;
  }
  setScanSubnets(subnets);
  logger_.Printf("starting network scan on {}", base::FormatList(subnets));
  const size_t before = snapshotKnownPrinters().size();

  size_t total = 0;
  for (const auto& cidr : subnets) {
    auto hosts = scanner_->Scan(workCtx_, cidr, kScanProbeTimeout);
    if (!hosts || hosts->empty()) {
      noteScanSubnetDone(0, 0, 0);
      continue;
    }
    std::map<std::string, std::string> printers;
    for (const auto& h : *hosts) {
      if (h.IsPrinter) printers[h.IP] = h.SnmpModelDescr.empty() ? h.SnmpSysDescr : h.SnmpModelDescr;
    }
    const bool collected = collectAfter && !printers.empty();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& h : *hosts) list.push_back(h);
    if (client_) {
      client_->Send(
          "agent:scan:result",
          nlohmann::ordered_json{
              {"instanceId", instanceID()}, {"ipRange", cidr}, {"hosts", std::move(list)}, {"collected", collected}});
    }
    logger_.Printf("scan result sent: subnet={} hosts={} collected={}", cidr, hosts->size(), collected);
    const int fresh = mergeScanResults(printers, now());
    noteScanSubnetDone(static_cast<int64_t>(hosts->size()), static_cast<int64_t>(printers.size()), fresh);
    total += printers.size();
  }
  logger_.Printf("scan complete: {} printer(s) discovered, {} known ({} before)", total, snapshotKnownPrinters().size(),
                 before);
  finishScan(now(), "");
  if (total > 0 && collectAfter) tasks_.Go([this] { runCollect(); });
}

void Agent::handleCommand(const std::string& raw) {
  std::string action;
  nlohmann::json data;
  base::Error err;
  if (auto j = base::ParseJSON(raw); !j) {
    err = j.error();
  } else if (!j->is_null() && !j->is_object()) {
    err = base::New(fmt::format("json: cannot unmarshal {} into a command", base::JSONTypeName(*j)));
  } else if (j->is_object()) {
    base::JSONFields f(*j, "command");
    f.Text("action", action).Raw("data", data);
    err = f.Err();
  }
  if (err) {
    logger_.Printf("malformed command: {}", err);
    return;
  }
  logger_.Printf("received command: {}", action);
  if (action == "scan_now") {
    tasks_.Go(serverScans_, [this] { runScanFrom("server", true); });
  } else if (action == "collect_now") {
    tasks_.Go(serverRounds_, [this] { runCollect(); });
  } else if (action == "device_action") {
    queueDeviceAction(data);
  } else {
    logger_.Printf("unknown command {} — ignored", base::Quote(action));
  }
}

void Agent::queueDeviceAction(const nlohmann::json& data) {
  std::string raw = base::DumpJSON(data);
  bool taken = false, startWorker = false;
  uint64_t refusedBefore = 0, refusedNow = 0;
  size_t waiting = 0;
  {
    std::lock_guard lk(actionsMu_);
    waiting = actionsWaiting_.size();
    const ActionLine& line = opts_.actionLine;
    if (waiting < line.commands && actionsWaitingBytes_ + raw.size() <= line.bytes) {
      actionsWaitingBytes_ += raw.size();
      actionsWaiting_.push_back(std::move(raw));
      taken = true;
      refusedBefore = std::exchange(refusedInARow_, 0);
      if (actionWorkers_ < kActionWorkers) {
        ++actionWorkers_;
        startWorker = true;
      }
    } else {
      refusedNow = ++refusedInARow_;
    }
  }
  if (!taken) {
    if (refusedNow == 1) logger_.Printf("device_action: {} waiting — refused", waiting);
    refuseDeviceAction(data, fmt::format("agent busy: {} device actions already waiting", waiting));
    return;
  }
  if (refusedBefore > 0) logger_.Printf("device_action: {} refused while the line was full", refusedBefore);
  if (!startWorker || tasks_.Go([this] { runDeviceActions(); })) return;
  // No worker could start: when none runs, nothing would take the line.
  std::list<std::string> stranded;
  {
    std::lock_guard lk(actionsMu_);
    if (--actionWorkers_ == 0) {
      stranded.swap(actionsWaiting_);
      actionsWaitingBytes_ = 0;
    }
  }
  for (const auto& r : stranded) {
    refuseDeviceAction(base::ParseJSON(r).value_or(nullptr), "agent busy: the device action could not be started");
  }
}

void Agent::runDeviceActions() {
  for (;;) {
    std::string raw;
    {
      std::lock_guard lk(actionsMu_);
      if (actionsWaiting_.empty()) {
        --actionWorkers_;
        return;
      }
      raw = std::move(actionsWaiting_.front());
      actionsWaiting_.pop_front();
      actionsWaitingBytes_ -= raw.size();
    }
    runDeviceAction(raw);
  }
}

void Agent::runDeviceAction(const std::string& raw) {
  // The runner bounds the action by the command's own time limit.
  sendActionResult(actions_->Handle(workCtx_, raw));
}

void Agent::refuseDeviceAction(const nlohmann::json& data, const std::string& why) {
  action::Result res;
  res.Status = "FAILED";
  res.Error = why;
  if (data.is_object()) {
    if (auto it = data.find("actionId"); it != data.end() && it->is_string()) res.ActionID = it->get<std::string>();
    if (auto it = data.find("deviceId"); it != data.end() && it->is_string()) res.DeviceID = it->get<std::string>();
  }
  const std::string id(base::CutUTF8(res.ActionID, 64));
  bool kept = false, startSender = false;
  {
    std::lock_guard lk(actionsMu_);
    if (refusalsBytes_ + refusalBytes(res) <= kRefusalBytes) {
      refusalsBytes_ += refusalBytes(res);
      refusals_.push_back(std::move(res));
      kept = true;
      startSender = !std::exchange(refusalSender_, true);
    }
  }
  if (!kept) {
    logger_.Printf("device_action {}: refused, result not sent ({})", base::Quote(id), why);
    return;
  }
  if (!startSender || tasks_.Go([this] { sendRefusals(); })) return;
  size_t lost = 0;
  {
    std::lock_guard lk(actionsMu_);
    lost = refusals_.size();
    refusals_.clear();
    refusalsBytes_ = 0;
    refusalSender_ = false;
  }
  logger_.Printf("device_action: {} refusal(s) not sent", lost);
}

void Agent::sendRefusals() {
  for (;;) {
    action::Result res;
    {
      std::lock_guard lk(actionsMu_);
      if (refusals_.empty()) {
        refusalSender_ = false;
        return;
      }
      res = std::move(refusals_.front());
      refusals_.pop_front();
      refusalsBytes_ -= refusalBytes(res);
    }
    sendActionResult(std::move(res));
  }
}

void Agent::sendActionResult(action::Result res) {
  if (!res.Output.is_object()) res.Output = nlohmann::json::object();
  res.Output["instanceId"] = instanceID();
  const nlohmann::ordered_json payload = res.ToJSON();
  if (!client_) return;
  const base::Error err =
      client_->SendCtx(base::Context::WithTimeout(workCtx_, kActionResultDeadline), "agent:action:result", payload);
  if (!err) return;
  logger_.Printf("device_action {}: result not sent ({}) — retrying fire-and-forget", res.ActionID, err);
  client_->Send("agent:action:result", payload);
}

}  // namespace corvane::svc

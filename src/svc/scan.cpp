// Network scans and the server's commands.

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kScanProbeTimeout = 800ms;
constexpr base::Duration kActionResultDeadline = 30s;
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
    tasks_.Go(deviceActions_, [this, data = std::move(data)] { runDeviceAction(data); });
  } else {
    logger_.Printf("unknown command {} — ignored", base::Quote(action));
  }
}

void Agent::runDeviceAction(const nlohmann::json& data) {
  // The runner bounds the action by the command's own time limit.
  action::Result res = actions_->Handle(workCtx_, base::DumpJSON(data));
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

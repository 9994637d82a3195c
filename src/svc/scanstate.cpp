// Scan state, walked marks, adding a printer by address and forgetting one
// on this machine.

#include "base/text.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kAddProbeTimeout = 1500ms;
constexpr size_t kDescribeMax = 80;
}  // namespace

// ---- scan state ------------------------------------------------------------------

base::Error Agent::tryStartScan(const std::string& source, base::Time t) {
  std::lock_guard lk(scanMu_);
  if (scan_.running) return api::ErrScanRunning;
  scan_ = ScanState{};
  scan_.running = true;
  scan_.startedAt = t;
  scan_.source = source;
  return {};
}

void Agent::setScanSubnets(const std::vector<std::string>& subnets) {
  std::lock_guard lk(scanMu_);
  scan_.subnets = subnets;
}

void Agent::noteScanSubnetDone(int64_t hosts, int64_t printers, int64_t newPrinters) {
  std::lock_guard lk(scanMu_);
  ++scan_.subnetsDone;
  scan_.hosts += hosts;
  scan_.printers += printers;
  scan_.newPrinters += newPrinters;
}

void Agent::finishScan(base::Time t, const std::string& err) {
  std::lock_guard lk(scanMu_);
  scan_.running = false;
  scan_.finishedAt = t;
  scan_.lastError = err;
}

api::ScanStatus Agent::ScanStatus() const {
  std::lock_guard lk(scanMu_);
  api::ScanStatus s;
  s.Running = scan_.running;
  s.StartedAt = scan_.startedAt;
  s.FinishedAt = scan_.finishedAt;
  s.Subnets = scan_.subnets;
  s.SubnetsDone = scan_.subnetsDone;
  s.Hosts = scan_.hosts;
  s.Printers = scan_.printers;
  s.NewPrinters = scan_.newPrinters;
  s.Error = scan_.lastError;
  s.Source = scan_.source;
  return s;
}

// ---- walked marks ------------------------------------------------------------------

bool Agent::wasWalked(const std::string& ip) const {
  std::lock_guard lk(walkedMu_);
  return walkedIPs_.count(ip) > 0;
}

void Agent::markWalked(const std::string& ip) {
  std::lock_guard lk(walkedMu_);
  walkedIPs_.insert(ip);
}

void Agent::unmarkWalked(const std::string& ip) {
  std::lock_guard lk(walkedMu_);
  walkedIPs_.erase(ip);
}

// ---- adding and forgetting ------------------------------------------------------------

std::string describeHost(const scanner::DiscoveredHost* host) {
  if (host == nullptr) return "";
  if (!host->SnmpSysDescr.empty()) {
    const std::string& d = host->SnmpSysDescr;
    if (d.size() <= kDescribeMax) return " (" + d + ")";
    return " (" + std::string(base::CutUTF8(d, kDescribeMax)) + "…)";
  }
  if (!host->OpenPorts.empty()) return " (só portas TCP abertas, sem SNMP)";
  return "";
}

base::Result<api::AddPrinterResult> Agent::AddPrinterByIP(const base::Context& ctx, const std::string& ip) {
  if (!scanner_) return base::New("scanner indisponível");
  if (auto err = ctx.Err()) return err;
  // The probe and the read run as a task of the agent, so that the request
  // thread is free the moment the agent stops (the local API's stop waits
  // for its requests); the task ends with its own time-outs.
  struct Job {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<api::AddPrinterResult> res;  // guarded by mu
  };
  auto j = std::make_shared<Job>();
  tasks_.Go([this, j, ctx, ip] {
    auto res = addPrinter(ctx, ip);
    std::lock_guard lk(j->mu);
    j->res = std::move(res);
    j->cv.notify_all();
  });
  std::unique_lock lk(j->mu);
  j->cv.wait(lk, stop_.get_token(), [&] { return j->res.has_value(); });
  // Stopping also cuts the probe short, and on a busy machine that task may
  // hand in its "interrupted" result before this thread wakes to the stop:
  // the request was cancelled either way.
  if (!j->res || (stop_.stop_requested() && !j->res->OK)) return base::ErrCanceled;
  return std::move(*j->res);
}

api::AddPrinterResult Agent::addPrinter(const base::Context& ctx, const std::string& ip) {
  api::AddPrinterResult res;
  res.IP = ip;
  logger_.Printf("add-printer: sondando {} (pedido local)", ip);
  // The read ends with the caller's context or with the agent's work.
  const base::Context readCtx = base::Context::WithCancel(ctx);
  const uint64_t unhook = workCtx_.OnDone([readCtx] { readCtx.Cancel(); });
  struct Unhooker {
    const base::Context& work;
    uint64_t id;
    ~Unhooker() { work.Unregister(id); }
  } unhookOnReturn{workCtx_, unhook};
  auto host = scanner_->ProbeHost(readCtx, ip, kAddProbeTimeout);
  if (!host && readCtx.Done()) {
    res.Message = host.error().Message();
    logger_.Printf("add-printer: {} interrompido ({})", ip, res.Message);
    return res;
  }
  if (!host) {
    res.Message = "Nada respondeu em " + ip +
                  ": portas 9100/515/631/80/443 fechadas e sem resposta SNMP (community public). Confirme o IP e "
                  "se a impressora está ligada.";
    logger_.Printf("add-printer: {} sem resposta", ip);
    return res;
  }
  res.OK = true;
  res.IsPrinter = host->IsPrinter;
  res.Manufacturer = host->Manufacturer;
  res.Model = host->Model.empty() ? host->SnmpModelDescr : host->Model;
  res.Serial = host->SerialNumber;
  res.Hostname = host->Hostname;
  if (!host->IsPrinter) {
    res.Message = "O endereço responde, mas não parece ser uma impressora" + describeHost(&*host);
    logger_.Printf("add-printer: {} responde mas não é impressora ({})", ip, host->SnmpSysDescr);
    return res;
  }

  const std::string desc = host->SnmpModelDescr.empty() ? host->SnmpSysDescr : host->SnmpModelDescr;
  const bool fresh = addKnownPrinterReporting(ip, desc, now()).second;
  res.Added = true;
  if (fresh)
    logger_.Printf("add-printer: {} adicionada à coleta local ({})", ip, desc);
  else
    logger_.Printf("add-printer: {} já estava na coleta local; relendo", ip);

  if (ctx.Done()) {
    res.Message = "Adicionada; leitura adiada para o próximo ciclo";
    return res;
  }
  auto reading = collectIP(readCtx, ip, desc);
  if (!reading) {
    res.Message = "Adicionada à lista; a leitura SNMP não respondeu agora, o serviço volta a tentar no próximo ciclo";
    return res;
  }
  res.Collected = true;
  if (!reading->SerialNumber.empty()) res.Serial = reading->SerialNumber;
  if (reading->TotalPages >= 0) res.TotalPages = reading->TotalPages;
  if (auto id = printerStore_ ? printerStore_->GetIdentity(ip) : std::nullopt) res.MACs = id->MACAddresses;
  res.Message = "Impressora adicionada e lida";
  return res;
}

bool Agent::ForgetPrinterLocal(const std::string& ip) {
  // First: a read under way then keeps nothing of what it learns.
  voidReads(ip);
  bool inRoster = false;
  {
    std::lock_guard lk(printersMu_);
    inRoster = knownPrinters_.erase(ip) > 0;
    printerHealth_.erase(ip);
    printersChanged();
  }
  bool inStore = false;
  if (printerStore_ && printerStore_->GetIdentity(ip)) {
    inStore = true;
    printerStore_->Delete(ip);
    if (auto err = printerStore_->Save()) logger_.Printf("forget-local: failed to save printerstore: {}", err);
  }
  unmarkWalked(ip);
  dropReading(ip);
  if (!inRoster && !inStore) return false;
  logger_.Printf("forget-local: ip={} esquecido nesta máquina (pedido local; o servidor não foi avisado)", ip);
  return true;
}

}  // namespace corvane::svc

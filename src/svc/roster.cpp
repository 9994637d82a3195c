// The known-printer roster and printer health: the printers collection
// rounds read, with a count of failed reads per address. A printer silent
// for long enough is forgotten until a scan sees it again.

#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr int kForgetFailures = 3;
constexpr base::Duration kForgetSilence = 24h;
}  // namespace

Agent::PrinterHealth& Agent::healthFor(const std::string& ip, base::Time t) {
  auto& h = printerHealth_[ip];
  if (!h) {
    h = std::make_shared<PrinterHealth>();
    h->knownSince = t;
  }
  return *h;
}

int Agent::seedKnownPrinters(base::Time t) {
  if (!printerStore_) return 0;
  std::lock_guard lk(printersMu_);
  int added = 0;
  for (const auto& id : printerStore_->Identified()) {
    if (id.IP.empty()) continue;
    auto [it, fresh] = knownPrinters_.try_emplace(id.IP, id.SysDescr);
    if (fresh)
      ++added;
    else if (!id.SysDescr.empty())
      it->second = id.SysDescr;
    auto h = std::make_shared<PrinterHealth>();
    h->consecutiveFailures = id.ConsecutiveFailures;
    h->lastSuccessAt = id.LastSuccessAt;
    h->knownSince = t;
    printerHealth_[id.IP] = std::move(h);
  }
  printersChanged();
  return added;
}

int Agent::mergeScanResults(const std::map<std::string, std::string>& found, base::Time t) {
  std::lock_guard lk(printersMu_);
  int fresh = 0;
  bool cleared = false;
  for (const auto& [ip, desc] : found) {
    auto& held = knownPrinters_[ip];
    if (!desc.empty() || held.empty()) held = desc;
    auto it = printerHealth_.find(ip);
    if (it == printerHealth_.end() || !it->second) {
      healthFor(ip, t);
      ++fresh;
      continue;
    }
    if (it->second->consecutiveFailures > 0) {
      logger_.Printf("scan: impressora {} readmitida — a varredura voltou a vê-la após {} falha(s) de coleta", ip,
                     it->second->consecutiveFailures);
      it->second->consecutiveFailures = 0;
      if (printerStore_) {
        printerStore_->ClearCollectFailures(ip);
        cleared = true;
      }
    }
  }
  printersChanged();
  if (cleared) {
    if (auto err = printerStore_->Save())
      logger_.Printf("printerstore: failed to save after scan readmission: {}", err);
  }
  return fresh;
}

std::pair<std::string, bool> Agent::addKnownPrinterReporting(const std::string& ip, const std::string& desc,
                                                             base::Time t) {
  std::lock_guard lk(printersMu_);
  auto [it, fresh] = knownPrinters_.try_emplace(ip, desc);
  if (!fresh && it->second.empty() && !desc.empty()) it->second = desc;
  healthFor(ip, t);
  printersChanged();
  return {it->second, fresh};
}

void Agent::addKnownPrinter(const std::string& ip, const std::string& desc, base::Time t) {
  std::lock_guard lk(printersMu_);
  knownPrinters_.try_emplace(ip, desc);
  healthFor(ip, t);
  printersChanged();
}

void Agent::noteCollectSuccess(const std::string& ip, base::Time t) {
  std::lock_guard lk(printersMu_);
  auto& h = healthFor(ip, t);
  h.consecutiveFailures = 0;
  h.lastSuccessAt = t;
  printersChanged();
}

bool Agent::noteCollectFailure(const std::string& ip, base::Time t) {
  std::lock_guard lk(printersMu_);
  auto& h = healthFor(ip, t);
  ++h.consecutiveFailures;
  if (printerStore_) {
    auto rec = printerStore_->RecordCollectFailure(ip);
    if (rec.found && h.lastSuccessAt.IsZero() && !rec.lastSuccess.IsZero()) h.lastSuccessAt = rec.lastSuccess;
  }
  printersChanged();
  if (h.consecutiveFailures < kForgetFailures) return false;
  if (Sub(t, h.silenceReference()) < kForgetSilence) return false;

  logger_.Printf(
      "impressora {} esquecida: {} falhas consecutivas desde {} (último sucesso) — sai da coleta local até uma "
      "varredura a ver ou o agente reiniciar",
      ip, h.consecutiveFailures, h.lastSuccessAt.IsZero() ? std::string("nunca lida") : h.lastSuccessAt.RFC3339());
  knownPrinters_.erase(ip);
  printerHealth_.erase(ip);  // h dangles from here on
  printersChanged();
  unmarkWalked(ip);
  dropReading(ip);
  return true;
}

std::map<std::string, std::string> Agent::snapshotKnownPrinters() const {
  std::lock_guard lk(printersMu_);
  return {knownPrinters_.begin(), knownPrinters_.end()};
}

std::map<std::string, KnownPrinterHealth> Agent::GetKnownPrinterHealth() const {
  std::lock_guard lk(printersMu_);
  std::map<std::string, KnownPrinterHealth> out;
  for (const auto& [ip, h] : printerHealth_) {
    if (h) out[ip] = KnownPrinterHealth{h->consecutiveFailures, h->lastSuccessAt, h->knownSince};
  }
  return out;
}

}  // namespace corvane::svc

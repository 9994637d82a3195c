// Printer identity verification: after every successful read, the serial
// number and MACs of the printer at an address are checked against what the
// identity store remembers, so that counters never go out under an address
// that now belongs to another printer. The printer's own interface table is
// walked only when nothing is stored or the cheap evidence disagrees.

#include "arp/arp.h"
#include "base/text.h"
#include "snmpifaces/snmpifaces.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kInterfaceWalkTimeout = 4s;

std::string normMAC(const std::string& mac) { return base::ToLowerASCII(base::TrimSpace(mac)); }

std::string normSerial(const std::string& serial) { return base::ToLowerUnicode(base::TrimSpace(serial)); }

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// Both serials known and different, compared as the rules say.
bool serialsDiffer(const std::string& stored, const std::string& read) {
  return !blank(stored) && !blank(read) && normSerial(stored) != normSerial(read);
}

bool anyStoredIn(const std::vector<std::string>& stored, const std::unordered_set<std::string>& set) {
  for (const auto& m : stored) {
    if (set.count(normMAC(m)) > 0) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json ToJSON(const IdentitySwap& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.previousSerial.empty()) j["previousSerial"] = s.previousSerial;
  if (!s.previousMacs.empty()) j["previousMacs"] = s.previousMacs;
  j["reason"] = s.reason;
  j["detectedAt"] = s.detectedAt.RFC3339Nano();
  return j;
}

std::unordered_set<std::string> macSet(const std::vector<std::string>& macs) {
  std::unordered_set<std::string> out;
  for (const auto& m : macs) {
    std::string n = normMAC(m);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

std::vector<std::string> dedupMACs(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& m : macs) {
    const std::string_view t = base::TrimSpace(m);
    if (t.empty()) continue;
    if (seen.insert(base::ToLowerASCII(t)).second) out.emplace_back(t);
  }
  return out;
}

bool containsMAC(const std::vector<std::string>& list, const std::string& mac) {
  const std::string want = normMAC(mac);
  for (const auto& m : list) {
    if (normMAC(m) == want) return true;
  }
  return false;
}

bool identityDiverges(const printerstore::PrinterIdentity& stored, const std::string& arpMAC,
                      const std::string& serial) {
  if (!blank(stored.SerialNumber) && !blank(serial)) return serialsDiffer(stored.SerialNumber, serial);
  if (!arpMAC.empty()) return !containsMAC(stored.MACAddresses, arpMAC);
  return false;
}

std::vector<std::string> identityEvidence(const OptIdentity& stored, const std::string& arpMAC,
                                          const std::string& serial,
                                          const std::function<std::vector<std::string>()>& readIfaces) {
  if (stored && !identityDiverges(*stored, arpMAC, serial)) return {};
  return readIfaces();
}

std::pair<IdentityDecision, std::string> decideIdentity(const OptIdentity& stored, const std::string& arpMAC,
                                                        const std::vector<std::string>& ifaceMACs,
                                                        const std::string& serial) {
  if (!stored) return {IdentityDecision::Learn, ""};
  if (!blank(stored->SerialNumber) && !blank(serial)) {
    if (serialsDiffer(stored->SerialNumber, serial)) return {IdentityDecision::Swap, "serial"};
    return {IdentityDecision::Confirmed, ""};
  }
  // Only the printer's own interface table can show a swap by MAC: an ARP
  // MAC alone may be a router's or a stale entry.
  const auto walked = macSet(ifaceMACs);
  if (!walked.empty()) {
    auto evidence = walked;
    if (std::string a = normMAC(arpMAC); !a.empty()) evidence.insert(std::move(a));
    if (anyStoredIn(stored->MACAddresses, evidence)) return {IdentityDecision::Confirmed, ""};
    return {IdentityDecision::Swap, "mac"};
  }
  return {IdentityDecision::Confirmed, ""};
}

std::vector<std::string> readingMACs(IdentityDecision d, const OptIdentity& stored, const std::string& arpMAC,
                                     const std::vector<std::string>& ifaceMACs) {
  std::vector<std::string> joined = ifaceMACs;
  joined.push_back(arpMAC);
  std::vector<std::string> seen = dedupMACs(joined);
  if (d != IdentityDecision::Confirmed) return seen;
  const std::vector<std::string> held = stored ? stored->MACAddresses : std::vector<std::string>{};
  if (seen.empty()) return held;
  std::vector<std::string> out = held;
  out.insert(out.end(), seen.begin(), seen.end());
  return dedupMACs(out);
}

Agent::readTicket::readTicket(Agent& a, const std::string& ip) : a_(a) {
  std::lock_guard lk(a_.identityMu_);
  it_ = a_.reads_.emplace(a_.reads_.end(), ip, false);
}

Agent::readTicket::~readTicket() {
  std::lock_guard lk(a_.identityMu_);
  a_.reads_.erase(it_);
}

bool Agent::keepRead(const readTicket& t, const std::function<void()>& keep) {
  std::lock_guard lk(identityMu_);
  if (t.it_->second) return false;
  keep();
  return true;
}

void Agent::voidReads(const std::string& ip) {
  std::lock_guard lk(identityMu_);
  for (auto& [readIP, voided] : reads_) {
    if (readIP == ip) voided = true;
  }
}

std::pair<std::vector<std::string>, std::optional<IdentitySwap>> Agent::verifyIdentity(
    const std::string& ip, const std::string& desc, const std::string& gwMAC, const collector::PrinterReading& reading,
    const readTicket* ticket) {
  const std::string& serial = reading.SerialNumber;
  const std::string arpMAC = neighbourMACs_.Get(ip);
  auto walk = [&ip] {
    auto macs = snmpifaces::GetInterfaceMACs(ip, kInterfaceWalkTimeout);
    return macs ? *macs : std::vector<std::string>{};
  };

  // The evidence is read without a lock; the decision is taken under
  // identityMu_ on the identity stored then. When another read of the same
  // printer changed it meanwhile in a way that asks for the walk this one
  // skipped, the evidence is read once more.
  for (int attempt = 0;; ++attempt) {
    OptIdentity stored = printerStore_->GetIdentity(ip);
    const bool walked = !stored || identityDiverges(*stored, arpMAC, serial);
    std::vector<std::string> ifaces = identityEvidence(stored, arpMAC, serial, walk);

    std::unique_lock lk(identityMu_);
    if (ticket && ticket->it_->second) return {};
    OptIdentity nowStored = printerStore_->GetIdentity(ip);
    if (nowStored != stored) {
      const bool wantsWalk = !nowStored || identityDiverges(*nowStored, arpMAC, serial);
      if (wantsWalk && !walked && attempt == 0) continue;
      stored = std::move(nowStored);
    }

    const auto [decision, reason] = decideIdentity(stored, arpMAC, ifaces, serial);
    std::vector<std::string> macs = readingMACs(decision, stored, arpMAC, ifaces);
    std::optional<IdentitySwap> swapped;
    switch (decision) {
      case IdentityDecision::Learn:
        printerStore_->UpsertIdentity(ip, macs, serial, desc, gwMAC);
        logger_.Printf("identity learn: ip={} macs={} serial={} gateway={}", ip, base::FormatList(macs),
                       base::Quote(serial), gwMAC);
        break;
      case IdentityDecision::Swap: {
        auto previous = printerStore_->ReplaceIdentity(ip, macs, serial, desc, gwMAC);
        unmarkWalked(ip);
        dropReading(ip);
        IdentitySwap s;
        s.reason = reason;
        s.detectedAt = this->now().Local();
        if (previous) {
          s.previousSerial = previous->SerialNumber;
          s.previousMacs = previous->MACAddresses;
        }
        logger_.Printf(
            "identity swap: ip={} reason={} previousSerial={} currentSerial={} previousMACs={} currentMACs={}", ip,
            reason, base::Quote(s.previousSerial), base::Quote(serial), base::FormatList(s.previousMacs),
            base::FormatList(macs));
        swapped = std::move(s);
        break;
      }
      case IdentityDecision::Confirmed:
        autoTrustGateway(gwMAC, stored ? stored->LastGatewayMAC : std::string());
        printerStore_->UpsertIdentity(ip, {arpMAC}, serial, desc, gwMAC);
        break;
    }
    return {std::move(macs), std::move(swapped)};
  }
}

void Agent::autoTrustGateway(const std::string& gwMAC, const std::string& lastGatewayMAC) {
  if (gwMAC.empty() || gwMAC == lastGatewayMAC) return;
  if (configCopy().IsTrustedGateway(gwMAC)) return;
  bool appended = false;
  auto err = updateConfig([&](config::Config& c) { appended = c.AddTrustedGateway(gwMAC); });
  if (!appended) return;
  if (err)
    logger_.Printf("auto-trust gateway: failed to save config: {}", err);
  else
    logger_.Printf("auto-trust: new gateway {} trusted (printer identity confirmed)", gwMAC);
}

}  // namespace corvane::svc

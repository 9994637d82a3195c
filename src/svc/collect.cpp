// Collection rounds over the roster and single-printer reads: each read is
// checked against the printer's stored identity, held as the address's last
// reading, and sent as "agent:printer:reading" unless a round finds its
// counters, toner levels and status unchanged.

#include <fmt/format.h>

#include <tuple>

#include "base/ipv4.h"
#include "base/json.h"
#include "base/text.h"
#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRoundReadTimeout = 3s;
constexpr base::Duration kSingleReadTimeout = 5s;
constexpr base::Duration kPruneAge = 7 * 24h;
// The server takes no message above 1 MB (it ends the session instead); a
// payload above this goes without its raw SNMP values, so that its counters
// still arrive.
constexpr size_t kMaxPayloadBytes = 1000 * 1000 - 1024;

// Printer texts are not always UTF-8 (Latin-1 descriptions, binary OCTET
// STRINGs): the payload carries them with replacement characters.
std::string utf8(const std::string& s) { return base::ValidUTF8(s) ? s : base::ToValidUTF8(s); }

nlohmann::ordered_json rawObject(const collector::RawValues& raw) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Keys of the table are distinct and in order: appended rather than
  // looked up one by one (a linear search each in an ordered object). Only
  // a key that needed mending could meet another; it is looked up.
  auto& fields = o.get_ref<nlohmann::ordered_json::object_t&>();
  fields.reserve(raw.size());
  for (const auto& [oid, value] : raw) {
    if (base::ValidUTF8(oid)) {
      fields.emplace_back(oid, utf8(value));
    } else {
      o[base::ToValidUTF8(oid)] = utf8(value);
    }
  }
  return o;
}

void putText(nlohmann::ordered_json& p, const char* key, const std::string& value) {
  if (!value.empty()) p[key] = utf8(value);
}

// The consumable or counter rows of a reading, every text in them made valid.
template <typename Row>
nlohmann::ordered_json utf8Rows(const std::vector<Row>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row = r;
    for (auto& v : row) {
      if (v.is_string()) v = utf8(v.get_ref<const std::string&>());
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The eight values the change test compares.
bool sameReading(const collector::PrinterReading& a, const collector::PrinterReading& b) {
  return a.TotalPages == b.TotalPages && a.MonoPages == b.MonoPages && a.ColorPages == b.ColorPages &&
         a.TonerBlack == b.TonerBlack && a.TonerCyan == b.TonerCyan && a.TonerMagenta == b.TonerMagenta &&
         a.TonerYellow == b.TonerYellow && a.PrinterStatus == b.PrinterStatus;
}

}  // namespace

nlohmann::ordered_json buildReadingPayload(const std::string& instanceID, const collector::PrinterReading& r,
                                           const std::vector<std::string>& macs,
                                           const std::optional<IdentitySwap>& swap) {
  nlohmann::ordered_json p;
  p["instanceId"] = utf8(instanceID);
  p["ip"] = utf8(r.IP);
  p["totalPages"] = r.TotalPages;
  p["monoPages"] = r.MonoPages;
  p["colorPages"] = r.ColorPages;
  p["tonerBlack"] = r.TonerBlack;
  p["tonerCyan"] = r.TonerCyan;
  p["tonerMagenta"] = r.TonerMagenta;
  p["tonerYellow"] = r.TonerYellow;
  p["printerStatus"] = utf8(r.PrinterStatus);
  p["serialNumber"] = utf8(r.SerialNumber);
  // Present in every reading, empty for a printer that answered no SNMP.
  p["rawSnmp"] = rawObject(r.RawSnmp);
  putText(p, "manufacturer", r.Manufacturer);
  putText(p, "model", r.Model);
  putText(p, "hostname", r.Hostname);
  putText(p, "sysDescr", r.SysDescr);
  putText(p, "identitySource", r.IdentitySource);
  if (!macs.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : macs) list.push_back(utf8(m));
    p["macAddresses"] = std::move(list);
  }
  if (swap) {
    p["identityChanged"] = true;
    p["previousIdentity"] = ToJSON(*swap);
  }
  if (!r.Consumables.empty()) p["consumables"] = utf8Rows(r.Consumables);
  if (!r.Counters.empty()) p["counters"] = utf8Rows(r.Counters);
  if (!r.RawSnmpFull.empty()) {
    p["rawSnmpFull"] = rawObject(r.RawSnmpFull);
    if (r.RawSnmpFullTruncated) p["rawSnmpFullTruncated"] = true;
  }
  return p;
}

std::optional<profile::Resolved> Agent::profileFor(const std::string& ip, const std::string& sysDescr) const {
  if (!catalog_ || catalog_->Empty()) return std::nullopt;
  std::string oid, descr = sysDescr, model = sysDescr;
  if (HeldReading held = lastReadingFor(ip)) {
    if (!held->SysObjectID.empty()) oid = held->SysObjectID;
    if (!held->SysDescr.empty()) descr = held->SysDescr;
    if (!held->Model.empty()) model = held->Model;
  }
  profile::ProfileMatch m = catalog_->ResolveFor(oid, descr, model);
  if (m.Err) {
    logger_.Printf("catalog: no profile for {} ({})", ip, m.Err);
    return std::nullopt;
  }
  if (m.Model) {
    logger_.Printf("catalog: {} matched {} {} (chain {})", ip, m.Model->Manufacturer, m.Model->ModelName,
                   base::FormatList(m.Profile.Chain));
  }
  return std::move(m.Profile);
}

bool Agent::sendReading(const base::Context& ctx, const collector::PrinterReading& r,
                        const std::vector<std::string>& macs, const std::optional<IdentitySwap>& swap) {
  if (!client_) return true;
  nlohmann::ordered_json payload = buildReadingPayload(instanceID(), r, macs, swap);
  if (const size_t size = base::DumpJSON(payload).size(); size > kMaxPayloadBytes) {
    logger_.Printf("reading too large for the server ({} bytes): ip={}, sent without its raw SNMP values", size, r.IP);
    payload["rawSnmp"] = nlohmann::ordered_json::object();
    payload.erase("rawSnmpFull");
    payload.erase("rawSnmpFullTruncated");
  }
  if (base::Error err = client_->SendCtx(ctx, "agent:printer:reading", payload)) {
    logger_.Printf("reading not sent: ip={} ({}); it goes again next round", r.IP, err);
    return false;
  }
  return true;
}

bool Agent::readingUnsent(const std::string& ip) const {
  std::shared_lock lk(readingsMu_);
  return unsentReadings_.contains(ip);
}

void Agent::noteSent(const std::string& ip, bool sent) {
  std::unique_lock lk(readingsMu_);
  if (sent) {
    unsentReadings_.erase(ip);
  } else {
    unsentReadings_.insert(ip);
  }
}

void Agent::runCollect() {
  bool idle = false;
  if (!collectRunning_.compare_exchange_strong(idle, true)) {
    logger_.Print("collect: já há uma coleta em curso, pedido ignorado");
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } releaseOnReturn{collectRunning_};

  const auto roster = snapshotKnownPrinters();
  if (roster.empty()) {
    logger_.Print("collect: no known printers, skipping");
    return;
  }
  logger_.Printf("collecting data from {} printer(s)", roster.size());
  RoundCounter count;
  count.start = now();
  count.scanned = static_cast<int64_t>(roster.size());

  if (int pruned = printerStore_->PruneUnconfirmed(kPruneAge); pruned > 0) {
    logger_.Printf("printerstore: pruned {} unconfirmed entr(ies) older than 7 days", pruned);
    if (auto err = printerStore_->Save()) logger_.Printf("printerstore: failed to save after prune: {}", err);
  }
  const std::string gwMAC = gatewayMAC();

  for (const auto& [ip, desc] : roster) {
    // A stopped agent reads no further printer and counts no failure.
    if (workCtx_.Done()) break;
    const auto list = templates();
    const tmpl::Template* tpl = list ? tmpl::Match(*list, desc) : nullptr;
    const auto prof = profileFor(ip, desc);
    const bool skipWalk = wasWalked(ip);
    const readTicket ticket(*this, ip);
    auto reading =
        collector_->CollectWithProfile(workCtx_, ip, kRoundReadTimeout, prof ? &*prof : nullptr, tpl, skipWalk);
    if (!reading) {
      if (workCtx_.Done()) break;
      static_cast<void>(keepRead(ticket, [&] { static_cast<void>(noteCollectFailure(ip, now())); }));
      ++count.noResponse;
      continue;
    }
    ++count.responded;
    if (reading->RawSnmp.empty())
      ++count.noSNMP;
    else
      ++count.read;

    auto [macs, swap] = verifyIdentity(ip, desc, gwMAC, *reading, &ticket);
    bool unchanged = false;
    const bool kept = keepRead(ticket, [&] {
      noteCollectSuccess(ip, now());
      const HeldReading held = lastReadingFor(ip);
      // A full walk comes only while the address is not marked walked: it
      // is sent even when the compared values stand still (after a swap, the
      // held copy is the swap's reading), or the server would never get it.
      // A held reading that never reached the server is no reason to skip.
      unchanged = !swap && held && reading->TotalPages >= 0 && reading->RawSnmpFull.empty() &&
                  sameReading(*reading, *held) && !readingUnsent(ip);
      storeReading(*reading);
      if (!reading->RawSnmpFull.empty()) markWalked(ip);
    });
    if (!kept) {
      logger_.Printf("reading dropped: ip={} was forgotten while it was read", ip);
      continue;
    }
    if (unchanged) {
      logger_.Printf("reading skipped (no change): ip={} pages={}", ip, reading->TotalPages);
      continue;
    }
    const bool sent = sendReading(workCtx_, *reading, macs, swap);
    noteSent(ip, sent);
    if (!sent) {
      // Its walk goes again with it.
      if (!reading->RawSnmpFull.empty()) unmarkWalked(ip);
      continue;
    }
    if (tpl) {
      logger_.Printf("reading sent: ip={} pages={} tonerK={}% template={}/{} counters={}", ip, reading->TotalPages,
                     reading->TonerBlack, tpl->Manufacturer, tpl->Model, reading->Counters.size());
    } else {
      logger_.Printf("reading sent: ip={} pages={} tonerK={}% (no template)", ip, reading->TotalPages,
                     reading->TonerBlack);
    }
  }

  if (auto err = printerStore_->Save()) logger_.Printf("printerstore: failed to save: {}", err);
  releaseWalkMemory();
  const CollectionStats stats = count.finish(now());
  collectionStats_.set(stats);
  logger_.Printf("collect round: {} ip(s), {} responderam, {} sem resposta, {} sem SNMP, {} ms", count.scanned,
                 count.responded, count.noResponse, count.noSNMP, stats.DurationMs);
}

std::optional<collector::PrinterReading> Agent::collectIP(const base::Context& ctx, const std::string& ip,
                                                          const std::string& sysDescr) {
  const auto list = templates();
  const tmpl::Template* tpl = list ? tmpl::Match(*list, sysDescr) : nullptr;
  const auto prof = profileFor(ip, sysDescr);
  const readTicket ticket(*this, ip);
  auto reading = collector_->CollectWithProfile(ctx, ip, kSingleReadTimeout, prof ? &*prof : nullptr, tpl, false);
  if (!reading) {
    logger_.Printf("collect-ip: no response from {}", ip);
    return std::nullopt;
  }
  const bool added = keepRead(ticket, [&] {
    const base::Time t = now();
    addKnownPrinter(ip, sysDescr, t);
    noteCollectSuccess(ip, t);
    if (!reading->RawSnmpFull.empty()) markWalked(ip);
  });
  std::vector<std::string> macs;
  std::optional<IdentitySwap> swap;
  if (added) std::tie(macs, swap) = verifyIdentity(ip, sysDescr, gatewayMAC(), *reading, &ticket);
  if (!added || !keepRead(ticket, [&] { storeReading(*reading); })) {
    logger_.Printf("reading dropped: ip={} was forgotten while it was read", ip);
    return std::nullopt;
  }
  if (auto err = printerStore_->Save()) logger_.Printf("printerstore: failed to save after collect-ip: {}", err);
  const bool sent = sendReading(ctx, *reading, macs, swap);
  noteSent(ip, sent);
  if (!sent) {
    if (!reading->RawSnmpFull.empty()) unmarkWalked(ip);
    return std::move(*reading);
  }
  logger_.Printf("collect-ip result sent: ip={} pages={} tonerK={}%", ip, reading->TotalPages, reading->TonerBlack);
  return std::move(*reading);
}

void Agent::runCollectIP(const std::string& raw) {
  std::string ip, sysDescr;
  base::Error err;
  if (auto j = base::ParseJSON(raw); !j) {
    err = j.error();
  } else if (!j->is_null() && !j->is_object()) {
    err = base::New(fmt::format("json: cannot unmarshal {} into the collect-ip payload", base::JSONTypeName(*j)));
  } else if (j->is_object()) {
    base::JSONFields f(*j, "collectIP");
    f.Text("ip", ip).Text("sysDescr", sysDescr);
    err = f.Err();
  }
  if (err || ip.empty()) {
    logger_.Printf("runCollectIP: invalid payload: {}", err ? err.Message() : std::string("<nil>"));
    return;
  }
  // The address becomes an SNMP peer name: plain IPv4 only.
  if (!base::ParseIPv4(ip)) {
    logger_.Printf("runCollectIP: invalid payload: ip {} is not an IPv4 address", base::Quote(ip));
    return;
  }
  logger_.Printf("collect-ip: requested for {}", ip);
  static_cast<void>(collectIP(workCtx_, ip, sysDescr));
}

}  // namespace corvane::svc

// The collection driver: one printer into one reading. SNMP first, the
// printer's web pages when SNMP gives nothing, a walk of the whole MIB for
// models without a template, then the identity through SNMP texts, the
// profile and the probe chain. Nothing here fails: every step degrades to
// unknown values and the read returns none only when nothing answered.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <re2/re2.h>

#include "base/text.h"
#include "base/ipv4.h"
#include "collector/detail.h"
#include "snmpx/snmpx.h"

namespace corvane::collector {

namespace {

using namespace std::chrono_literals;

using detail::kDeviceDescr1;
using detail::kDeviceDescr2;
using detail::kEpsonModel;
using detail::kEpsonModel2;
using detail::kLifeCountColumn;
using detail::kPrinterName1;
using detail::kSerialColumn;
using detail::kSupplyLevel;
using detail::kSupplyMax;
using detail::kSysDescr;
using detail::kSysName;
using detail::kSysObjectID;

// Requested from every printer, in this order.
constexpr std::array<std::string_view, 24> kBaseOIDs = {
    kSysDescr,
    kSysObjectID,
    kSysName,
    kDeviceDescr1,
    kDeviceDescr2,
    kPrinterName1,
    kEpsonModel,
    kEpsonModel2,
    detail::kEpsonInfo,
    detail::kLifeCountTotal,
    detail::kLifeCountMono,
    detail::kLifeCountColour,
    kSupplyLevel[0],
    kSupplyMax[0],
    kSupplyLevel[1],
    kSupplyMax[1],
    kSupplyLevel[2],
    kSupplyMax[2],
    kSupplyLevel[3],
    kSupplyMax[3],
    detail::kPrinterStatus,
    detail::kGeneralSerial,
    detail::kRicohSerial,
    detail::kEpsonPageCount,
};

// Where the best SNMP model text is looked for, best first.
constexpr std::array<std::string_view, 6> kModelOIDs = {
    kDeviceDescr1, kDeviceDescr2, kPrinterName1, kEpsonModel, kEpsonModel2, kSysDescr,
};

// The web pages of the fallback, in order.
constexpr std::array<std::string_view, 3> kStatusPages = {"http://{}/", "http://{}/hp/device/info_config_status.html",
                                                          "http://{}/status.htm"};

constexpr base::Duration kHTTPTimeout = 8s;
// A status page is a few KiB; a device that streams forever must not grow
// the agent's memory.
constexpr size_t kMaxPageBytes = 4 << 20;
constexpr int kDefaultWalkCap = 3000;
// The SNMP work of one read (negotiation, requests, the table walks and the
// discovery walk) ends within this many time-outs, however slowly the
// printer answers: one printer cannot hold a round.
constexpr int kSNMPBudget = 15;

base::Duration snmpTimeLimit(base::Duration timeout) {
  return kSNMPBudget * std::min<base::Duration>(timeout, 24h);  // no overflow for absurd time-outs
}

const std::vector<std::unique_ptr<RE2>>& serialPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>;
    for (const char* p : {R"((?i)S/N[:\s]+([A-Z0-9]{4,20}))", R"((?i)Serial(?:\s*Number)?[:\s]+([A-Z0-9]{4,20}))",
                          R"((?i)\bSN[:\s]+([A-Z0-9]{4,20}))", R"((?i)\bSNO?[:\s]+([A-Z0-9]{4,20}))"}) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  return *patterns;
}

std::string rawText(const RawValues& raw, std::string_view oid) {
  auto it = raw.find(oid);
  return it == raw.end() ? std::string() : it->second;
}

// The walk handler's way of ending a walk at its cap; never reported.
const base::Error& errWalkCap() {
  static const base::Error e = base::Errorf("walk cap reached");
  return e;
}

// WalkSNMP, with every request under `bound` (ctx or a child of it): when
// bound ends first, the walk ends as after an error, keeping what it got.
base::Result<WalkResult> walkBounded(const base::Context& ctx, const base::Context& bound, const std::string& ip,
                                     const std::string& community, const std::string& root, base::Duration timeout,
                                     int cap) {
  const snmpx::Ladder ladder = community.empty() ? snmpx::DefaultLadder : snmpx::Ladder{{1, community}, {0, community}};
  auto negotiated = snmpx::Negotiate(bound, ip, ladder, timeout);
  if (base::Error err = ctx.Err()) return err;
  if (!negotiated) return WalkResult{};
  if (cap < 1) cap = kDefaultWalkCap;

  RawValues table;
  bool truncated = false;
  const std::string from = root.empty() ? "1.3.6.1" : root;
  base::Error err = snmpx::Walk(bound, *negotiated->session, from, [&](const snmpx::VarBind& vb) {
    if (table.size() >= size_t(cap)) {
      truncated = true;
      return errWalkCap();
    }
    table.insert_or_assign(std::string(detail::dropDot(vb.Name)), detail::pduValue(vb));
    return base::Error();
  });
  if (base::Error ended = ctx.Err()) return ended;
  if (err && !truncated && table.empty()) return WalkResult{};
  return WalkResult{std::move(table), truncated};
}

}  // namespace

namespace detail {

std::vector<std::string> requestOIDs(const profile::Resolved* profile, const tmpl::Template* tmpl) {
  std::vector<std::string> oids(kBaseOIDs.begin(), kBaseOIDs.end());
  if (profile != nullptr) {
    std::set<std::string, std::less<>> seen(oids.begin(), oids.end());
    for (const auto& oid : profile::QueryOIDs(*profile)) {
      std::string o(dropDot(oid));
      if (seen.insert(o).second) oids.push_back(std::move(o));
    }
  }
  if (tmpl != nullptr) {
    for (const auto& c : tmpl->Consumables) {
      oids.emplace_back(dropDot(c.OID));
      if (!c.MaxOID.empty()) oids.emplace_back(dropDot(c.MaxOID));
    }
    for (const auto& c : tmpl->Counters) oids.emplace_back(dropDot(c.OID));
  }
  return oids;
}

std::string bestSNMPModel(const RawValues& raw) {
  for (std::string_view oid : kModelOIDs) {
    auto it = raw.find(oid);
    if (it == raw.end()) continue;
    std::string text(base::TrimSpace(it->second));
    if (!text.empty() && !probe::IsModelNoise(text)) return text;
  }
  return "";
}

std::string serialFromText(std::string_view text) {
  for (const auto& re : serialPatterns()) {
    std::string group;
    if (RE2::PartialMatch(text, *re, &group)) return std::string(base::TrimSpace(group));
  }
  return "";
}

bool extractSerialFromSysDescr(const base::Logger& logger, PrinterReading& r) {
  for (std::string_view oid : {kSysDescr, kDeviceDescr1, kPrinterName1}) {
    const std::string text = rawText(r.RawSnmp, oid);
    if (text.empty()) continue;
    std::string serial = serialFromText(text);
    if (serial.empty()) continue;
    r.SerialNumber = std::move(serial);
    logger.Printf("collect: serial extracted from sysDescr: ip={} serial={}", r.IP, base::Quote(r.SerialNumber));
    return true;
  }
  return false;
}

std::string resolveFirmware(const profile::Resolved& profile, const RawValues& raw, const std::string& snmpModel,
                            const std::string& sysDescr) {
  std::string fw = profile::ResolveString(profile.Identity.Firmware, raw).Value;
  if (!fw.empty()) return fw;
  return profile::ExtractFirmware(profile.Selector, {snmpModel, sysDescr});
}

void applyResolvedIdentity(PrinterReading& r, const probe::Identity& id) {
  const std::string name = probe::DisplayName(id);
  r.Manufacturer = id.Manufacturer;
  r.Model = name;
  r.SerialNumber = id.Serial;
  r.Hostname = id.Hostname;
  r.IdentitySource = id.Source;
  if (r.PrinterStatus.empty() || r.PrinterStatus == "unknown") {
    if (!id.State.empty()) {
      r.PrinterStatus = id.State;
    } else if (!id.Source.empty() && id.Source != "snmp") {
      r.PrinterStatus = "idle";
    }
  }
  applyProbedMarkers(r, id.Markers);
  if (r.SysDescr.empty()) r.SysDescr = name;
}

std::string statusFromPage(std::string_view body) {
  const std::string text = base::ToLowerASCII(body);
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("ready") || has("idle")) return "idle";
  if (has("printing")) return "printing";
  if (has("error") || has("jam")) return "error";
  return "";
}

}  // namespace detail

Collector::Collector(std::shared_ptr<base::LogSink> writer)
    : logger_("[collector] ", writer),
      // Followed as any browser would, but only on the printer itself; a
      // printer's status page sometimes moves.
      httpClient_(httpclient::Options{.Timeout = kHTTPTimeout, .MaxRedirects = 10, .SameHostRedirects = true}),
      prober_(probe::New(base::Logger("[probe] ", writer))) {}

Collector New(std::shared_ptr<base::LogSink> writer) { return Collector(std::move(writer)); }

const base::Error ErrNoAnswer = base::New("collector: the printer did not answer");

base::Result<PrinterReading> Collector::CollectWithProfile(const base::Context& ctx, const std::string& ip,
                                                           base::Duration timeout, const profile::Resolved* profile,
                                                           const tmpl::Template* tmpl, bool skipWalk) const {
  PrinterReading r;
  r.IP = ip;
  if (profile != nullptr) {
    r.CatalogModelID = profile->ModelID;
    r.CatalogVersion = profile->CatalogVersion;
  }
  const base::Context snmpCtx = base::Context::WithTimeout(ctx, snmpTimeLimit(timeout));
  bool answered = collectSNMP(ctx, snmpCtx, r, timeout, profile, tmpl);
  if (!answered && !ctx.Done()) answered = collectHTTP(ctx, r);
  if (base::Error err = ctx.Err()) return err;

  if (!skipWalk && tmpl == nullptr && profile == nullptr && !r.RawSnmp.empty() && !snmpCtx.Done()) {
    logger_.Printf("collect: no template for {} — running full SNMP walk for OID discovery", ip);
    const int cap = WalkMaxOIDs < 1 ? kDefaultWalkCap : WalkMaxOIDs;
    base::Result<WalkResult> walked = walkBounded(ctx, snmpCtx, ip, "", "", 6 * timeout, cap);
    if (!walked) return walked.error();
    WalkResult& walk = *walked;
    if (walk.Values) {
      r.RawSnmpFull = std::move(*walk.Values);
      r.RawSnmpFullTruncated = walk.Truncated;
      logger_.Printf("collect: walk captured {} from {}",
                     DescribeWalk(r.RawSnmpFull.size(), r.RawSnmpFullTruncated, cap), ip);
      if (r.SerialNumber.empty()) {
        if (std::string s = detail::pickSerialFromRaw(r.RawSnmpFull); !s.empty()) r.SerialNumber = std::move(s);
      }
    }
  }
  if (snmpCtx.Done()) {
    logger_.Printf("collect: SNMP read of {} cut short at its time limit ({} ms)", ip,
                   std::chrono::duration_cast<std::chrono::milliseconds>(snmpTimeLimit(timeout)).count());
  }
  if (r.SerialNumber.empty()) detail::extractSerialFromSysDescr(logger_, r);

  resolveIdentity(ctx, r, timeout, profile);
  if (base::Error err = ctx.Err()) return err;

  if (answered || !r.IdentitySource.empty()) return r;
  logger_.Printf("collect: {} não respondeu (sem SNMP, sem HTTP, sem IPP/mDNS)", ip);
  return ErrNoAnswer;
}

bool Collector::collectSNMP(const base::Context& ctx, const base::Context& snmpCtx, PrinterReading& r,
                            base::Duration timeout, const profile::Resolved* profile,
                            const tmpl::Template* tmpl) const {
  const snmpx::Ladder& ladder =
      profile != nullptr ? snmpx::LadderFor(profile->Quirks.SNMPDialect) : snmpx::DefaultLadder;
  auto negotiated = snmpx::Negotiate(snmpCtx, r.IP, ladder, timeout);
  if (!negotiated) {
    if (ctx.Done()) return false;
    logger_.Printf("SNMP negotiation failed: ip={} tried={}", r.IP, snmpx::DialectNames(ladder));
    return false;
  }
  // Closed when this read ends, on every path.
  snmpx::Session& session = *negotiated->session;
  if (profile != nullptr) {
    const profile::Quirks& q = profile->Quirks;
    constexpr int64_t kIntMax = std::numeric_limits<int>::max();
    if (q.MaxOIDsPerRequest > 0) session.SetMaxOIDs(int(std::min(q.MaxOIDsPerRequest, kIntMax)));
    if (q.TimeoutMs > 0) {
      session.SetTimeout(std::chrono::milliseconds(std::min<int64_t>(q.TimeoutMs, int64_t(24) * 3600 * 1000)));
    }
    if (q.Retries > 0) session.SetRetries(int(std::min(q.Retries, kIntMax)));
  }

  auto got = snmpx::Get(snmpCtx, session, detail::requestOIDs(profile, tmpl));
  if (!got) return false;
  // Values that only look like numbers; numbers are read from a view
  // without them, the reading keeps their text.
  detail::NotNumbers junk;
  for (const auto& vb : *got) detail::storeBinding(r.RawSnmp, vb, &junk);
  const bool answered = !r.RawSnmp.empty();

  {
    const RawValues view = detail::numericView(r.RawSnmp, junk);
    detail::applyScalars(r, view);
    detail::applySerialFallbacks(r, view);
  }
  if (r.SerialNumber.empty() && answered) {
    base::Error err = detail::walkCapped(snmpCtx, session, kSerialColumn, detail::kTableWalkCap,
                                         [&](const snmpx::VarBind& vb) { detail::storeBinding(r.RawSnmp, vb, &junk); });
    if (err) {
      logger_.Printf("SNMP serial walk: ip={} err={}", r.IP, err);
    } else {
      r.SerialNumber = detail::pickSerialFromRaw(r.RawSnmp);
    }
  }
  if (!answered || ctx.Done()) return false;

  auto rows = detail::collectSupplies(snmpCtx, logger_, session, r.RawSnmp, &junk);
  if (ctx.Done()) return false;
  // The rows again, from the values that are numbers.
  const RawValues raw = detail::numericView(r.RawSnmp, junk);
  if (!junk.empty() && !rows.empty()) rows = detail::supplyRowsFromRaw(raw);
  if (rows.empty()) {
    if (profile != nullptr && profile->Quirks.SuppliesIndexUnreliable) {
      logger_.Printf("supply table empty: ip={} — positional fallback disabled by profile", r.IP);
    } else {
      logger_.Printf("supply table empty: ip={} — using fixed indices", r.IP);
    }
  }
  detail::applyRawSNMP(r, raw, profile, tmpl, rows);
  if (r.TotalPages < 0) walkPageCounters(snmpCtx, r, session);
  if (ctx.Done()) return false;

  logger_.Printf("SNMP ok: ip={} dialect={} pages={} tonerK={}% consumables={} counters={}", r.IP,
                 negotiated->dialect.String(), r.TotalPages, r.TonerBlack, r.Consumables.size(), r.Counters.size());
  return true;
}

void Collector::walkPageCounters(const base::Context& ctx, PrinterReading& r, snmpx::Session& session) const {
  int64_t pages = -1;
  base::Error err =
      detail::walkCapped(ctx, session, kLifeCountColumn, detail::kTableWalkCap, [&](const snmpx::VarBind& vb) {
        if (!snmpx::IsUsable(vb)) return;
        const std::string text = detail::pduValue(vb);
        if (!detail::joinsDigits(vb, text)) pages = std::max(pages, detail::toInt(text, -1));
      });
  if (err) pages = -1;
  if (pages >= 0) {
    r.TotalPages = pages;
    logger_.Printf("page count via walk: ip={} pages={}", r.IP, pages);
  }
}

bool Collector::collectHTTP(const base::Context& ctx, PrinterReading& r) const {
  // Like every other step, only an address: a name would send the agent's
  // requests wherever the name resolves.
  if (!base::ParseIPv4(r.IP)) return false;
  for (std::string_view page : kStatusPages) {
    const std::string url = fmt::format(fmt::runtime(page), r.IP);
    auto res = httpClient_.Get(ctx, url, {}, kMaxPageBytes);
    if (!res) continue;
    if (std::string status = detail::statusFromPage(res->Body); !status.empty()) {
      r.PrinterStatus = status;
      if (status == "idle") logger_.Printf("HTTP fallback ok: ip={} status=idle", r.IP);
    }
    return true;
  }
  return false;
}

void Collector::resolveIdentity(const base::Context& ctx, PrinterReading& r, base::Duration timeout,
                                const profile::Resolved* profile) const {
  const RawValues& raw = r.RawSnmp;
  r.SysDescr = rawText(raw, kSysDescr);
  r.SysObjectID = std::string(base::TrimSpace(rawText(raw, kSysObjectID)));

  const std::string snmpModel = detail::bestSNMPModel(raw);
  std::string model = snmpModel;
  if (profile != nullptr) {
    const std::string profileModel = profile::ResolveString(profile->Identity.Model, raw).Value;
    if (r.SerialNumber.empty()) {
      if (std::string s = profile::ResolveString(profile->Identity.Serial, raw).Value; !s.empty()) {
        r.SerialNumber = std::move(s);
      }
    }
    if (std::string m = profile::ResolveString(profile->Identity.Manufacturer, raw).Value; !m.empty()) {
      r.Manufacturer = std::move(m);
    }
    r.Firmware = detail::resolveFirmware(*profile, raw, snmpModel, r.SysDescr);
    if (!profileModel.empty()) model = profileModel;
  }

  probe::Identity seed;
  seed.Manufacturer = r.Manufacturer;
  seed.Model = model;
  seed.Serial = r.SerialNumber;
  seed.Hostname = rawText(raw, kSysName);
  if (!seed.Model.empty() || !seed.Serial.empty()) seed.Source = "snmp";
  probe::Normalize(seed);

  std::optional<probe::SkipSet> skip;
  if (profile != nullptr && (profile->Quirks.SkipIPP || profile->Quirks.SkipMDNS)) {
    skip = probe::SkipSet{{"ipp", profile->Quirks.SkipIPP}, {"mdns", profile->Quirks.SkipMDNS}};
  }
  const probe::Identity id = prober_.ResolveSkipping(ctx, r.IP, std::max<base::Duration>(timeout, 3s), skip, seed);
  detail::applyResolvedIdentity(r, id);
}

base::Result<WalkResult> WalkSNMP(const base::Context& ctx, const std::string& ip, const std::string& community,
                                  const std::string& root, base::Duration timeout, int cap) {
  return walkBounded(ctx, ctx, ip, community, root, timeout, cap);
}

std::string DescribeWalk(size_t n, bool truncated, int cap) {
  if (truncated) return fmt::format("{} OIDs (TRUNCATED at cap {})", n, cap);
  return fmt::format("{} OIDs", n);
}

}  // namespace corvane::collector

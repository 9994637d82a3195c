#pragma once

// The printer reading: one read of one printer (page counters, toner levels,
// status, identity texts, the raw SNMP values the read saw, consumable and
// counter rows). The collection driver creates and fills it; the agent owns
// it from then on, compares it with the next one and builds the reading
// event from it key by key.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "probe/probe.h"
#include "profile/profile.h"
#include "template/template.h"

namespace corvane::snmpx {
class Session;
}

namespace corvane::collector {

// Dotted OID text without a leading "." to the value's text.
using RawValues = profile::RawValues;

// Every counter and level is -1 while unknown, every text empty; a new
// reading is what the driver starts each read with.
struct PrinterReading {
  std::string IP{};  // as the caller gave it
  int64_t TotalPages = -1;
  int64_t MonoPages = -1;
  int64_t ColorPages = -1;
  // Percent: 0..100 from the supplies table, the fixed-index fallback or a
  // profile consumable; IPP marker levels are copied as given.
  int64_t TonerBlack = -1;
  int64_t TonerCyan = -1;
  int64_t TonerMagenta = -1;
  int64_t TonerYellow = -1;
  // "unknown", "idle", "printing", "warmup", "error", or an identity's own
  // state word.
  std::string PrinterStatus = "unknown";
  std::string SerialNumber{};
  // Every SNMP value this read obtained (base, profile and template OIDs,
  // the serial, supplies and colorant walks).
  RawValues RawSnmp{};
  // The discovery walk of the whole MIB; empty unless it ran and got values.
  RawValues RawSnmpFull{};
  bool RawSnmpFullTruncated = false;  // the discovery walk stopped at its cap
  // Supplies rows in supplies-table order, with profile consumables
  // replacing or following them, then the template's rows.
  std::vector<tmpl::ConsumableReading> Consumables{};
  // The template's rows, then the profile's counters other than the page
  // counters (in no defined order).
  std::vector<tmpl::CounterReading> Counters{};
  std::string Manufacturer{};
  std::string Model{};  // display name of the identity
  std::string Hostname{};
  std::string SysDescr{};  // the display name when the printer gave none
  std::string IdentitySource{};
  std::string Firmware{};
  std::string SysObjectID{};
  std::string CatalogModelID{};
  int64_t CatalogVersion = 0;
  base::Time CollectedAt{};  // when the agent stored it; never serialised
};

// The reading's JSON form in field order: ip, totalPages, monoPages,
// colorPages, tonerBlack, tonerCyan, tonerMagenta, tonerYellow,
// printerStatus, then serialNumber, rawSnmp, rawSnmpFull,
// rawSnmpFullTruncated, consumables, counters, manufacturer, model,
// hostname, sysDescr, identitySource, firmware, sysObjectId,
// catalogModelId and catalogVersion, each left out when empty, false or 0.
void to_json(nlohmann::ordered_json& j, const PrinterReading& r);
void to_json(nlohmann::json& j, const PrinterReading& r);

// Reads one printer into one reading: SNMP first (a fixed set of standard
// and vendor objects, the profile's and template's objects, the serial,
// supplies and page-counter tables), the printer's web pages when SNMP gives
// nothing, a walk of the whole MIB for models the server has no template
// for yet, and last the identity through SNMP texts, the profile and the
// probe chain. Holds no state between reads: any number of tasks may read
// different printers through one Collector at once.
// What CollectWithProfile returns when neither SNMP, nor the web pages, nor
// a probe got anything from the printer.
extern const base::Error ErrNoAnswer;  // "collector: the printer did not answer"

class Collector {
 public:
  // Log lines go to `writer` (the default sink when null): the collector's
  // with the prefix "[collector] ", the probe chain's with "[probe] ".
  explicit Collector(std::shared_ptr<base::LogSink> writer = nullptr);

  // Values kept by the discovery walk; set once right after construction.
  int WalkMaxOIDs = 3000;

  // One read of the printer at `ip` (dotted IPv4). `timeout` bounds the
  // negotiation and each SNMP request (the profile may change the latter);
  // the discovery walk's requests get 6 × timeout. Each table walk keeps at
  // most 3000 values, and the SNMP work as a whole ends after 15 × timeout
  // (the read then goes on with what it got). profile and tmpl may be
  // null; skip_walk leaves out the discovery walk. ErrNoAnswer when neither
  // SNMP, nor the web pages, nor a probe got anything from the printer. The
  // end of ctx stops the wait in flight at once and the read returns the
  // context's error.
  base::Result<PrinterReading> CollectWithProfile(const base::Context& ctx, const std::string& ip,
                                                  base::Duration timeout, const profile::Resolved* profile,
                                                  const tmpl::Template* tmpl, bool skipWalk) const;

  const base::Logger& logger() const { return logger_; }

 private:
  // The SNMP read, every request under snmpCtx (ctx with the read's time
  // limit); false when nothing usable came back.
  bool collectSNMP(const base::Context& ctx, const base::Context& snmpCtx, PrinterReading& r, base::Duration timeout,
                   const profile::Resolved* profile, const tmpl::Template* tmpl) const;
  // The largest prtMarkerLifeCount of a walk into TotalPages.
  void walkPageCounters(const base::Context& ctx, PrinterReading& r, snmpx::Session& session) const;
  // The web-page fallback; false when no page could be fetched.
  bool collectHTTP(const base::Context& ctx, PrinterReading& r) const;
  // SNMP texts and the profile seed the probe chain; its identity completes
  // the reading.
  void resolveIdentity(const base::Context& ctx, PrinterReading& r, base::Duration timeout,
                       const profile::Resolved* profile) const;

  base::Logger logger_;
  httpclient::Client httpClient_;
  probe::Prober prober_;
};

// A Collector writing to `writer`.
Collector New(std::shared_ptr<base::LogSink> writer);

struct WalkResult {
  // OID without the leading "." to its value text; empty when negotiation
  // failed, or when the walk failed before its first value.
  std::optional<RawValues> Values{};
  bool Truncated = false;  // the walk stopped at its cap
};

// Walks the subtree below `root` (1.3.6.1 when empty) of the printer at
// `ip`, keeping at most `cap` values (3000 when below 1). The dialect is
// negotiated over v2c then v1 with `community`, or over the default ladder
// when it is empty; `timeout` is the wait of every request of the walk.
// Fails only with the context's error, when ctx ends first.
base::Result<WalkResult> WalkSNMP(const base::Context& ctx, const std::string& ip, const std::string& community,
                                  const std::string& root, base::Duration timeout, int cap);

// "%d OIDs", or "%d OIDs (TRUNCATED at cap %d)".
std::string DescribeWalk(size_t n, bool truncated, int cap);

}  // namespace corvane::collector

#pragma once

// The printer reading: one read of one printer (page counters, toner levels,
// status, identity texts, the raw SNMP values the read saw, consumable and
// counter rows). The collection driver creates and fills it; the agent owns
// it from then on, compares it with the next one and builds the reading
// event from it key by key.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "profile/profile.h"
#include "template/template.h"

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
  // Percent: 0..100 from the supplies table or a profile consumable; the
  // fixed-index fallback is not capped, IPP marker levels are copied as given.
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
  std::string Model{};     // display name of the identity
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

}  // namespace corvane::collector

#pragma once

// Internal steps of package collector, shared by its files and visible to
// its tests: the value texts of SNMP bindings, the supplies of the printer
// MIB (walks, rows, assignment to the toner fields, the fixed-index and IPP
// marker fallbacks), and the turning of a read's raw values into counters,
// serial, status, toner levels and rows. Nothing here fails: absent or
// malformed values leave fields at -1 or empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "collector/collector.h"
#include "collector/oids.h"
#include "probe/probe.h"
#include "profile/profile.h"
#include "snmpx/snmpx.h"
#include "template/template.h"

namespace corvane::collector::detail {

using namespace oids;  // the objects a read asks for

// ---- value texts ----

// The OID text without one leading ".": the form raw values are keyed by.
inline std::string_view dropDot(std::string_view oid) {
  if (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  return oid;
}

// The text stored for a binding: INTEGER signed decimal; Counter32, Gauge32,
// TimeTicks, Counter64 unsigned decimal; OCTET STRING printableString; OID
// (with its leading ".") and IpAddress dotted, made printable; Opaque as
// its bytes in brackets ("[1 2 3]").
std::string pduValue(const snmpx::VarBind& vb);

// Invalid UTF-8 and U+FFFD dropped, tab, LF and CR made blanks, other
// controls below 32 and DEL dropped, then trimmed.
std::string printableString(std::string_view s);

// The text trimmed and read as a decimal integer with optional sign; `def`
// when empty, malformed or out of the 64-bit range.
int64_t toInt(std::string_view s, int64_t def);
// The same reading; empty where toInt gives its default.
std::optional<int64_t> parseInt(std::string_view s);

// OIDs whose value reads as a number only because printableString joined
// digits across control bytes ("2" NUL "34" STX "5" gives "2345"): the text
// stays as it is, but no counter or level is taken from it.
using NotNumbers = std::set<std::string, std::less<>>;

// An OCTET STRING whose digits are separated by control bytes (or bytes of
// invalid UTF-8); blanks and control bytes before and after them are fine.
// `text` is the binding's value text.
bool joinsDigits(const snmpx::VarBind& vb, std::string_view text);

// Stores a usable binding into raw under its name without the leading ".";
// with `junk`, a value that joinsDigits is noted there too.
void storeBinding(RawValues& raw, const snmpx::VarBind& vb, NotNumbers* junk = nullptr);

// The raw values that numbers are read from: raw, with every value noted in
// junk made empty (unknown to toInt).
RawValues numericView(const RawValues& raw, const NotNumbers& junk);

// Values one walk of a table (serial, supplies, colorant, life counts)
// takes: far above any printer's tables; a column that never ends stops
// here.
inline constexpr size_t kTableWalkCap = 3000;
// Rows of the supplies table a reading carries, the first in index order.
inline constexpr size_t kMaxSupplyRows = 256;

// snmpx::Walk that ends with the error "snmpx: walk <root>: stopped at <cap>
// values" when the table holds more than cap values.
base::Error walkCapped(const base::Context& ctx, snmpx::Session& session, std::string_view root, size_t cap,
                       const std::function<void(const snmpx::VarBind&)>& fn);

// level × 100 / max in integer division, saturating instead of overflowing
// on huge levels; `max` must be above 0.
int64_t percentOf(int64_t level, int64_t max);

// ---- supplies of the printer MIB ----

// One supply: one index of the supplies table.
struct SupplyRow {
  std::string index{};  // cell suffix after the column, "1.2"
  std::string slot{};   // the index after its first "."
  int64_t colorant = 0;
  int64_t klass = 0;  // supply class; 4 = a receptacle that fills (waste box)
  int64_t kind = 0;   // supply type code
  std::string descr{};
  int64_t maxCap = -1;
  int64_t level = -1;
  std::string colour{};  // "black", "cyan", "magenta", "yellow" or ""
  std::string colorantValue{};
  friend bool operator==(const SupplyRow&, const SupplyRow&) = default;
};

// Walks the supplies table, then the colorant names, into raw (see
// supplyRowsFromRaw for the rows). A failed supplies walk logs "supplies
// walk failed: %v" and gives no rows (cells received stay in raw); a failed
// colorant walk logs "colorant walk failed: %v" and goes on.
// Each walk stops at kTableWalkCap values (a failure); values noted by
// joinsDigits go to junk when given.
std::vector<SupplyRow> collectSupplies(const base::Context& ctx, const base::Logger& logger, snmpx::Session& session,
                                       RawValues& raw, NotNumbers* junk = nullptr);

// The supply rows held in raw values, sorted by index (compareIndex), at
// most kMaxSupplyRows of them.
std::vector<SupplyRow> supplyRowsFromRaw(const RawValues& raw);

// Name of a supply type code ("toner", "drum", ...; "other" when unknown).
const std::string& supplyTypeName(int64_t code);

// Type name, "_", slot: "drum_5".
std::string supplyKey(const SupplyRow& row);

// The first word of the lower-cased text (words cut at everything but a-z)
// that names a colour in English, Portuguese or Spanish; "" when none.
std::string normalizeColour(std::string_view text);

// "<table>.<column>.<index>" into column and index, both non-empty.
std::optional<std::pair<std::string, std::string>> splitSupplyOID(std::string_view oid, std::string_view table);

// Index at its first "." into device and slot; device "1" without a ".".
std::pair<std::string, std::string> splitIndex(std::string_view index);

// Numeric order of dotted indexes, a leading part first: 1.2 < 1.10, 1 < 1.1.
bool compareIndex(std::string_view a, std::string_view b);

// Rows in order: each colour's first row (class other than 4) fills its
// toner field; every other row is appended as a consumable row.
void applySupplies(PrinterReading& reading, const std::vector<SupplyRow>& rows);

// Percent from the values under two OIDs (one leading "." ignored); -1 when
// the level is negative or absent or the maximum below 1; not capped.
int64_t tonerPct(const RawValues& raw, std::string_view levelOid, std::string_view maxOid);

// The four toner fields from supplies 1.1 to 1.4, overwriting them; 0 to
// 100 (capped) or -1, as from the supplies table.
void applyPositionalToner(PrinterReading& reading, const RawValues& raw);

// IPP marker levels into toner fields that are still below 0, when the set
// is usable.
void applyProbedMarkers(PrinterReading& reading, const std::optional<probe::MarkerSet>& markers);

// ---- raw values into the reading ----

// Scalars, serial fallbacks, supplies (or the fixed-index fallback unless
// the profile says the indexes are unreliable), profile consumables,
// template rows, profile counters, the page-count fallback, and "idle" for
// a status still "unknown". profile and tmpl may be null.
void applyRawSNMP(PrinterReading& reading, const RawValues& raw, const profile::Resolved* profile,
                  const tmpl::Template* tmpl, const std::vector<SupplyRow>& rows);

void applyScalars(PrinterReading& reading, const RawValues& raw);
void applySerialFallbacks(PrinterReading& reading, const RawValues& raw);
// The trimmed serial under the smallest prtGeneralSerialNumber key; "".
std::string pickSerialFromRaw(const RawValues& raw);
// The largest prtMarkerLifeCount value; -1 when none.
int64_t pageCountFromRaw(const RawValues& raw);

void applyProfileConsumables(PrinterReading& reading, const profile::Resolved* profile, const RawValues& raw);

struct ConsumableLevel {
  int64_t pct = -1;
  std::string supplyKey{};  // the supply row it came from, or ""
  int64_t typeCode = 0;     // that row's type code, or 0
  friend bool operator==(const ConsumableLevel&, const ConsumableLevel&) = default;
};
std::optional<ConsumableLevel> resolveProfileConsumable(const std::vector<SupplyRow>& rows, const RawValues& raw,
                                                        const profile::Consumable& c);
ConsumableLevel fromRow(const RawValues& raw, const profile::Consumable& c, const SupplyRow& row);
const SupplyRow* rowByIndex(int64_t index, const std::vector<SupplyRow>& rows);
const SupplyRow* rowByColorant(std::string_view pattern, const std::vector<SupplyRow>& rows);
// Case-blind search of the pattern (compiled afresh each call), or, for a
// pattern that does not compile, a test of colour words; empty for none.
std::function<bool(std::string_view)> colorantMatcher(std::string_view pattern);
// The toner field a consumable's level goes to, or null.
int64_t* tonerSlot(PrinterReading& reading, const profile::Consumable& c);
std::string consumableColour(const profile::Consumable& c);
std::optional<int64_t> rawInt(const RawValues& raw, std::string_view oid);
std::optional<int64_t> rawIndexed(const RawValues& raw, std::string_view columnOid, std::string_view index);

void applyProfileCounters(PrinterReading& reading, const RawValues& raw, const profile::Resolved& profile);

std::vector<tmpl::ConsumableReading> collectConsumables(const std::vector<tmpl::ConsumableDef>& defs,
                                                        const RawValues& raw);
std::vector<tmpl::CounterReading> collectCounters(const std::vector<tmpl::CounterDef>& defs, const RawValues& raw);

// ---- the collection driver ----

// The base OIDs, then the profile's query OIDs not already listed, then the
// template's level, maximum and counter OIDs (repeats kept), each with one
// leading "." removed.
std::vector<std::string> requestOIDs(const profile::Resolved* profile, const tmpl::Template* tmpl);

// The first trimmed model text that is not noise among hrDeviceDescr.1,
// hrDeviceDescr.2, prtGeneralPrinterName.1, the two enterprise-1248 model
// texts and sysDescr; "" when none.
std::string bestSNMPModel(const RawValues& raw);

// The first serial pattern's trimmed group found in the text; "".
std::string serialFromText(std::string_view text);

// A serial from sysDescr, hrDeviceDescr.1 or prtGeneralPrinterName.1 (in
// that order) into the reading, logged; false when none holds one.
bool extractSerialFromSysDescr(const base::Logger& logger, PrinterReading& r);

// The profile's firmware sources, else the firmware group of its selector's
// pattern over the SNMP model text and then sysDescr.
std::string resolveFirmware(const profile::Resolved& profile, const RawValues& raw, const std::string& snmpModel,
                            const std::string& sysDescr);

// The probe chain's identity into the reading: texts, source, the state
// while the status is unknown, IPP marker levels, sysDescr when empty.
void applyResolvedIdentity(PrinterReading& r, const probe::Identity& id);

// "idle", "printing" or "error" from the words of a status page; "".
std::string statusFromPage(std::string_view body);

}  // namespace corvane::collector::detail

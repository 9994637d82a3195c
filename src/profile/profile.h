#pragma once

// Device profiles: the catalog records the management server publishes, the
// rules that pick one profile key for a printer, the ordering of a key's
// extends chain, its merge into one Resolved profile, and the value engine
// that turns a Resolved and a printer's raw SNMP values into identity texts
// and counters (derived counters included). The catalog store that holds,
// caches and refreshes the catalog is in profile/store.h.
//
// Everything here is pure over its inputs except the process-wide cache of
// compiled patterns (selector regexes and source extracts), which is locked:
// any thread may call any function. Patterns come from the server: one that
// does not compile behaves as if it were absent and is never reported.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::profile {

// When a layer applies to a printer.
struct Selector {
  // OID patterns: an exact OID, or a prefix pattern ending ".*".
  std::vector<std::string> SysObjectID{};  // "sysObjectId"
  // Matched against the system description; a group named "firmware"
  // yields the firmware version.
  std::string SysDescrRegex{};
  // The highest priority wins among applying layers.
  int64_t Priority = 0;
  friend bool operator==(const Selector&, const Selector&) = default;
};

// Peculiarities of a device's SNMP agent; zero or false means "not set".
struct Quirks {
  std::string SNMPDialect{};  // "V2C", "V1_SEMANTICS", else the default ladder
  int64_t MaxOIDsPerRequest = 0;
  bool SuppliesIndexUnreliable = false;
  bool SkipIPP = false;
  bool SkipMDNS = false;
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
  friend bool operator==(const Quirks&, const Quirks&) = default;
};

// One place to read a value.
struct Source {
  std::string OID{};                             // no leading dot; one ending ".*" is never requested
  std::string Confidence{};                      // "STANDARD", "VENDOR", "DERIVED": orders the sources
  std::string Extract{};                         // pattern: the first group, or the whole match, is the value
  double Scale = 0;                              // multiplier of a numeric value when non-zero
  std::map<std::string, std::string> Mapping{};  // replaces a value found among its keys
  friend bool operator==(const Source&, const Source&) = default;
};

// Value sources for a printer's identity fields (not the probes' identity).
struct Identity {
  std::vector<Source> Serial{};
  std::vector<Source> Model{};
  std::vector<Source> Firmware{};
  std::vector<Source> Manufacturer{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Counter {
  // "TOTAL", "MONO" and "COLOR" feed the reading's page counters; every key
  // is an identifier of derived expressions.
  std::string Key{};
  std::string Name{};
  std::string Unit{};
  std::vector<Source> Sources{};
  // Integer expression over other counter keys; when set, the counter is
  // computed from it alone.
  std::string Derived{};
  bool Disabled = false;
  friend bool operator==(const Counter&, const Counter&) = default;
};

struct Consumable {
  std::string Key{};
  std::string Name{};
  std::string Type{};           // "toner", "ink", "drum", ...
  std::string Resolve{};        // "INDEX", "COLORANT", anything else "OID"
  std::string ColorantMatch{};  // pattern for "COLORANT"; names the colour
  int64_t Index = 0;            // supply index for "INDEX"
  std::string LevelOID{};
  std::string MaxOID{};
  bool Disabled = false;
  friend bool operator==(const Consumable&, const Consumable&) = default;
};

// A profile body.
struct Document {
  std::string SchemaVersion{};
  std::vector<std::string> Extends{};  // parents, in order
  std::optional<profile::Selector> Selector{};
  std::optional<profile::Quirks> Quirks{};
  std::optional<profile::Identity> Identity{};
  std::vector<Counter> Counters{};
  std::vector<Consumable> Consumables{};
  friend bool operator==(const Document&, const Document&) = default;
};

// One profile entry of the catalog. Documents are shared, never changed
// once a store has indexed them.
struct Layer {
  std::string Key{};  // "base" is the fallback profile
  std::string Scope{};
  // Parents, used only when the document lists none.
  std::vector<std::string> Extends{};
  std::string FirmwareMatch{};
  int64_t Revision = 0;
  // Absent (null): the layer is never resolvable.
  std::shared_ptr<const profile::Document> Document{};
};

// One catalog model.
struct Model {
  std::string ID{};  // "id"
  std::string Manufacturer{};
  std::string ModelName{};  // "model"
  std::string Series{};
  // Looked for, without case, in the printer's model and system description.
  std::vector<std::string> Aliases{};
  std::vector<std::string> SysObjectIDs{};  // "sysObjectIds": OID patterns
  std::string ProfileKey{};
  friend bool operator==(const Model&, const Model&) = default;
};

// The whole catalog document.
struct Catalog {
  int64_t CatalogVersion = 0;  // 0 while none is held
  std::string SchemaVersion{};
  std::string Checksum{};         // stored, never verified
  std::vector<Layer> Profiles{};  // order matters: equal priorities go to the later layer
  std::vector<Model> Models{};
  std::vector<std::string> RemovedKeys{};  // in a delta: layer keys to drop
  bool Partial = false;                    // a delta to apply to the held catalog
};

// Layer key to its document.
using KeyIndex = std::unordered_map<std::string, std::shared_ptr<const Document>>;

// One printer's merged profile.
struct Resolved {
  std::vector<std::string> Chain{};  // merge order: parents first, the resolved key last
  std::string ModelID{};             // the matched model's id, or empty
  int64_t CatalogVersion = 0;
  profile::Selector Selector{};
  profile::Quirks Quirks{};
  profile::Identity Identity{};
  std::vector<Counter> Counters{};
  std::vector<Consumable> Consumables{};
};

// ---- matching ----

// The model for a printer: the only model claiming its sysObjectID, else
// the candidate (the claimants when two or more claim it, else every model)
// with the longest alias found in "<model text> <sysDescr>", without case;
// on equal lengths the first. Null when none.
const Model* MatchModel(const std::vector<Model>& models, std::string_view sysObjectId, std::string_view sysDescr,
                        std::string_view modelText);

struct LayerMatch {
  std::string Key{};       // empty when no selector applies
  std::string Firmware{};  // the winning regex's "firmware" group, or empty
  friend bool operator==(const LayerMatch&, const LayerMatch&) = default;
};

// The applying layer of highest priority (the later one on equal
// priorities). A selector applies when one of its OID patterns matches the
// sysObjectID or its regex matches the system description. `model_text` is
// accepted and not used.
LayerMatch MatchLayer(const std::vector<Layer>& layers, std::string_view sysObjectId, std::string_view sysDescr,
                      std::string_view modelText);

// The first non-empty "firmware" group of the selector's regex over the
// non-empty texts, in order; empty without a usable regex or match.
std::string ExtractFirmware(const Selector& selector, const std::vector<std::string>& texts);

// ---- ordering and merge ----

// The extends chain of `key`: every ancestor once, parents before children
// in the order of the extends lists, `key` last. The returned layers carry
// only Key and Document. Errors: "extends cycle: [a b] -> a" and
// "profile \"x\" referenced but missing from catalog".
base::Result<std::vector<Layer>> OrderLayers(const std::string& key, const KeyIndex& index);

// Merges ordered layers, most generic first, into one profile (ModelID and
// CatalogVersion left empty).
Resolved Merge(const std::vector<Layer>& ordered);

// OrderLayers, then Merge.
base::Result<Resolved> Resolve(const std::string& key, const KeyIndex& index);

// ---- values ----

// A reading's raw SNMP values: dotted OID text without a leading dot to
// the value's text.
using RawValues = std::map<std::string, std::string, std::less<>>;
// Counter key to its value; holds only counters that got one.
using CounterTable = std::map<std::string, int64_t, std::less<>>;

// The OIDs to fetch for a profile, without repeats: identity sources, then
// counter sources in rank order, then levelOid and maxOid of consumables
// whose resolve is "" or exactly "OID".
std::vector<std::string> QueryOIDs(const Resolved& profile);

// One raw value through a source's extract, mapping and scale; may be empty.
std::string Apply(const Source& source, std::string_view raw);

struct Resolution {
  std::string Value{};
  std::string OID{};  // the source that gave the value
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The first non-empty value of the sources in rank order; both texts
// empty when none gives one.
Resolution ResolveString(const std::vector<Source>& sources, const RawValues& raw);

// Counters read from their sources (the first usable, non-negative value),
// then derived counters evaluated in passes until none more resolves.
CounterTable CounterValues(const Resolved& profile, const RawValues& raw);

// Evaluates a derived expression (+ - * / with parentheses and unary minus
// over integers and counter keys) in 64-bit signed arithmetic. Empty when
// the text does not parse, names a counter without a value, divides by
// zero, overflows or nests too deeply: the text comes from the server.
std::optional<int64_t> EvalDerived(std::string_view expr, const CounterTable& values);

}  // namespace corvane::profile

#pragma once

// Collection templates: per model, the plain OIDs of consumable levels and
// counters that the management server sends beside the profile catalog,
// the rule that picks one for a printer, and the two row records a printer
// reading carries for consumables and counters (whichever source made them).
//
// The namespace is `tmpl` because `template` is a C++ keyword.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::tmpl {

struct ConsumableDef {
  std::string Key{};     // row key in the reading
  std::string Name{};    // row label
  std::string Type{};    // row type ("toner", "drum", ...)
  std::string OID{};     // "oid": current level
  std::string MaxOID{};  // "maxOid": maximum capacity; empty when the level is a percentage
  friend bool operator==(const ConsumableDef&, const ConsumableDef&) = default;
};

struct CounterDef {
  std::string Key{};
  std::string Name{};
  std::string OID{};  // "oid"
  friend bool operator==(const CounterDef&, const CounterDef&) = default;
};

// One template of the server's "templates" list. Manufacturer, Model,
// Version and TemplateYaml are carried, never interpreted.
struct Template {
  std::string ID{};  // "id"; "modelId" when the server sent no id
  std::string Manufacturer{};
  std::string Model{};
  std::string Version{};
  std::string TemplateYaml{};
  // "snmpAliases"; "aliases" when the server sent none. Texts that
  // identify the printer, matched without case by Match.
  std::vector<std::string> SNMPAliases{};
  std::vector<ConsumableDef> Consumables{};
  std::vector<CounterDef> Counters{};
  friend bool operator==(const Template&, const Template&) = default;
};

// One consumable row of a printer reading: a template or profile consumable,
// or a supply of the printer MIB keyed "<type>_<slot>".
struct ConsumableReading {
  std::string Key{};
  std::string Name{};
  std::string Type{};     // "toner", "drum", "waste_box", ... or "other"
  int64_t LevelPct = -1;  // "levelPct": remaining level in percent, -1 unknown
  friend bool operator==(const ConsumableReading&, const ConsumableReading&) = default;
};

// One counter row of a printer reading.
struct CounterReading {
  std::string Key{};
  std::string Name{};
  int64_t Value = -1;  // -1 unknown
  std::string Unit{};  // omitted from JSON when empty
  friend bool operator==(const CounterReading&, const CounterReading&) = default;
};

// Reads one template from a JSON object. Unknown keys and null values are
// ignored (a null list entry reads as an empty one); a key of the wrong
// JSON type is an error naming it.
base::Result<Template> ParseTemplate(const nlohmann::json& j);

// Reads a JSON array of templates; an error names the position of the
// first template that does not read. Null reads as the empty list.
base::Result<std::vector<Template>> ParseTemplates(const nlohmann::json& j);

// Rows as the reading event carries them: {key, name, type, levelPct} and
// {key, name, value[, unit]}.
void to_json(nlohmann::json& j, const ConsumableReading& r);
void to_json(nlohmann::json& j, const CounterReading& r);
void to_json(nlohmann::ordered_json& j, const ConsumableReading& r);
void to_json(nlohmann::ordered_json& j, const CounterReading& r);

// The first template, in list order and within it in alias order, with an
// alias found in `text` without case (Unicode lower case on both sides).
// Aliases are not trimmed, so an empty alias matches every non-empty text.
// An empty text matches nothing. The result points into `templates`.
const Template* Match(const std::vector<Template>& templates, std::string_view text);

}  // namespace corvane::tmpl

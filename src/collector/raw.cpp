// A read's raw SNMP values into the reading: standard scalars, serial
// fallbacks, supplies, profile consumables, template rows, profile counters
// and the last fallbacks, in that fixed order.

#include <algorithm>

#include <re2/re2.h>

#include "base/text.h"
#include "collector/detail.h"

namespace corvane::collector::detail {

namespace {

// The cells of a column: its OID and a ".".
const std::string kLifeCountPrefix = std::string(kLifeCountColumn) + ".";
const std::string kGeneralSerialPrefix = std::string(kSerialColumn) + ".";

const std::string* rawAt(const RawValues& raw, std::string_view oid) {
  auto it = raw.find(oid);
  return it == raw.end() ? nullptr : &it->second;
}

// level × 100 / capacity capped at 100; -1 for a negative level or a
// capacity below 1.
int64_t cappedPercent(int64_t level, int64_t capacity) {
  if (level < 0 || capacity < 1) return -1;
  return std::min<int64_t>(percentOf(level, capacity), 100);
}

// Server patterns may name groups the way other engines do; this RE2
// reads only the (?P<name> form.
std::string translateGroupNames(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      out += p.substr(i, 2);
      ++i;
      continue;
    }
    if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += p[i];
  }
  return out;
}

}  // namespace

void applyScalars(PrinterReading& r, const RawValues& raw) {
  // A negative count is no count: unknown.
  auto count = [](const std::string& v) { return std::max<int64_t>(toInt(v, -1), -1); };
  if (const auto* v = rawAt(raw, kLifeCountTotal)) r.TotalPages = count(*v);
  if (const auto* v = rawAt(raw, kLifeCountMono)) r.MonoPages = count(*v);
  if (const auto* v = rawAt(raw, kLifeCountColour)) r.ColorPages = count(*v);
  if (const auto* v = rawAt(raw, kGeneralSerial)) r.SerialNumber = base::Trimmed(*v);
  if (const auto* v = rawAt(raw, kPrinterStatus)) {
    switch (toInt(*v, 0)) {
      case 1:
      case 2:
      case 3:
        r.PrinterStatus = "idle";
        break;
      case 4:
        r.PrinterStatus = "printing";
        break;
      case 5:
        r.PrinterStatus = "warmup";
        break;
      default:
        r.PrinterStatus = "unknown";
    }
  }
  if (const auto* v = rawAt(raw, kEpsonPageCount)) {
    const int64_t pages = toInt(*v, -1);
    if (pages >= 0 && r.TotalPages < 0) r.TotalPages = pages;
  }
}

void applySerialFallbacks(PrinterReading& r, const RawValues& raw) {
  if (r.SerialNumber.empty()) {
    if (const auto* v = rawAt(raw, kRicohSerial)) r.SerialNumber = base::Trimmed(*v);
  }
  if (r.SerialNumber.empty()) r.SerialNumber = pickSerialFromRaw(raw);
}

std::string pickSerialFromRaw(const RawValues& raw) {
  // The map is in byte-wise key order, so the first hit is the smallest key.
  for (auto it = raw.lower_bound(kGeneralSerialPrefix); it != raw.end() && it->first.starts_with(kGeneralSerialPrefix);
       ++it) {
    std::string v = base::Trimmed(it->second);
    if (!v.empty()) return v;
  }
  return "";
}

int64_t pageCountFromRaw(const RawValues& raw) {
  int64_t best = -1;
  for (auto it = raw.lower_bound(kLifeCountPrefix); it != raw.end() && it->first.starts_with(kLifeCountPrefix); ++it) {
    best = std::max(best, toInt(it->second, -1));
  }
  return best;
}

std::optional<int64_t> rawInt(const RawValues& raw, std::string_view oid) {
  const auto* v = rawAt(raw, dropDot(base::TrimSpace(oid)));
  if (v == nullptr) return std::nullopt;
  return parseInt(*v);
}

std::optional<int64_t> rawIndexed(const RawValues& raw, std::string_view columnOid, std::string_view index) {
  std::string oid(dropDot(base::TrimSpace(columnOid)));
  if (oid.empty()) return std::nullopt;
  const std::string suffix = "." + std::string(index);
  if (!oid.ends_with(suffix)) oid += suffix;
  return rawInt(raw, oid);
}

const SupplyRow* rowByIndex(int64_t index, const std::vector<SupplyRow>& rows) {
  const std::string slot = std::to_string(index);
  const std::string full = "1." + slot;
  const SupplyRow* first = nullptr;
  for (const auto& row : rows) {
    if (row.slot != slot) continue;
    if (row.index == full) return &row;
    if (first == nullptr) first = &row;
  }
  return first;
}

std::function<bool(std::string_view)> colorantMatcher(std::string_view pattern) {
  const std::string p = base::Trimmed(pattern);
  if (p.empty()) return {};
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>("(?i)(?:" + translateGroupNames(p) + ")", opts);
  if (re->ok()) {
    return [re](std::string_view text) { return RE2::PartialMatch(text, *re); };
  }
  std::string colour = normalizeColour(p);
  if (colour.empty()) return {};
  return [colour](std::string_view text) { return normalizeColour(text) == colour; };
}

const SupplyRow* rowByColorant(std::string_view pattern, const std::vector<SupplyRow>& rows) {
  auto match = colorantMatcher(pattern);
  if (!match) return nullptr;
  for (const auto& row : rows) {
    if (row.klass != 4 && !row.colorantValue.empty() && match(row.colorantValue)) return &row;
  }
  for (const auto& row : rows) {
    if (row.klass == 4 || !row.colorantValue.empty()) continue;
    const std::string& type = supplyTypeName(row.kind);
    if ((type == "ink" || type == "toner" || type == "ribbon") && match(row.descr)) return &row;
  }
  return nullptr;
}

ConsumableLevel fromRow(const RawValues& raw, const profile::Consumable& c, const SupplyRow& row) {
  ConsumableLevel out{.pct = -1, .supplyKey = supplyKey(row), .typeCode = row.kind};
  const int64_t level = rawIndexed(raw, c.LevelOID, row.index).value_or(row.level);
  if (level < 0) return out;
  const int64_t capacity = rawIndexed(raw, c.MaxOID, row.index).value_or(row.maxCap);
  if (capacity > 0) out.pct = std::min<int64_t>(percentOf(level, capacity), 100);
  return out;
}

std::optional<ConsumableLevel> resolveProfileConsumable(const std::vector<SupplyRow>& rows, const RawValues& raw,
                                                        const profile::Consumable& c) {
  const std::string mode = base::ToUpperASCII(base::TrimSpace(c.Resolve));
  if (mode == "INDEX") {
    if (c.Index <= 0) return std::nullopt;
    if (const SupplyRow* row = rowByIndex(c.Index, rows)) return fromRow(raw, c, *row);
    const std::string n = std::to_string(c.Index);
    auto level = rawInt(raw, std::string(kSuppliesTable) + ".9.1." + n);
    if (!level) return std::nullopt;
    const int64_t capacity = rawInt(raw, std::string(kSuppliesTable) + ".8.1." + n).value_or(0);
    return ConsumableLevel{.pct = cappedPercent(*level, capacity)};
  }
  if (mode == "COLORANT") {
    if (const SupplyRow* row = rowByColorant(c.ColorantMatch, rows)) return fromRow(raw, c, *row);
    return std::nullopt;
  }
  if (base::TrimSpace(c.LevelOID).empty()) return std::nullopt;
  auto level = rawInt(raw, c.LevelOID);
  if (!level) return std::nullopt;
  if (!base::TrimSpace(c.MaxOID).empty()) {
    const int64_t capacity = rawInt(raw, c.MaxOID).value_or(0);
    return ConsumableLevel{.pct = cappedPercent(*level, capacity)};
  }
  return ConsumableLevel{.pct = *level < 0 ? -1 : std::min<int64_t>(*level, 100)};
}

std::string consumableColour(const profile::Consumable& c) {
  if (std::string colour = normalizeColour(c.ColorantMatch); !colour.empty()) return colour;
  const std::string key = base::ToLowerASCII(base::TrimSpace(c.Key));
  for (const char* colour : {"black", "cyan", "magenta", "yellow"}) {
    if (key.find(colour) != std::string::npos) return colour;
  }
  for (auto [ending, colour] : {std::pair{"_k", "black"}, {"_c", "cyan"}, {"_m", "magenta"}, {"_y", "yellow"}}) {
    if (key.ends_with(ending)) return colour;
  }
  return normalizeColour(c.Name);
}

int64_t* tonerSlot(PrinterReading& r, const profile::Consumable& c) {
  const std::string type = base::ToLowerASCII(base::TrimSpace(c.Type));
  if (!type.empty() && type != "toner" && type != "ink") return nullptr;
  const std::string colour = consumableColour(c);
  if (colour == "black") return &r.TonerBlack;
  if (colour == "cyan") return &r.TonerCyan;
  if (colour == "magenta") return &r.TonerMagenta;
  if (colour == "yellow") return &r.TonerYellow;
  return nullptr;
}

void applyProfileConsumables(PrinterReading& r, const profile::Resolved* profile, const RawValues& raw) {
  if (profile == nullptr || profile->Consumables.empty()) return;
  const std::vector<SupplyRow> rows = supplyRowsFromRaw(raw);
  for (const auto& c : profile->Consumables) {
    auto level = resolveProfileConsumable(rows, raw, c);
    if (!level) continue;
    if (!level->supplyKey.empty()) {
      std::erase_if(r.Consumables, [&](const tmpl::ConsumableReading& row) { return row.Key == level->supplyKey; });
    }
    if (int64_t* field = tonerSlot(r, c)) {
      *field = level->pct;
      continue;
    }
    std::string type = c.Type;
    if (type.empty() && level->typeCode != 0) type = supplyTypeName(level->typeCode);
    if (type.empty()) type = "other";
    tmpl::ConsumableReading row{
        .Key = c.Key, .Name = c.Name.empty() ? c.Key : c.Name, .Type = std::move(type), .LevelPct = level->pct};
    auto same = std::find_if(r.Consumables.begin(), r.Consumables.end(),
                             [&](const tmpl::ConsumableReading& x) { return x.Key == c.Key; });
    if (same != r.Consumables.end()) {
      *same = std::move(row);
    } else {
      r.Consumables.push_back(std::move(row));
    }
  }
}

void applyProfileCounters(PrinterReading& r, const RawValues& raw, const profile::Resolved& profile) {
  const profile::CounterTable values = profile::CounterValues(profile, raw);
  for (const auto& [key, value] : values) {
    if (key == "TOTAL") {
      r.TotalPages = value;
      continue;
    }
    if (key == "MONO") {
      r.MonoPages = value;
      continue;
    }
    if (key == "COLOR") {
      r.ColorPages = value;
      continue;
    }
    const bool held =
        std::any_of(r.Counters.begin(), r.Counters.end(), [&](const tmpl::CounterReading& x) { return x.Key == key; });
    if (held) continue;  // the template's row wins
    auto def = std::find_if(profile.Counters.begin(), profile.Counters.end(),
                            [&](const profile::Counter& c) { return c.Key == key; });
    std::string name, unit;
    if (def != profile.Counters.end()) {
      name = def->Name;
      unit = def->Unit;
    }
    r.Counters.push_back(
        tmpl::CounterReading{.Key = key, .Name = name.empty() ? key : name, .Value = value, .Unit = unit});
  }
}

std::vector<tmpl::ConsumableReading> collectConsumables(const std::vector<tmpl::ConsumableDef>& defs,
                                                        const RawValues& raw) {
  std::vector<tmpl::ConsumableReading> out;
  for (const auto& d : defs) {
    const auto* v = rawAt(raw, dropDot(d.OID));
    const int64_t level = v ? toInt(*v, -1) : -1;
    int64_t pct = -1;
    const std::string_view maxOid = dropDot(d.MaxOID);
    if (!maxOid.empty()) {
      const auto* m = rawAt(raw, maxOid);
      const int64_t max = m ? toInt(*m, -1) : -1;
      if (level >= 0 && max > 0) pct = percentOf(level, max);
    } else if (level >= 0) {
      pct = level;
    }
    out.push_back(tmpl::ConsumableReading{.Key = d.Key, .Name = d.Name, .Type = d.Type, .LevelPct = pct});
  }
  return out;
}

std::vector<tmpl::CounterReading> collectCounters(const std::vector<tmpl::CounterDef>& defs, const RawValues& raw) {
  std::vector<tmpl::CounterReading> out;
  for (const auto& d : defs) {
    const auto* v = rawAt(raw, dropDot(d.OID));
    out.push_back(tmpl::CounterReading{.Key = d.Key, .Name = d.Name, .Value = v ? toInt(*v, -1) : -1});
  }
  return out;
}

void applyRawSNMP(PrinterReading& r, const RawValues& raw, const profile::Resolved* profile, const tmpl::Template* tmpl,
                  const std::vector<SupplyRow>& rows) {
  applyScalars(r, raw);
  applySerialFallbacks(r, raw);
  if (!rows.empty()) {
    applySupplies(r, rows);
  } else if (profile == nullptr || !profile->Quirks.SuppliesIndexUnreliable) {
    applyPositionalToner(r, raw);
  }
  applyProfileConsumables(r, profile, raw);
  if (tmpl != nullptr) {
    auto consumables = collectConsumables(tmpl->Consumables, raw);
    r.Consumables.insert(r.Consumables.end(), std::make_move_iterator(consumables.begin()),
                         std::make_move_iterator(consumables.end()));
    r.Counters = collectCounters(tmpl->Counters, raw);
  }
  if (profile != nullptr) applyProfileCounters(r, raw, *profile);
  if (r.TotalPages < 0) {
    if (int64_t pages = pageCountFromRaw(raw); pages >= 0) r.TotalPages = pages;
  }
  if (r.PrinterStatus == "unknown") r.PrinterStatus = "idle";
}

}  // namespace corvane::collector::detail

// Supplies from the printer MIB (RFC 3805): the supplies and colorant walks,
// supply rows, the assignment of one row per colour to the toner fields,
// the fixed-index fallback and the copy of IPP marker levels.

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/text.h"
#include "collector/detail.h"

namespace corvane::collector::detail {

namespace {

// Type names by supply type code; any other code is "other".
const std::map<int64_t, std::string>& typeNames() {
  static const auto* names = new std::map<int64_t, std::string>{
      {3, "toner"},     {4, "waste_box"},  {5, "ink"},        {6, "ink"},     {7, "ribbon"},
      {8, "waste_box"}, {9, "drum"},       {10, "developer"}, {11, "fuser"},  {12, "wax"},
      {13, "ribbon"},   {14, "waste_box"}, {15, "fuser"},     {16, "corona"}, {17, "fuser"},
      {18, "cleaner"},  {19, "fuser"},     {20, "transfer"},  {21, "toner"},  {22, "fuser"},
  };
  return *names;
}

// Colour words in English, Portuguese and Spanish.
const std::map<std::string, std::string, std::less<>>& colourWords() {
  static const auto* words = new std::map<std::string, std::string, std::less<>>{
      {"black", "black"}, {"preto", "black"},     {"negro", "black"},   {"cyan", "cyan"},      {"ciano", "cyan"},
      {"cian", "cyan"},   {"magenta", "magenta"}, {"yellow", "yellow"}, {"amarelo", "yellow"}, {"amarillo", "yellow"},
  };
  return *words;
}

// The toner field of a colour word, or null.
int64_t* tonerField(PrinterReading& r, std::string_view colour) {
  if (colour == "black") return &r.TonerBlack;
  if (colour == "cyan") return &r.TonerCyan;
  if (colour == "magenta") return &r.TonerMagenta;
  if (colour == "yellow") return &r.TonerYellow;
  return nullptr;
}

// The supply's percent: capped at 100, -1 for the MIB's negative codes.
int64_t rowPercent(const SupplyRow& row) {
  if (row.level < 0 || row.maxCap < 1) return -1;
  return std::min<int64_t>(percentOf(row.level, row.maxCap), 100);
}

base::Error walkInto(const base::Context& ctx, snmpx::Session& session, std::string_view root, RawValues& raw,
                     NotNumbers* junk) {
  return walkCapped(ctx, session, root, kTableWalkCap, [&](const snmpx::VarBind& vb) { storeBinding(raw, vb, junk); });
}

}  // namespace

base::Error walkCapped(const base::Context& ctx, snmpx::Session& session, std::string_view root, size_t cap,
                       const std::function<void(const snmpx::VarBind&)>& fn) {
  size_t n = 0;
  return snmpx::Walk(ctx, session, root, [&](const snmpx::VarBind& vb) -> base::Error {
    if (n++ == cap) return base::Errorf("snmpx: walk {}: stopped at {} values", dropDot(root), cap);
    fn(vb);
    return {};
  });
}

const std::string& supplyTypeName(int64_t code) {
  static const std::string other = "other";
  auto it = typeNames().find(code);
  return it == typeNames().end() ? other : it->second;
}

std::string supplyKey(const SupplyRow& row) { return supplyTypeName(row.kind) + "_" + row.slot; }

std::string normalizeColour(std::string_view text) {
  std::string word;
  auto check = [&]() -> std::string {
    if (word.empty()) return "";
    auto it = colourWords().find(word);
    word.clear();
    return it == colourWords().end() ? "" : it->second;
  };
  for (char ch : text) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    if (c >= 'a' && c <= 'z') {
      word += c;
      continue;
    }
    if (auto colour = check(); !colour.empty()) return colour;
  }
  return check();
}

std::optional<std::pair<std::string, std::string>> splitSupplyOID(std::string_view oid, std::string_view table) {
  if (oid.size() <= table.size() + 1 || oid.substr(0, table.size()) != table || oid[table.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = oid.substr(table.size() + 1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::pair<std::string, std::string> splitIndex(std::string_view index) {
  size_t dot = index.find('.');
  if (dot == std::string_view::npos) return {"1", std::string(index)};
  return {std::string(index.substr(0, dot)), std::string(index.substr(dot + 1))};
}

bool compareIndex(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    std::vector<int64_t> out;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      out.push_back(toInt(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), 0));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const auto pa = parts(a), pb = parts(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::vector<SupplyRow> supplyRowsFromRaw(const RawValues& raw) {
  std::map<std::string, std::string, std::less<>> colorants;        // "device.colorant" to its name
  std::map<std::string, std::map<std::string, std::string>> cells;  // index to column to value
  const std::string colorantPrefix = std::string(kColorantValue) + ".";
  for (const auto& [key, value] : raw) {
    if (key.starts_with(colorantPrefix)) {
      colorants[key.substr(colorantPrefix.size())] = value;
      continue;
    }
    if (auto split = splitSupplyOID(key, kSuppliesTable)) cells[split->second][split->first] = value;
  }
  std::vector<SupplyRow> rows;
  for (const auto& [index, columns] : cells) {
    auto cell = [&](const char* column) -> const std::string* {
      auto it = columns.find(column);
      return it == columns.end() ? nullptr : &it->second;
    };
    auto integer = [&](const char* column, int64_t def) {
      const std::string* v = cell(column);
      return v ? toInt(*v, def) : def;
    };
    SupplyRow row;
    row.index = index;
    auto [device, slot] = splitIndex(index);
    row.slot = slot;
    row.colorant = integer("3", 0);
    row.klass = integer("4", 0);
    row.kind = integer("5", 0);
    if (const std::string* d = cell("6")) row.descr = std::string(base::TrimSpace(*d));
    row.maxCap = integer("8", -1);
    row.level = integer("9", -1);
    if (row.colorant > 0) {
      auto it = colorants.find(device + "." + std::to_string(row.colorant));
      if (it != colorants.end()) row.colorantValue = std::string(base::TrimSpace(it->second));
      row.colour = normalizeColour(row.colorantValue);
    }
    const std::string& type = supplyTypeName(row.kind);
    if (row.colour.empty() && (type == "ink" || type == "toner" || type == "ribbon")) {
      row.colour = normalizeColour(row.descr);
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SupplyRow& a, const SupplyRow& b) { return compareIndex(a.index, b.index); });
  if (rows.size() > kMaxSupplyRows) rows.resize(kMaxSupplyRows);
  return rows;
}

std::vector<SupplyRow> collectSupplies(const base::Context& ctx, const base::Logger& logger, snmpx::Session& session,
                                       RawValues& raw, NotNumbers* junk) {
  if (auto err = walkInto(ctx, session, kSuppliesTable, raw, junk)) {
    logger.Printf("supplies walk failed: {}", err);
    return {};
  }
  if (auto err = walkInto(ctx, session, kColorantValue, raw, junk)) logger.Printf("colorant walk failed: {}", err);
  return supplyRowsFromRaw(raw);
}

void applySupplies(PrinterReading& reading, const std::vector<SupplyRow>& rows) {
  std::set<std::string, std::less<>> taken;
  for (const auto& row : rows) {
    const int64_t pct = rowPercent(row);
    if (!row.colour.empty() && row.klass != 4 && !taken.contains(row.colour)) {
      if (int64_t* field = tonerField(reading, row.colour)) {
        taken.insert(row.colour);
        *field = pct;
        continue;
      }
    }
    reading.Consumables.push_back(tmpl::ConsumableReading{
        .Key = supplyKey(row),
        .Name = row.descr.empty() ? "Suprimento " + row.slot : row.descr,
        .Type = supplyTypeName(row.kind),
        .LevelPct = pct,
    });
  }
}

int64_t tonerPct(const RawValues& raw, std::string_view levelOid, std::string_view maxOid) {
  auto value = [&](std::string_view oid) {
    auto it = raw.find(dropDot(oid));
    return it == raw.end() ? int64_t{-1} : toInt(it->second, -1);
  };
  const int64_t level = value(levelOid), max = value(maxOid);
  if (level < 0 || max < 1) return -1;
  return percentOf(level, max);
}

void applyPositionalToner(PrinterReading& reading, const RawValues& raw) {
  int64_t* fields[] = {&reading.TonerBlack, &reading.TonerCyan, &reading.TonerMagenta, &reading.TonerYellow};
  for (int i = 0; i < 4; ++i) *fields[i] = std::min<int64_t>(tonerPct(raw, kSupplyLevel[i], kSupplyMax[i]), 100);
}

void applyProbedMarkers(PrinterReading& reading, const std::optional<probe::MarkerSet>& markers) {
  if (!markers || !markers->Usable()) return;
  for (const auto& m : markers->Entries) {
    if (m.Level < 0) continue;
    int64_t* field = tonerField(reading, m.Colour);
    if (field != nullptr && *field < 0) *field = m.Level;
  }
}

}  // namespace corvane::collector::detail

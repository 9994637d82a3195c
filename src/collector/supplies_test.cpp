#include <gtest/gtest.h>

#include <limits>

#include "collector/detail.h"
#include "collector/test_util.h"

namespace corvane::collector::detail {
namespace {

using testutil::Cell;
using testutil::LoadRaw;
using Rows = std::vector<tmpl::ConsumableReading>;

struct Toners {
  int64_t k, c, m, y;
  friend bool operator==(const Toners&, const Toners&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Toners& t) {
    return os << "{" << t.k << " " << t.c << " " << t.m << " " << t.y << "}";
  }
};
Toners TonersOf(const PrinterReading& r) { return {r.TonerBlack, r.TonerCyan, r.TonerMagenta, r.TonerYellow}; }

// One supply's cells: colorant, class, type, description, capacity, level.
void AddSupply(RawValues& raw, const std::string& index, int colorant, int klass, int kind, const std::string& descr,
               int64_t max, int64_t level) {
  raw[Cell(3, index)] = std::to_string(colorant);
  raw[Cell(4, index)] = std::to_string(klass);
  raw[Cell(5, index)] = std::to_string(kind);
  raw[Cell(6, index)] = descr;
  raw[Cell(8, index)] = std::to_string(max);
  raw[Cell(9, index)] = std::to_string(level);
}

TEST(Supplies, PrinterTablesGiveTonerFieldsAndRows) {
  struct Case {
    const char* table;
    Toners toners;
    Rows rows;
  };
  const Case cases[] = {
      {"colour_laser", {81, 45, 12, 67}, {{"drum_5", "Imaging Drum Unit", "drum", 77}}},
      // Colorant "preto"; the second black is a row with its slot; the black
      // waste box (class 4) never takes the toner field; 1.10 sorts last;
      // the MIB's codes -3, -2 and -1 are unknown levels.
      {"mono_two_blacks",
       {62, -1, -1, -1},
       {{"toner_2", "Black Toner Cartridge (High Yield)", "toner", -1},
        {"waste_box_3", "Waste Toner Box", "waste_box", -1},
        {"fuser_10", "Fuser Unit", "fuser", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    PrinterReading r;
    applySupplies(r, supplyRowsFromRaw(LoadRaw(c.table)));
    EXPECT_EQ(TonersOf(r), c.toners);
    EXPECT_EQ(r.Consumables, c.rows);
  }
}

TEST(Supplies, BlackWasteBoxNeverTakesTheBlackToner) {
  struct Case {
    const char* name;
    const char* tonerIndex;  // a black toner beside the box, or none
    int64_t black;
  };
  const Case cases[] = {{"box alone", nullptr, -1}, {"box before the toner", "1.2", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawValues raw = {{"1.3.6.1.2.1.43.12.1.1.4.1.1", "black"}};
    AddSupply(raw, "1.1", 1, 4, 4, "Waste Toner Box", 100, 50);
    if (c.tonerIndex) AddSupply(raw, c.tonerIndex, 1, 3, 3, "Toner", 100, 30);
    PrinterReading r;
    applySupplies(r, supplyRowsFromRaw(raw));
    EXPECT_EQ(r.TonerBlack, c.black);
    EXPECT_EQ(r.Consumables, (Rows{{"waste_box_1", "Waste Toner Box", "waste_box", 50}}));
  }
}

TEST(Supplies, RowsReadEveryColumnWithDefaults) {
  RawValues raw = LoadRaw("mono_two_blacks");
  raw[Cell(9, "2.7")] = " 5 ";                  // a row of device 2 with nothing but a level
  raw[Cell(9, "1")] = "x";                      // an index without a device: slot "1" of device 1
  raw["1.3.6.1.2.1.43.11.1.1.9"] = "1";         // no index: ignored
  raw["1.3.6.1.2.1.43.11.1.10.9.1.1"] = "1";    // another table: ignored
  raw["1.3.6.1.2.1.43.12.1.1.4.2.1"] = "cyan";  // colorant of device 2, unused
  auto rows = supplyRowsFromRaw(raw);
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.index);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "1.1", "1.2", "1.3", "1.10", "2.7"}));
  EXPECT_EQ(rows[1], (SupplyRow{.index = "1.1",
                                .slot = "1",
                                .colorant = 1,
                                .klass = 3,
                                .kind = 3,
                                .descr = "Black Toner Cartridge",
                                .maxCap = 100,
                                .level = 62,
                                .colour = "black",
                                .colorantValue = "preto"}));
  EXPECT_EQ(rows[0], (SupplyRow{.index = "1", .slot = "1"}));
  EXPECT_EQ(rows[5], (SupplyRow{.index = "2.7", .slot = "7", .level = 5}));
  EXPECT_EQ(supplyKey(rows[5]), "other_7");

  PrinterReading r;
  applySupplies(r, {rows[5]});
  EXPECT_EQ(r.Consumables, (Rows{{"other_7", "Suprimento 7", "other", -1}}));
  EXPECT_TRUE(supplyRowsFromRaw({}).empty());

  // A reading carries the first 256 rows in index order.
  RawValues big;
  for (int i = 300; i >= 1; --i) big[Cell(9, "1." + std::to_string(i))] = "1";
  rows = supplyRowsFromRaw(big);
  ASSERT_EQ(rows.size(), kMaxSupplyRows);
  EXPECT_EQ(rows.front().index, "1.1");
  EXPECT_EQ(rows.back().index, "1.256");
}

TEST(Supplies, ColoursAndPercents) {
  struct Case {
    const char* name;
    int colorant;
    const char* colorantName;  // under device 1
    int kind;
    const char* descr;
    int64_t max, level;
    Toners want;
  };
  constexpr int64_t huge = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"Portuguese colorant", 1, "preto", 3, "Cartucho", 100, 40, {40, -1, -1, -1}},
      {"capitalised colorant", 1, "Amarelo", 3, "Cartucho", 100, 40, {-1, -1, -1, 40}},
      {"colour from the description", 0, "", 3, "Black Toner Cartridge X1", 100, 40, {40, -1, -1, -1}},
      {"description ignored for a drum", 0, "", 9, "Black Drum", 100, 40, {-1, -1, -1, -1}},
      {"colorant name wins over the description", 1, "cian", 3, "Black Toner", 100, 40, {-1, 40, -1, -1}},
      {"some remaining", 1, "black", 3, "", 100, -3, {-1, -1, -1, -1}},
      {"level above capacity is capped", 1, "black", 3, "", 100, 150, {100, -1, -1, -1}},
      {"capacity unknown", 1, "black", 3, "", -2, 40, {-1, -1, -1, -1}},
      {"capacity zero", 1, "black", 3, "", 0, 40, {-1, -1, -1, -1}},
      {"huge level does not overflow", 1, "black", 3, "", huge, huge, {100, -1, -1, -1}},
      {"huge level over a small capacity", 1, "black", 3, "", 3, huge, {100, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawValues raw;
    AddSupply(raw, "1.1", c.colorant, 3, c.kind, c.descr, c.max, c.level);
    if (*c.colorantName) raw["1.3.6.1.2.1.43.12.1.1.4.1." + std::to_string(c.colorant)] = c.colorantName;
    PrinterReading r;
    applySupplies(r, supplyRowsFromRaw(raw));
    EXPECT_EQ(TonersOf(r), c.want);
  }
}

TEST(Supplies, NormalizeColour) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"preto", "black"},
      {"NEGRO", "black"},
      {"Amarelo", "yellow"},
      {"Tóner amarillo", "yellow"},
      {"toner-magenta", "magenta"},
      {"12cyan", "cyan"},
      {"ciano/preto", "cyan"},  // the first colour word wins
      {"Blackish", ""},
      {"négro", ""},  // the accent splits the word
      {"Drum Unit", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalizeColour(text), want);
  }
}

TEST(Supplies, IndexHelpers) {
  const std::tuple<const char*, const char*, bool> order[] = {
      {"1.2", "1.10", true}, {"1.10", "1.2", false}, {"1", "1.1", true},   {"1.1", "1", false},
      {"2.1", "10.1", true}, {"1.1", "1.1", false},  {"x.3", "1.1", true},  // a part that does not parse is 0
  };
  for (const auto& [a, b, want] : order) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    EXPECT_EQ(compareIndex(a, b), want);
  }
  using Split = std::optional<std::pair<std::string, std::string>>;
  const std::string t(kSuppliesTable);
  EXPECT_EQ(splitSupplyOID(t + ".9.1.10", t), (Split{{"9", "1.10"}}));
  EXPECT_EQ(splitSupplyOID(t + ".9.7", t), (Split{{"9", "7"}}));
  EXPECT_EQ(splitSupplyOID(t + ".9", t), Split{});
  EXPECT_EQ(splitSupplyOID(t + ".9.", t), Split{});
  EXPECT_EQ(splitSupplyOID(t + "0.9.1.1", t), Split{});
  EXPECT_EQ(splitIndex("1.5"), (std::pair<std::string, std::string>{"1", "5"}));
  EXPECT_EQ(splitIndex("2.1.3"), (std::pair<std::string, std::string>{"2", "1.3"}));
  EXPECT_EQ(splitIndex("7"), (std::pair<std::string, std::string>{"1", "7"}));
}

TEST(Supplies, TypeNames) {
  const std::pair<int64_t, const char*> cases[] = {
      {3, "toner"},    {4, "waste_box"}, {6, "ink"},    {9, "drum"},   {10, "developer"}, {12, "wax"},  {16, "corona"},
      {18, "cleaner"}, {20, "transfer"}, {21, "toner"}, {22, "fuser"}, {0, "other"},      {1, "other"}, {23, "other"}};
  for (const auto& [code, want] : cases) EXPECT_EQ(supplyTypeName(code), want) << code;
}

TEST(Supplies, FixedIndexFallbackIsAPercentOrUnknown) {
  RawValues raw = {{Cell(9, "1.1"), "120"}, {Cell(8, "1.1"), "100"}, {Cell(9, "1.2"), "-3"},
                   {Cell(8, "1.2"), "100"}, {Cell(9, "1.3"), "50"},  {Cell(8, "1.3"), "0"}};
  PrinterReading r;
  r.TonerYellow = 33;  // overwritten: supply 1.4 is absent
  applyPositionalToner(r, raw);
  EXPECT_EQ(TonersOf(r), (Toners{100, -1, -1, -1}));
  applyPositionalToner(
      r,
      {{Cell(9, "1.1"), "9223372036854775807"}, {Cell(8, "1.1"), "1"}, {Cell(9, "1.4"), "37"}, {Cell(8, "1.4"), "50"}});
  EXPECT_EQ(TonersOf(r), (Toners{100, -1, -1, 74}));

  EXPECT_EQ(tonerPct(raw, "." + Cell(9, "1.1"), Cell(8, "1.1")), 120);
  EXPECT_EQ(tonerPct({{"1.1", "9223372036854775807"}, {"1.2", "1"}}, "1.1", "1.2"),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(tonerPct({{"1.1", "12"}, {"1.2", "junk"}}, "1.1", "1.2"), -1);
}

TEST(Supplies, ProbedMarkersFillOnlyUnknownToners) {
  using probe::Marker;
  using probe::MarkerSet;
  struct Case {
    const char* name;
    std::optional<MarkerSet> markers;
    int64_t blackBefore;
    Toners want;
  };
  const MarkerSet set{.Entries = {Marker{.Colour = "black", .Level = 40}, Marker{.Colour = "cyan", .Level = 0},
                                  Marker{.Colour = "Magenta", .Level = 20}, Marker{.Colour = "yellow", .Level = -1}}};
  const Case cases[] = {
      {"known level stays", set, 55, {55, 0, -1, -1}},
      {"unknown level filled", set, -1, {40, 0, -1, -1}},
      {"no markers", std::nullopt, -1, {-1, -1, -1, -1}},
      {"unusable set", MarkerSet{.Entries = {Marker{.Colour = "", .Level = 40}}}, -1, {-1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterReading r;
    r.TonerBlack = c.blackBefore;
    applyProbedMarkers(r, c.markers);
    EXPECT_EQ(TonersOf(r), c.want);
  }
}

TEST(Values, PrintableTextsAndIntegers) {
  EXPECT_EQ(printableString("  ACME\tLP\r\n4000\x01\x7f \xff\xfe"
                            "caf\xc3\xa9 \xef\xbf\xbd "),
            "ACME LP  4000 café");
  auto vb = [](uint8_t type, int64_t i, uint64_t u, std::string bytes, std::string name = ".1.3.6") {
    snmpx::VarBind v;
    v.Name = std::move(name);
    v.Type = type;
    v.Int = i;
    v.Uint = u;
    v.Bytes = std::move(bytes);
    return v;
  };
  namespace asn = snmpx::asn;
  EXPECT_EQ(pduValue(vb(asn::Integer, -3, 0, "")), "-3");
  EXPECT_EQ(pduValue(vb(asn::Counter64, 0, 18446744073709551615ull, "")), "18446744073709551615");
  EXPECT_EQ(pduValue(vb(asn::ObjectIdentifier, 0, 0, ".1.3.6.1.4.1.99999")), ".1.3.6.1.4.1.99999");
  EXPECT_EQ(pduValue(vb(asn::IPAddress, 0, 0, "10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(pduValue(vb(asn::Opaque, 0, 0, std::string("\x01\xff", 2))), "[1 255]");

  const std::tuple<const char*, int64_t> ints[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", -99},
      {"", -99},
      {"1.5", -99},
      {"0x10", -99},
      {"-", -99},
      {"1 2", -99},
  };
  for (const auto& [text, want] : ints) EXPECT_EQ(toInt(text, -99), want) << text;

  // Digits that only printableString joins are no number; blanks and
  // control bytes around them are trimmed as ever.
  const struct {
    std::string bytes;
    uint8_t type;
    const char* text;
    bool joined;
    int64_t total;
  } numbers[] = {
      {std::string("\x01\x32\x00\x33\x34\x02\x35\x00", 8), asn::OctetString, "2345", true, -1},
      {std::string("12\xff"
                   "34",
                   5),
       asn::OctetString, "1234", true, -1},
      {"12\t34", asn::OctetString, "12 34", false, -1},
      {std::string("\x00 1234\r\n\x00", 9), asn::OctetString, "1234", false, 1234},
      {"\xff+17 ", asn::OctetString, "+17", false, 17},
      {std::string("A\x00"
                   "B7",
                   4),
       asn::OctetString, "AB7", false, -1},  // a text, not a number
      {"4711", asn::OctetString, "4711", false, 4711},
      {std::string("1\x00"
                   "2",
                   3),
       asn::Opaque, "[49 0 50]", false, -1},
  };
  for (const auto& n : numbers) {
    const snmpx::VarBind b = vb(n.type, 0, 0, n.bytes, ".1.3.6.1.2.1.43.10.2.1.4.1.1");
    EXPECT_EQ(pduValue(b), n.text);
    EXPECT_EQ(joinsDigits(b, pduValue(b)), n.joined) << n.text;
    RawValues raw;
    NotNumbers junk;
    storeBinding(raw, b, &junk);
    EXPECT_EQ(raw.at("1.3.6.1.2.1.43.10.2.1.4.1.1"), n.text);  // the text stays as it is
    PrinterReading r;
    applyScalars(r, numericView(raw, junk));
    EXPECT_EQ(r.TotalPages, n.total) << n.text;
  }

  RawValues raw;
  storeBinding(raw, vb(asn::OctetString, 0, 0, "lp", ".1.3.6.1.2.1.1.5.0"));
  storeBinding(raw, vb(asn::NoSuchInstance, 0, 0, "", ".1.3.6.1.2.1.1.6.0"));
  EXPECT_EQ(raw, (RawValues{{"1.3.6.1.2.1.1.5.0", "lp"}}));
}

}  // namespace
}  // namespace corvane::collector::detail

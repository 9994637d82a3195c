#include <gtest/gtest.h>

#include "collector/detail.h"
#include "collector/test_util.h"

namespace corvane::collector::detail {
namespace {

using testutil::Cell;
using testutil::LoadRaw;
using Rows = std::vector<tmpl::ConsumableReading>;
using Counters = std::vector<tmpl::CounterReading>;

// applyRawSNMP as the driver calls it after its walks: rows from the table.
PrinterReading Apply(const RawValues& raw, const profile::Resolved* p = nullptr, const tmpl::Template* t = nullptr) {
  PrinterReading r;
  applyRawSNMP(r, raw, p, t, supplyRowsFromRaw(raw));
  return r;
}

profile::Counter Counter(std::string key, std::string oid, std::string name = "", std::string unit = "") {
  return profile::Counter{.Key = std::move(key),
                          .Name = std::move(name),
                          .Unit = std::move(unit),
                          .Sources = {profile::Source{.OID = std::move(oid)}}};
}

TEST(ApplyRawSNMP, ColourLaserWithoutProfileOrTemplate) {
  PrinterReading r = Apply(LoadRaw("colour_laser"));
  EXPECT_EQ(r.TotalPages, 20500);
  EXPECT_EQ(r.MonoPages, -1);
  EXPECT_EQ(r.PrinterStatus, "idle");
  EXPECT_EQ((std::vector<int64_t>{r.TonerBlack, r.TonerCyan, r.TonerMagenta, r.TonerYellow}),
            (std::vector<int64_t>{81, 45, 12, 67}));
  EXPECT_EQ(r.Consumables, (Rows{{"drum_5", "Imaging Drum Unit", "drum", 77}}));
  EXPECT_TRUE(r.Counters.empty());
}

TEST(ApplyRawSNMP, EmptySuppliesTableFallsBackToFixedIndexesUnlessTheProfileForbids) {
  // The walk gave no rows; the GET of the base OIDs still holds supply 1.1.
  const RawValues raw = {
      {Cell(9, "1.1"), "120"}, {Cell(8, "1.1"), "100"}, {Cell(9, "1.2"), "30"}, {Cell(8, "1.2"), "60"}};
  profile::Resolved unreliable;
  unreliable.Quirks.SuppliesIndexUnreliable = true;
  profile::Resolved plain;
  struct Case {
    const char* name;
    const profile::Resolved* profile;
    int64_t black, cyan;
  };
  const Case cases[] = {
      {"no profile", nullptr, 100, 50},  // 120 % capped
      {"profile without the quirk", &plain, 100, 50},
      {"suppliesIndexUnreliable", &unreliable, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterReading r;
    applyRawSNMP(r, raw, c.profile, nullptr, {});
    EXPECT_EQ(r.TonerBlack, c.black);
    EXPECT_EQ(r.TonerCyan, c.cyan);
    EXPECT_EQ(r.TonerMagenta, -1);
    EXPECT_TRUE(r.Consumables.empty());
  }
}

TEST(ApplyRawSNMP, ProfileConsumables) {
  RawValues colour = LoadRaw("colour_laser");
  colour["1.3.6.1.4.1.99999.5.1"] = "30";
  colour["1.3.6.1.4.1.99999.5.2"] = "250";
  colour["1.3.6.1.4.1.99999.5.3"] = "40";
  colour["1.3.6.1.4.1.99999.5.4"] = "80";
  colour["1.3.6.1.4.1.99999.6.1.3"] = "20";
  using profile::Consumable;
  struct Case {
    const char* name;
    std::vector<Consumable> consumables;
    std::vector<int64_t> toners;  // black, cyan, magenta, yellow
    Rows rows;
  };
  const Case cases[] = {
      {"INDEX replaces the supply row under the profile key",
       {{.Key = "drum", .Name = "Cilindro", .Type = "drum", .Resolve = " index ", .Index = 5}},
       {81, 45, 12, 67},
       {{"drum", "Cilindro", "drum", 77}}},
      {"INDEX without a type takes the row's type name, without a name the key",
       {{.Key = "unit5", .Resolve = "INDEX", .Index = 5}},
       {81, 45, 12, 67},
       {{"unit5", "unit5", "drum", 77}}},
      {"INDEX through the fixed OIDs when no row has the slot",
       {{.Key = "extra", .Type = "fuser", .Resolve = "INDEX", .Index = 9}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}}},  // level 1.9 absent: unresolved
      {"INDEX 0 is unresolved",
       {{.Key = "zero", .Type = "drum", .Resolve = "INDEX"}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}}},
      {"toner keyed _c without a pattern goes to the cyan field",
       {{.Key = "toner_c", .Type = "toner", .LevelOID = ".1.3.6.1.4.1.99999.5.1"}},
       {81, 30, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}}},
      {"OID without maxOid is a percentage, capped",
       {{.Key = "waste", .Type = "waste_box", .Resolve = "OID", .LevelOID = "1.3.6.1.4.1.99999.5.2"}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}, {"waste", "waste", "waste_box", 100}}},
      {"OID with maxOid",
       {{.Key = "belt", .Type = "transfer", .LevelOID = "1.3.6.1.4.1.99999.5.3", .MaxOID = "1.3.6.1.4.1.99999.5.4"}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}, {"belt", "belt", "transfer", 50}}},
      {"OID not fetched gives no row",
       {{.Key = "gone", .Type = "drum", .LevelOID = "1.3.6.1.4.1.99999.9.9"}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}}},
      {"COLORANT pattern that does not compile matches by colour word",
       {{.Key = "y", .Type = "cartridge", .Resolve = "colorant", .ColorantMatch = "yellow("}},
       {81, 45, 12, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}, {"y", "y", "cartridge", 67}}},
      {"COLORANT regex into the magenta field, level from an override column",
       {{.Key = "toner_m", .Resolve = "COLORANT", .ColorantMatch = "^MAG", .LevelOID = "1.3.6.1.4.1.99999.6"}},
       {81, 45, 20, 67},
       {{"drum_5", "Imaging Drum Unit", "drum", 77}}},
      {"a row with the same key is replaced in place",
       {{.Key = "drum_5", .Name = "Tambor", .Type = "drum", .LevelOID = "1.3.6.1.4.1.99999.5.1"}},
       {81, 45, 12, 67},
       {{"drum_5", "Tambor", "drum", 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile::Resolved p;
    p.Consumables = c.consumables;
    PrinterReading r = Apply(colour, &p);
    EXPECT_EQ((std::vector<int64_t>{r.TonerBlack, r.TonerCyan, r.TonerMagenta, r.TonerYellow}), c.toners);
    EXPECT_EQ(r.Consumables, c.rows);
  }
}

TEST(ApplyRawSNMP, ProfileConsumableColourMatching) {
  const RawValues mono = LoadRaw("mono_two_blacks");
  const auto rows = supplyRowsFromRaw(mono);
  // The waste box (class 4) never matches a colorant, whatever its name.
  EXPECT_EQ(rowByColorant("preto", rows)->index, "1.1");
  EXPECT_EQ(rowByColorant("waste", rows), nullptr);
  EXPECT_EQ(rowByColorant("", rows), nullptr);
  EXPECT_EQ(rowByColorant("(((", rows), nullptr);  // neither a pattern nor a colour

  RawValues byDescr;  // toners without colorant: matched by description
  byDescr[Cell(5, "1.1")] = "3";
  byDescr[Cell(6, "1.1")] = "Toner Preto";
  byDescr[Cell(5, "1.2")] = "9";
  byDescr[Cell(6, "1.2")] = "Cilindro Preto";
  EXPECT_EQ(rowByColorant("preto", supplyRowsFromRaw(byDescr))->index, "1.1");
  EXPECT_EQ(rowByColorant("cilindro", supplyRowsFromRaw(byDescr)), nullptr);

  const std::pair<profile::Consumable, const char*> colours[] = {
      {{.Key = "x", .ColorantMatch = "amarelo|yellow"}, "yellow"},
      {{.Key = " Toner-BLACK "}, "black"},
      {{.Key = "cart_m"}, "magenta"},
      {{.Key = "cart", .Name = "Ciano XL"}, "cyan"},
      {{.Key = "cart"}, ""},
  };
  for (const auto& [c, want] : colours) EXPECT_EQ(consumableColour(c), want) << c.Key;

  PrinterReading r;
  EXPECT_EQ(tonerSlot(r, {.Key = "k_k", .Type = " INK "}), &r.TonerBlack);
  EXPECT_EQ(tonerSlot(r, {.Key = "k_k", .Type = "drum"}), nullptr);
  EXPECT_EQ(tonerSlot(r, {.Key = "k"}), nullptr);
}

TEST(ApplyRawSNMP, IndexedLookups) {
  std::vector<SupplyRow> rows = {
      {.index = "1.3", .slot = "3"}, {.index = "2.3", .slot = "3"}, {.index = "2.4", .slot = "4"}};
  EXPECT_EQ(rowByIndex(3, rows)->index, "1.3");
  std::swap(rows[0], rows[1]);
  EXPECT_EQ(rowByIndex(3, rows)->index, "1.3");  // "1.N" wins over an earlier row
  EXPECT_EQ(rowByIndex(4, rows)->index, "2.4");
  EXPECT_EQ(rowByIndex(5, rows), nullptr);

  const RawValues raw = {{"1.3.6.1.4.1.5.9.1.2", "7"}, {"1.3.6.1.4.1.5.9.1.2.1.2", "8"}, {"1.3.6.1.4.1.5.8", "x"}};
  EXPECT_EQ(rawIndexed(raw, " .1.3.6.1.4.1.5.9 ", "1.2"), 7);
  EXPECT_EQ(rawIndexed(raw, "1.3.6.1.4.1.5.9.1.2", "1.2"), 7);  // already ends with the index
  EXPECT_EQ(rawIndexed(raw, "", "1.2"), std::nullopt);
  EXPECT_EQ(rawInt(raw, "1.3.6.1.4.1.5.8"), std::nullopt);  // does not parse

  // fromRow: an override column for the level, the row's capacity.
  const SupplyRow row{.index = "1.2", .slot = "2", .kind = 9, .maxCap = 10, .level = 1};
  EXPECT_EQ(fromRow(raw, {.LevelOID = "1.3.6.1.4.1.5.9"}, row), (ConsumableLevel{70, "drum_2", 9}));
  EXPECT_EQ(fromRow(raw, {}, row), (ConsumableLevel{10, "drum_2", 9}));
  EXPECT_EQ(fromRow(raw, {}, {.index = "1.2", .slot = "2", .maxCap = 0, .level = 1}),
            (ConsumableLevel{-1, "other_2", 0}));
}

TEST(ApplyRawSNMP, TemplateAndProfileCounters) {
  RawValues raw = LoadRaw("colour_laser");
  raw["1.3.6.1.2.1.43.10.2.1.4.1.1"] = "4990";
  raw["1.3.6.1.4.1.99999.7.1"] = "5000";
  raw["1.3.6.1.4.1.99999.7.2"] = "11";
  raw["1.3.6.1.4.1.99999.7.3"] = "22";
  raw["1.3.6.1.4.1.99999.7.4"] = "150";
  raw["1.3.6.1.4.1.99999.7.5"] = "100";
  profile::Resolved p;
  p.Counters = {Counter("TOTAL", "1.3.6.1.4.1.99999.7.1"), Counter("scans", "1.3.6.1.4.1.99999.7.3", "Scans"),
                Counter("fax", "1.3.6.1.4.1.99999.7.2", "", "pages")};
  tmpl::Template t{
      .Consumables = {{"belt", "Correia", "transfer", ".1.3.6.1.4.1.99999.7.4", ".1.3.6.1.4.1.99999.7.5"},
                      {"pct", "Pct", "other", "1.3.6.1.4.1.99999.7.2", ""},
                      {"gone", "Gone", "other", "1.3.6.1.4.1.99999.8.1", ""}},
      .Counters = {{"scans", "Digitalizações", ".1.3.6.1.4.1.99999.7.2"}, {"none", "None", "1.3.6.1.4.1.1.1"}},
  };
  PrinterReading r = Apply(raw, &p, &t);
  EXPECT_EQ(r.TotalPages, 5000);  // the profile's TOTAL beats prtMarkerLifeCount
  // Template rows follow the supplies rows; the maximum is not a cap here.
  EXPECT_EQ(r.Consumables, (Rows{{"drum_5", "Imaging Drum Unit", "drum", 77},
                                 {"belt", "Correia", "transfer", 150},
                                 {"pct", "Pct", "other", 11},
                                 {"gone", "Gone", "other", -1}}));
  // Template counters first; the profile's "scans" loses to the template's.
  EXPECT_EQ(r.Counters,
            (Counters{{"scans", "Digitalizações", 11, ""}, {"none", "None", -1, ""}, {"fax", "fax", 11, "pages"}}));

  PrinterReading templateOnly = Apply(raw, nullptr, &t);
  EXPECT_EQ(templateOnly.TotalPages, 4990);
  EXPECT_EQ(templateOnly.Counters.size(), 2u);
}

TEST(ApplyRawSNMP, ScalarsStatusSerialAndPageFallbacks) {
  struct Case {
    const char* name;
    RawValues raw;
    int64_t total;
    std::string status, serial;
  };
  const std::string serial = "1.3.6.1.2.1.43.5.1.1.17.";
  const Case cases[] = {
      {"nothing", {}, -1, "idle", ""},
      {"status 1", {{"1.3.6.1.2.1.25.3.5.1.1.1", "1"}}, -1, "idle", ""},
      {"status 4", {{"1.3.6.1.2.1.25.3.5.1.1.1", "4"}}, -1, "printing", ""},
      {"status 5", {{"1.3.6.1.2.1.25.3.5.1.1.1", "5"}}, -1, "warmup", ""},
      {"status 7 ends idle", {{"1.3.6.1.2.1.25.3.5.1.1.1", "7"}}, -1, "idle", ""},
      {"blank general serial, vendor serial",
       {{serial + "1", "  "}, {"1.3.6.1.4.1.367.3.2.1.2.1.4.0", " RIC123 "}},
       -1,
       "idle",
       "RIC123"},
      {"smallest serial key in byte order",
       {{serial + "1", " "}, {serial + "2", "C2"}, {serial + "10", "B10"}},
       -1,
       "idle",
       "B10"},
      {"vendor page count when the marker count is missing",
       {{"1.3.6.1.4.1.1248.1.2.2.44.1.1.2.1.1.1.1", "777"}},
       777,
       "idle",
       ""},
      {"marker count beats the vendor page count",
       {{"1.3.6.1.2.1.43.10.2.1.4.1.1", "5"}, {"1.3.6.1.4.1.1248.1.2.2.44.1.1.2.1.1.1.1", "777"}},
       5,
       "idle",
       ""},
      {"largest life count when marker 1 is unusable",
       {{"1.3.6.1.2.1.43.10.2.1.4.1.1", "x"},
        {"1.3.6.1.2.1.43.10.2.1.4.1.2", "30"},
        {"1.3.6.1.2.1.43.10.2.1.4.2.1", "300"}},
       300,
       "idle",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterReading r = Apply(c.raw);
    EXPECT_EQ(r.TotalPages, c.total);
    EXPECT_EQ(r.PrinterStatus, c.status);
    EXPECT_EQ(r.SerialNumber, c.serial);
  }
  // A negative count read from the device is unknown; the largest life
  // count still stands in for a missing total.
  const struct {
    const char* total;
    const char* mono;
    const char* colour;
    std::vector<int64_t> want;
  } counts[] = {
      {"100", "-5", "-3", {100, -1, -1}},
      {"-1", "60", "40", {60, 60, 40}},
      {"-7", "-2", "0", {0, -1, 0}},
  };
  for (const auto& c : counts) {
    PrinterReading r = Apply({{"1.3.6.1.2.1.43.10.2.1.4.1.1", c.total},
                              {"1.3.6.1.2.1.43.10.2.1.4.1.2", c.mono},
                              {"1.3.6.1.2.1.43.10.2.1.4.1.3", c.colour}});
    EXPECT_EQ((std::vector<int64_t>{r.TotalPages, r.MonoPages, r.ColorPages}), c.want) << c.total;
  }

  PrinterReading r;
  applyScalars(r, {{"1.3.6.1.2.1.25.3.5.1.1.1", "junk"}});
  EXPECT_EQ(r.PrinterStatus, "unknown");  // the last step of applyRawSNMP makes it idle
  EXPECT_EQ(pageCountFromRaw({}), -1);
}

}  // namespace
}  // namespace corvane::collector::detail

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "probe/detail.h"
#include "probe/probe.h"
#include "probe/test_util.h"

namespace corvane::probe {
namespace {

using namespace detail;

TEST(CleanValue, WhiteSpaceParenthesesAndEdgePunctuation) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  (  HL-L2350DW    series  )  ", "HL-L2350DW series"},
      {"--LaserJet 400:-", "LaserJet 400"},
      {"\tMFC\n\nJ6945DW\r", "MFC J6945DW"},
      {"((double))", "(double)"},  // parentheses are dropped once only
      {"(left only", "(left only"},
      {"_,;: ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanValue(c.in), c.want) << c.in;
}

TEST(CleanHostname, SuffixesAddressesAndThePattern) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"BRW0080927AFBCE.local.", "BRW0080927AFBCE"},
      {"NPI3A4F2B.LOCAL", "NPI3A4F2B"},
      {"printer.Local", "printer.Local"},  // only .local and .LOCAL are dropped
      {"192.168.1.20", ""},
      {"fe80::1", ""},
      {"-HP LaserJet (Sala 3)-", "HP LaserJet (Sala 3)"},
      {"Impressora Recepção", "Impressora Recepção"},  // Unicode letters are fine
      {"my/printer", ""},
      {".local", ""},
      {std::string(129, 'a'), ""},
      {std::string(128, 'a'), std::string(128, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanHostname(c.in), c.want) << c.in;
}

TEST(IsPlausibleSerial, PatternJunkAndRepeatedCharacters) {
  struct Case {
    std::string serial;
    bool want;
  };
  const Case cases[] = {
      {"CN12-34567", true},
      {"E78451K9N123456", true},
      {"XXXX", false},
      {"0000", false},
      {"N/A", false},
      {"abc", false},
      {"Unknown", false},
      {"NotSet", false},
      {"SerialNumber", false},
      {"000000000000", false},
      {"-ABCD", false},
      {"AB CD", false},
      {"ABCD", true},
      {std::string(32, 'a') + "b", false},
      {"A1234567890123456789012345678901", true},  // 32 characters
  };
  for (const auto& c : cases) EXPECT_EQ(isPlausibleSerial(c.serial), c.want) << c.serial;
}

TEST(IsModelNoise, NoiseWordsAndTheSingleWordPrinter) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"Printer", true},
      {"  ", true},
      {"HP Wi-Fi Direct", true},
      {"Built-in Ethernet 10/100", true},
      {"IPP Everywhere", true},
      {"AirPrint", true},
      {"Brother HL-L2350DW printer", false},
      {"Brother HL-L2350DW", false},
      {"Network Printer", false},  // "printer" counts only alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isModelNoise(c.text), c.want) << c.text;
    EXPECT_EQ(IsModelNoise(c.text), c.want) << c.text;
  }
}

TEST(DetectBrand, TableOrderWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Hewlett-Packard HP LaserJet", "Hewlett-Packard"},
      {"KONICA MINOLTA bizhub C258", "Konica Minolta"},
      {"Kyocera ECOSYS M2040dn", "Kyocera"},
      {"hp officejet", "HP"},
      {"Sharp MX-3050N with Brother inside", "Brother"},  // table order, not text order
      {"Shpx", "HP"},                                     // plain substring search: "hp" anywhere
      {"ACME LaserPrint", ""},
      {"OKI C332", "Oki"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectBrand(c.text), c.want) << c.text;
}

TEST(TrimLeadingBrand, RepeatedBrandsButNeverDownToNothing) {
  struct Case {
    const char* model;
    const char* brand;
    const char* want;
  };
  const Case cases[] = {
      {"HP HP LaserJet 400", "HP", "LaserJet 400"},
      {"hp-LaserJet", "HP", "LaserJet"},
      {"HP", "HP", "HP"},
      {"HP -_ ", "HP", "HP -_"},
      {"HP HP", "HP", "HP"},
      {"Canon_MF643C", "Canon", "MF643C"},
      {"LaserJet HP", "HP", "LaserJet HP"},
      {"  Brother HL-1110  ", "", "Brother HL-1110"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimLeadingBrand(c.model, c.brand), c.want) << c.model;
}

TEST(SplitMakeAndModel, BrandOrNothing) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitMakeAndModel(" Brother  HL-L8360CDW series "), P("Brother", "HL-L8360CDW series"));
  EXPECT_EQ(splitMakeAndModel("ACME LaserPrint 4000dn"), P("", "ACME LaserPrint 4000dn"));
  EXPECT_EQ(splitMakeAndModel("Hewlett-Packard HP LaserJet"), P("Hewlett-Packard", "HP LaserJet"));
}

TEST(ParseDeviceID, FieldsKeysAndEmptyValues) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<DeviceId> want;
  };
  const Case cases[] = {
      {"full", "MFG:Hewlett-Packard;MDL:HP LaserJet 400 M401dne;CMD:PJL,PCL,POSTSCRIPT;SN:CNCF123456;",
       DeviceId{"Hewlett-Packard", "HP LaserJet 400 M401dne", "CNCF123456"}},
      {"long keys, any case, spaces", " manufacturer : Brother ; Model:HL-L2350DW ;SerialNumber: E123 ",
       DeviceId{"Brother", "HL-L2350DW", "E123"}},
      {"SER and SERN", "SER:1;SERN:2", DeviceId{"", "", "2"}},  // a later field overwrites
      {"value with a colon", "MDL:Model:X;", DeviceId{"", "Model:X", ""}},
      {"empty values skipped", "MFG: ;MDL:;SN:  ;CMD:PCL", std::nullopt},
      {"only CMD and CLS", "CMD:PCL,PJL;CLS:PRINTER;", std::nullopt},
      {"no colons", "MFG;MDL", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDeviceID(c.in), c.want);
  }
}

TEST(Normalize, CleansDerivesTheBrandAndTrimsIt) {
  struct Case {
    const char* name;
    Identity in;
    Identity want;
  };
  const Case cases[] = {
      {"brand from the model", {.Model = "Brother HL-L2350DW"}, {.Manufacturer = "Brother", .Model = "HL-L2350DW"}},
      {"model equal to the brand stays", {.Manufacturer = "HP", .Model = "HP"}, {.Manufacturer = "HP", .Model = "HP"}},
      {"repeated brand",
       {.Manufacturer = "HP", .Model = "HP HP LaserJet 400"},
       {.Manufacturer = "HP", .Model = "LaserJet 400"}},
      {"no brand known", {.Model = " (ACME  4000) "}, {.Model = "ACME 4000"}},
      {"junk serial, uuid and hostname cleaned",
       {.Serial = "N/A", .UUID = " 1234-abcd ", .Hostname = "npi.local.", .State = " idle ", .Source = "x"},
       {.UUID = "1234-abcd", .Hostname = "npi", .State = " idle ", .Source = "x"}},
      {"serial kept", {.Serial = " CN12-34567 "}, {.Serial = "CN12-34567"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity got = c.in;
    Normalize(got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(DisplayName, ManufacturerOnlyWhenTheModelLacksIt) {
  EXPECT_EQ(DisplayName({.Manufacturer = "Canon", .Model = "canon MF643C"}), "canon MF643C");
  EXPECT_EQ(DisplayName({.Manufacturer = "Canon", .Model = "MF643C"}), "Canon MF643C");
  EXPECT_EQ(DisplayName({.Model = "MF643C"}), "MF643C");
  EXPECT_EQ(DisplayName({.Manufacturer = "Canon"}), "");
}

TEST(Merge, FillsGapsAndJoinsSources) {
  MarkerSet ms{{{"Black", "black", "toner", 40}}, {"none"}};
  Identity target{.Model = "HL-1", .State = "idle", .Source = "ipp:631/ipp/print+mdns"};
  Identity other{.Manufacturer = "Brother",
                 .Model = "other",
                 .Serial = "E123",
                 .Hostname = "brw",
                 .State = "error",
                 .Source = "mdns",
                 .Markers = ms};
  merge(target, &other);
  EXPECT_EQ(target, (Identity{.Manufacturer = "Brother",
                              .Model = "HL-1",
                              .Serial = "E123",
                              .Hostname = "brw",
                              .State = "idle",
                              .Source = "ipp:631/ipp/print+mdns",
                              .Markers = ms}));
  Identity web{.Source = "ews:/info"};
  merge(target, &web);
  EXPECT_EQ(target.Source, "ipp:631/ipp/print+mdns+ews:/info");
  Identity empty;
  merge(empty, &web);
  EXPECT_EQ(empty.Source, "ews:/info");
  merge(empty, nullptr);
  EXPECT_EQ(empty.Source, "ews:/info");
}

TEST(Predicates, WorthKeepingNeedsAnIdentifierOrAHostname) {
  EXPECT_FALSE(worthKeeping({.UUID = "u", .State = "idle", .Markers = MarkerSet{}}));
  EXPECT_TRUE(worthKeeping({.Serial = "E123"}));
  EXPECT_TRUE(worthKeeping({.Hostname = "brw"}));
  EXPECT_FALSE(informative({.Hostname = "brw"}));
}

TEST(MarkerSet, UsableNeedsALevelAndAColour) {
  EXPECT_FALSE((MarkerSet{{{"a", "", "toner", 50}, {"b", "black", "toner", -1}}, {}}).Usable());
  EXPECT_TRUE((MarkerSet{{{"a", "", "toner", 50}, {"b", "black", "toner", 0}}, {}}).Usable());
}

TEST(IdentityJSON, EmptyKeysAreLeftOutButLevelsStay) {
  Identity id{.Manufacturer = "Brother",
              .Model = "HL-1",
              .Source = "ipp:80/",
              .Markers = MarkerSet{{{"Black", "black", "", -1}}, {}}};
  nlohmann::ordered_json j = id;
  EXPECT_EQ(base::DumpJSON(j), R"({"manufacturer":"Brother","model":"HL-1","source":"ipp:80/",)"
                               R"("markers":{"entries":[{"name":"Black","colour":"black","level":-1}]}})");
  nlohmann::json plain = Identity{};
  EXPECT_EQ(base::DumpJSON(plain), "{}");
}

}  // namespace
}  // namespace corvane::probe

// The collection driver's steps that need no printer: the request list,
// the model and serial texts, the web page's words, the probe identity into
// the reading, and the walk description.

#include <gtest/gtest.h>

#include "collector/detail.h"
#include "collector/test_util.h"

namespace corvane::collector::detail {
namespace {

// Spelled here on their own, so that a wrong constant of the package shows.
namespace oid {
constexpr const char* kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr const char* kDeviceDescr1 = "1.3.6.1.2.1.25.3.2.1.3.1";
constexpr const char* kDeviceDescr2 = "1.3.6.1.2.1.25.3.2.1.3.2";
constexpr const char* kPrinterName1 = "1.3.6.1.2.1.43.5.1.1.16.1";
constexpr const char* kEpsonModel = "1.3.6.1.4.1.1248.1.1.3.1.3.0";
}  // namespace oid

TEST(RequestOIDs, BaseListThenProfileWithoutRepeatsThenTemplateAsGiven) {
  const auto base = requestOIDs(nullptr, nullptr);
  ASSERT_EQ(base.size(), 24u);
  EXPECT_EQ(base.front(), oid::kSysDescr);
  EXPECT_EQ(base[20], "1.3.6.1.2.1.25.3.5.1.1.1");
  EXPECT_EQ(base.back(), "1.3.6.1.4.1.1248.1.2.2.44.1.1.2.1.1.1.1");

  profile::Resolved p;
  p.Identity.Serial = {{.OID = "1.3.6.1.2.1.43.5.1.1.17.1"}, {.OID = ".1.3.6.1.4.1.99999.9.1.0"}};
  p.Counters = {{.Key = "TOTAL", .Sources = {{.OID = "1.3.6.1.4.1.99999.9.1.0"}, {.OID = "1.3.6.1.4.1.99999.9.2.0"}}}};
  tmpl::Template t;
  t.Consumables = {{.Key = "k", .OID = ".1.3.6.1.4.1.99999.8.1.0", .MaxOID = ".1.3.6.1.4.1.99999.8.2.0"},
                   {.Key = "c", .OID = "1.3.6.1.4.1.99999.8.1.0"}};
  t.Counters = {{.Key = "pages", .OID = "1.3.6.1.2.1.1.1.0"}};

  auto oids = requestOIDs(&p, &t);
  std::vector<std::string> tail(oids.begin() + 24, oids.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"1.3.6.1.4.1.99999.9.1.0", "1.3.6.1.4.1.99999.9.2.0", "1.3.6.1.4.1.99999.8.1.0",
                                      "1.3.6.1.4.1.99999.8.2.0", "1.3.6.1.4.1.99999.8.1.0", "1.3.6.1.2.1.1.1.0"}));
}

TEST(BestSNMPModel, FirstUsefulTextInModelOrder) {
  struct Case {
    const char* name;
    RawValues raw;
    const char* want;
  };
  const Case cases[] = {
      {"device descr first",
       {{oid::kSysDescr, "ACME sys"}, {oid::kDeviceDescr1, " ACME LP 2100 "}, {oid::kPrinterName1, "x"}},
       "ACME LP 2100"},
      {"noise and blanks skipped",
       {{oid::kDeviceDescr1, "Built-in Ethernet"}, {oid::kDeviceDescr2, "   "}, {oid::kPrinterName1, "ACME MF 40"}},
       "ACME MF 40"},
      {"vendor text before sysDescr",
       {{oid::kEpsonModel, "EPSON L3250"}, {oid::kSysDescr, "EPSON Built-in"}},
       "EPSON L3250"},
      {"sysDescr last", {{oid::kSysDescr, "ACME ColorPrint 700"}}, "ACME ColorPrint 700"},
      {"nothing", {{"1.3.6.1.2.1.1.5.0", "host"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bestSNMPModel(c.raw), c.want) << c.name;
}

TEST(SerialFromText, PatternsInOrder) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"ACME LP 2100; S/N: AB12CD34", "AB12CD34"},
      {"ACME; s/n:xy9876", "xy9876"},
      {"ACME Serial Number: Q1W2E3R4T5", "Q1W2E3R4T5"},
      {"ACME serial 12345", "12345"},
      {"ACME SN: ZZ9988", "ZZ9988"},
      {"ACME SNO 4455AA", "4455AA"},
      {"ACME; S/N: ABC", ""},    // too short
      {"ACMESN: 99887766", ""},  // SN inside a word
      {"ACME Network Printer", ""},
      {"S/N: ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRST"},  // 20 at most
  };
  for (const auto& c : cases) EXPECT_EQ(serialFromText(c.text), c.want) << c.text;
}

TEST(ExtractSerialFromSysDescr, FirstTextWithASerialWinsAndIsLogged) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger logger("[collector] ", sink);
  PrinterReading r;
  r.IP = "10.0.0.5";
  r.RawSnmp = {{oid::kSysDescr, "ACME LP 2100"},
               {oid::kDeviceDescr1, "ACME LP 2100 SN: HD11111"},
               {oid::kPrinterName1, "S/N: PN22222"}};
  EXPECT_TRUE(extractSerialFromSysDescr(logger, r));
  EXPECT_EQ(r.SerialNumber, "HD11111");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(sink->Lines()[0].ends_with(" collect: serial extracted from sysDescr: ip=10.0.0.5 serial=\"HD11111\""))
      << sink->Lines()[0];

  PrinterReading none;
  none.RawSnmp = {{oid::kSysDescr, "ACME LP 2100"}};
  EXPECT_FALSE(extractSerialFromSysDescr(logger, none));
  EXPECT_EQ(none.SerialNumber, "");
}

TEST(StatusFromPage, WordsInPriorityOrder) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"<p>Status: READY</p>", "idle"},
      {"<h1>404 Not Found</h1> printer idle", "idle"},
      {"Printing page 3 (paper jam earlier)", "printing"},
      {"Paper JAM in tray 2", "error"},
      {"Error: cover open, ready soon", "idle"},  // ready outranks error
      {"<html>Welcome</html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusFromPage(c.body), c.want) << c.body;
}

TEST(ApplyResolvedIdentity, IdentityFieldsAndTheStateWhileUnknown) {
  probe::Identity id;
  id.Manufacturer = "Brother";
  id.Model = "HL-L8360CDW";
  id.Serial = "E78451K9N123456";
  id.Hostname = "office-printer";
  id.Source = "ipp:631/ipp/print";
  id.Markers = probe::MarkerSet{.Entries = {{"Black Toner", "black", "toner", 37}}};

  struct Case {
    const char* name;
    std::string status, state, source;
    const char* want;
  };
  const Case cases[] = {
      {"state word", "unknown", "printing", "ipp:631/ipp/print", "printing"},
      {"probe without a state", "unknown", "", "mdns", "idle"},
      {"empty status too", "", "", "ews:/", "idle"},
      {"snmp alone says nothing", "unknown", "", "snmp", "unknown"},
      {"no source", "unknown", "", "", "unknown"},
      {"known status stays", "error", "idle", "ipp:631/ipp/print", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterReading r;
    r.PrinterStatus = c.status;
    r.SerialNumber = "REJECTED-BY-RULES";
    probe::Identity i = id;
    i.State = c.state;
    i.Source = c.source;
    applyResolvedIdentity(r, i);
    EXPECT_EQ(r.PrinterStatus, c.want);
    EXPECT_EQ(r.Manufacturer, "Brother");
    EXPECT_EQ(r.Model, "Brother HL-L8360CDW");
    EXPECT_EQ(r.SerialNumber, "E78451K9N123456");
    EXPECT_EQ(r.Hostname, "office-printer");
    EXPECT_EQ(r.IdentitySource, c.source);
    EXPECT_EQ(r.TonerBlack, 37);
    EXPECT_EQ(r.SysDescr, "Brother HL-L8360CDW");
  }

  PrinterReading r;
  r.SysDescr = "ACME LP 2100; FW 1.0";
  r.TonerBlack = 80;
  applyResolvedIdentity(r, id);
  EXPECT_EQ(r.SysDescr, "ACME LP 2100; FW 1.0");
  EXPECT_EQ(r.TonerBlack, 80);  // SNMP levels are not replaced by markers
}

TEST(ResolveFirmware, SourcesThenTheSelectorPattern) {
  profile::Resolved p;
  p.Selector.SysDescrRegex = R"(FW (?P<firmware>[0-9.]+))";
  RawValues raw = {{"1.3.6.1.4.1.99999.7.0", "7.2.0"}};
  EXPECT_EQ(resolveFirmware(p, raw, "ACME LP 2100", "ACME LP 2100; FW 1.02"), "1.02");
  EXPECT_EQ(resolveFirmware(p, raw, "ACME LP 2100 FW 3.1", "ACME LP 2100; FW 1.02"), "3.1");
  EXPECT_EQ(resolveFirmware(p, raw, "", "no version"), "");
  p.Identity.Firmware = {{.OID = "1.3.6.1.4.1.99999.7.0"}};
  EXPECT_EQ(resolveFirmware(p, raw, "", "ACME LP 2100; FW 1.02"), "7.2.0");
}

TEST(DescribeWalk, CountAndCap) {
  EXPECT_EQ(DescribeWalk(212, false, 3000), "212 OIDs");
  EXPECT_EQ(DescribeWalk(3000, true, 3000), "3000 OIDs (TRUNCATED at cap 3000)");
}

}  // namespace
}  // namespace corvane::collector::detail

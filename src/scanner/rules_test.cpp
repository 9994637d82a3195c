#include <gtest/gtest.h>

#include "scanner/scanner.h"

namespace corvane::scanner {
namespace {

constexpr const char* kPageCounter = "1.3.6.1.2.1.43.10.2.1.4.1.1";
constexpr const char* kPrinterName = "1.3.6.1.2.1.43.5.1.1.16.1";
constexpr const char* kHrDevice1 = "1.3.6.1.2.1.25.3.2.1.3.1";
constexpr const char* kHrDevice2 = "1.3.6.1.2.1.25.3.2.1.3.2";
constexpr const char* kCanonObject = "1.3.6.1.4.1.1602.1.1.1.1.0";

TEST(IsPrinterDevice, PortsSnmpAndTheWebCheckInOrder) {
  struct Case {
    const char* name;
    std::vector<int> ports;
    std::string descr;
    std::string modelDescr;
    bool mib;
    bool page;  // what the web check answers
    bool want;
    bool wantWebCheck;
  };
  const Case cases[] = {
      {"camera words veto even port 515",
       {515, 9100},
       "Hikvision Network Camera DS-2CD",
       "",
       false,
       true,
       false,
       false},
      {"515 alone, no SNMP", {515}, "", "", false, false, true, false},
      {"9100 with a printer keyword", {9100}, "Brother NC-8300h", "", false, false, true, false},
      {"9100 with the printer-MIB flag", {9100}, "Embedded OS 4.1", "", true, false, true, false},
      {"9100 and 80, no SNMP: the page decides (yes)", {9100, 80}, "", "", false, true, true, true},
      {"9100 and 80, no SNMP: the page decides (no)", {9100, 80}, "", "", false, false, false, true},
      {"9100 and 443 only: still the plain http page", {9100, 443}, "", "", false, false, false, true},
      {"9100 alone without SNMP", {9100}, "", "", false, true, false, false},
      {"631 with a printer description", {631}, "Kyocera ECOSYS M2040dn", "", false, false, true, false},
      {"443 alone", {443}, "", "", false, true, false, false},
      {"80 alone without SNMP: no web check", {80}, "", "", false, true, false, false},
      {"80 and 631 without SNMP: the page decides", {80, 631}, "", "", false, true, true, true},
      {"631 alone without SNMP: the page decides", {631}, "", "", false, false, false, true},
      {"80 with a non-printer SNMP description: the page decides", {80}, "Linux box 5.10", "", false, true, true, true},
      {"80 with a managed switch", {80}, "HPE managed switch 1920", "", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveredHost h;
    h.IP = "10.0.0.9";
    h.OpenPorts = c.ports;
    h.SnmpSysDescr = c.descr;
    h.SnmpModelDescr = c.modelDescr;
    h.HasPrinterMib = c.mib;
    int calls = 0;
    const bool got = detail::isPrinterDevice(h, [&](const std::string& ip) {
      EXPECT_EQ(ip, "10.0.0.9");
      calls++;
      return c.page;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.wantWebCheck ? 1 : 0);
  }
}

TEST(SnmpAccepts, VetoThenPrinterMibThenKeywords) {
  struct Case {
    const char* name;
    std::string descr;
    Values values;
    bool want;
  };
  const Case cases[] = {
      {"printer description", "HP LaserJet M404", {}, true},
      {"NAS is vetoed despite a page counter", "Synology DiskStation", {{kPageCounter, "12"}}, false},
      {"page counter without keywords", "Embedded 1.0", {{kPageCounter, "12"}}, true},
      {"zero page counter is no printer MIB", "Embedded 1.0", {{kPageCounter, "0"}}, false},
      {"empty printer name is no printer MIB", "Embedded 1.0", {{kPrinterName, ""}}, false},
      {"keyword only in another value", "Embedded 1.0", {{kHrDevice1, "EPSON WF-C5790"}}, true},
      {"nothing printer-like", "Linux router 4.19", {{kHrDevice1, "eth0"}}, false},
      {"'hp' inside a word is no keyword", "Graphpad server", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snmpAccepts(c.descr, c.values), c.want);
  }
}

TEST(BestModelDescr, SkipsNoiseAndBrandlessPrinterNames) {
  struct Case {
    const char* name;
    Values values;
    std::string descr;
    std::string want;
  };
  const Case cases[] = {
      {"hrDeviceDescr.1 first",
       {{kHrDevice1, " Canon iR-ADV C5535 "}, {kHrDevice2, "other"}},
       "",
       "Canon iR-ADV C5535"},
      {"interface text passed over for hrDeviceDescr.2",
       {{kHrDevice1, "Fast Ethernet network interface"}, {kHrDevice2, "Brother HL-L2350DW"}},
       "",
       "Brother HL-L2350DW"},
      {"user-given printer name passed over",
       {{kPrinterName, "Copy room 2"}, {kCanonObject, "iR C3025"}},
       "",
       "iR C3025"},
      {"printer name with a brand", {{kPrinterName, "Kyocera TASKalfa 3253ci"}}, "", "Kyocera TASKalfa 3253ci"},
      {"the description when it has a brand", {}, " Xerox WorkCentre 6515 ", "Xerox WorkCentre 6515"},
      {"nothing usable", {{kHrDevice1, ""}}, "Embedded web server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestModelDescr(c.values, c.descr), c.want);
  }
}

TEST(ExtractManufacturerModel, BrandsAndTheSixtyByteCut) {
  const std::string canon61 = "Canon imageRUNNER ADVANCE DX C5860i MFP with a long tail x" + std::string(3, 'y');
  ASSERT_EQ(canon61.size(), 61u);
  // "é" straddles bytes 60 and 61: the cut keeps 59 bytes.
  const std::string utf8 = "Epson " + std::string(53, 'a') + "é tail";
  ASSERT_EQ(utf8.size(), 66u);
  struct Case {
    const char* name;
    std::string descr;
    std::string maker, model;
  };
  const Case cases[] = {
      {"short with brand", " Brother MFC-L8900CDW ", "Brother", "Brother MFC-L8900CDW"},
      {"short without brand", "LP-4000", "", "LP-4000"},
      {"61 bytes with Canon", canon61, "Canon", canon61.substr(0, 60) + "…"},
      {"61 bytes without brand", std::string(61, 'z'), "", ""},
      {"cut never splits a character", utf8, "Epson", "Epson " + std::string(53, 'a') + "…"},
      {"cut is trimmed", "Ricoh " + std::string(53, 'b') + "  more text", "Ricoh",
       "Ricoh " + std::string(53, 'b') + "…"},
      {"long HP form first", "Hewlett-Packard HP LaserJet 4250", "Hewlett-Packard", "Hewlett-Packard HP LaserJet 4250"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [maker, model] = extractManufacturerModel(c.descr);
    EXPECT_EQ(maker, c.maker);
    EXPECT_EQ(model, c.model);
  }
}

TEST(KnownBrand, TableOrderAndSpelling) {
  EXPECT_EQ(knownBrand("KONICA MINOLTA bizhub C300i"), "Konica Minolta");
  EXPECT_EQ(knownBrand("samsung m2070"), "Samsung");
  EXPECT_EQ(knownBrand("Toshiba e-STUDIO; HP compatible"), "Toshiba");  // Toshiba comes before HP
  EXPECT_EQ(knownBrand("Lenovo LJ2405"), "");
  EXPECT_TRUE(isModelNoise("Built-in 802.11 Wi-Fi"));
  EXPECT_FALSE(isModelNoise("AirPrint"));  // noise for identities, not for the scanner
}

}  // namespace
}  // namespace corvane::scanner

#include <gtest/gtest.h>

#include "base/json.h"
#include "collector/collector.h"

namespace corvane::collector {
namespace {

TEST(PrinterReading, NewReadingIsUnknownAndOmitsEmptyKeys) {
  PrinterReading r;
  r.IP = "10.0.0.5";
  r.CollectedAt = base::Time::Now();  // never serialised
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(r)),
            R"({"ip":"10.0.0.5","totalPages":-1,"monoPages":-1,"colorPages":-1,"tonerBlack":-1,"tonerCyan":-1,)"
            R"("tonerMagenta":-1,"tonerYellow":-1,"printerStatus":"unknown"})");
}

TEST(PrinterReading, EveryKeyInFieldOrder) {
  PrinterReading r{
      .IP = "10.0.0.5",
      .TotalPages = 10,
      .MonoPages = 6,
      .ColorPages = 4,
      .TonerBlack = 81,
      .TonerCyan = 45,
      .TonerMagenta = 12,
      .TonerYellow = 67,
      .PrinterStatus = "idle",
      .SerialNumber = "CPX1",
      .RawSnmp = {{"1.3.6.1.2.1.1.5.0", "cp"}},
      .RawSnmpFull = {{"1.3.6.1.2.1.1.1.0", "ACME"}},
      .RawSnmpFullTruncated = true,
      .Consumables = {{"drum_5", "Drum", "drum", 77}},
      .Counters = {{"scans", "Scans", 3, "pages"}},
      .Manufacturer = "ACME",
      .Model = "ACME CP 700",
      .Hostname = "cp",
      .SysDescr = "ACME CP 700; FW 7",
      .IdentitySource = "snmp+mdns",
      .Firmware = "7",
      .SysObjectID = ".1.3.6.1.4.1.99999",
      .CatalogModelID = "m-1",
      .CatalogVersion = 42,
  };
  nlohmann::ordered_json j(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip",
                                            "totalPages",
                                            "monoPages",
                                            "colorPages",
                                            "tonerBlack",
                                            "tonerCyan",
                                            "tonerMagenta",
                                            "tonerYellow",
                                            "printerStatus",
                                            "serialNumber",
                                            "rawSnmp",
                                            "rawSnmpFull",
                                            "rawSnmpFullTruncated",
                                            "consumables",
                                            "counters",
                                            "manufacturer",
                                            "model",
                                            "hostname",
                                            "sysDescr",
                                            "identitySource",
                                            "firmware",
                                            "sysObjectId",
                                            "catalogModelId",
                                            "catalogVersion"}));
  EXPECT_EQ(base::DumpJSON(j["rawSnmp"]), R"({"1.3.6.1.2.1.1.5.0":"cp"})");
  EXPECT_EQ(base::DumpJSON(j["consumables"]), R"([{"key":"drum_5","name":"Drum","type":"drum","levelPct":77}])");
  EXPECT_EQ(base::DumpJSON(j["counters"]), R"([{"key":"scans","name":"Scans","value":3,"unit":"pages"}])");
  EXPECT_EQ(j["catalogVersion"], 42);
  EXPECT_EQ(nlohmann::json(r).size(), keys.size());
}

}  // namespace
}  // namespace corvane::collector

#pragma once

// The SNMP objects a printer read and a scan ask for, dotted, without a
// leading ".". Header-only, so the scanner names them from here too.

#include <string_view>

namespace corvane::collector::oids {

// The system group.
inline constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
inline constexpr std::string_view kSysObjectID = "1.3.6.1.2.1.1.2.0";
inline constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
// The host resources MIB: hrDeviceDescr.1 and .2, hrPrinterStatus.1.
inline constexpr std::string_view kDeviceDescr1 = "1.3.6.1.2.1.25.3.2.1.3.1";
inline constexpr std::string_view kDeviceDescr2 = "1.3.6.1.2.1.25.3.2.1.3.2";
inline constexpr std::string_view kPrinterStatus = "1.3.6.1.2.1.25.3.5.1.1.1";
// The printer MIB: prtGeneralPrinterName.1, the prtGeneralSerialNumber
// column and its first cell, the prtMarkerLifeCount column and its cells
// for marker 1.1 (total), 1.2 (mono) and 1.3 (colour).
inline constexpr std::string_view kPrinterName1 = "1.3.6.1.2.1.43.5.1.1.16.1";
inline constexpr std::string_view kSerialColumn = "1.3.6.1.2.1.43.5.1.1.17";
inline constexpr std::string_view kGeneralSerial = "1.3.6.1.2.1.43.5.1.1.17.1";
inline constexpr std::string_view kLifeCountColumn = "1.3.6.1.2.1.43.10.2.1.4";
inline constexpr std::string_view kLifeCountTotal = "1.3.6.1.2.1.43.10.2.1.4.1.1";
inline constexpr std::string_view kLifeCountMono = "1.3.6.1.2.1.43.10.2.1.4.1.2";
inline constexpr std::string_view kLifeCountColour = "1.3.6.1.2.1.43.10.2.1.4.1.3";
// The supplies table (prtMarkerSuppliesEntry) and the colorant names
// (prtMarkerColorantValue); level (column 9) and maximum capacity (column 8)
// of supplies 1.1 to 1.4.
inline constexpr std::string_view kSuppliesTable = "1.3.6.1.2.1.43.11.1.1";
inline constexpr std::string_view kColorantValue = "1.3.6.1.2.1.43.12.1.1.4";
inline constexpr std::string_view kSupplyLevel[4] = {"1.3.6.1.2.1.43.11.1.1.9.1.1", "1.3.6.1.2.1.43.11.1.1.9.1.2",
                                                     "1.3.6.1.2.1.43.11.1.1.9.1.3", "1.3.6.1.2.1.43.11.1.1.9.1.4"};
inline constexpr std::string_view kSupplyMax[4] = {"1.3.6.1.2.1.43.11.1.1.8.1.1", "1.3.6.1.2.1.43.11.1.1.8.1.2",
                                                   "1.3.6.1.2.1.43.11.1.1.8.1.3", "1.3.6.1.2.1.43.11.1.1.8.1.4"};
// Vendors' private MIBs: Seiko Epson's two model texts, a third object of
// that MIB kept among the raw values, its page count; Ricoh's serial.
inline constexpr std::string_view kEpsonModel = "1.3.6.1.4.1.1248.1.1.3.1.3.0";
inline constexpr std::string_view kEpsonModel2 = "1.3.6.1.4.1.1248.1.1.2.1.1.0";
inline constexpr std::string_view kEpsonInfo = "1.3.6.1.4.1.1248.1.1.2.1.7.0";
inline constexpr std::string_view kEpsonPageCount = "1.3.6.1.4.1.1248.1.2.2.44.1.1.2.1.1.1.1";
inline constexpr std::string_view kRicohSerial = "1.3.6.1.4.1.367.3.2.1.2.1.4.0";
// Other vendors' model texts, which a scan reads to classify a host: HP's
// device-id string, Brother's, Canon's and Kyocera's model names.
inline constexpr std::string_view kHPDeviceID = "1.3.6.1.4.1.11.2.3.9.1.1.7.0";
inline constexpr std::string_view kBrotherModel = "1.3.6.1.4.1.2435.2.3.9.4.2.1.5.5.1.0";
inline constexpr std::string_view kCanonModel = "1.3.6.1.4.1.1602.1.1.1.1.0";
inline constexpr std::string_view kKyoceraModel = "1.3.6.1.4.1.1347.40.10.1.1.9.1";

}  // namespace corvane::collector::oids

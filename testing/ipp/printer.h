#pragma once

// The IPP test printer: CUPS ippeveprinter started by the CTest fixture
// "ipp_printer" (testing/ipp/printer.sh) with the attributes of
// testing/ipp/printer.conf. Tests that use it name FIXTURES ipp_printer and
// RESOURCE_LOCK kIppPrinterLock; tests that expect nothing to answer on
// 127.0.0.1:631 take the same lock.

namespace corvane::testing {

inline constexpr const char* kIppPrinterIP = "127.0.0.1";
inline constexpr int kIppPrinterPort = 631;
inline constexpr const char* kIppPrinterLock = "tcp:127.0.0.1:631";
inline constexpr const char* kIppPrinterName = "Corvane Test Printer";  // printer-name and printer-info
inline constexpr const char* kIppPrinterMakeAndModel = "Brother HL-L8360CDW";
inline constexpr const char* kIppPrinterSerial = "E78451K9N123456";
// marker-names, marker-colors, marker-types, marker-levels, marker-high-levels
// as printer.conf sets them:
//   Black Toner   #000000 toner  37 / 100
//   Cyan Toner    #00FFFF toner  50 / 200
//   Magenta Toner #FF00FF toner  -3 / 100
//   Yellow Toner  #ffff00 toner 150 / 100
//   Toner Preto   none    toner   0 / 100

}  // namespace corvane::testing

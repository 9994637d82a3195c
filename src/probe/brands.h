#pragma once

// The brand and model-noise words of printer identification, one table each,
// read by the probes and by the subnet scanner.

#include <array>
#include <string>
#include <string_view>

namespace corvane::probe {

// Canonical brand spellings. First match wins, so the long forms come before
// the short ones they contain (Hewlett-Packard before HP).
inline constexpr std::array<std::string_view, 16> kBrands = {
    "Hewlett-Packard", "Konica Minolta", "Kyocera", "Brother", "Lexmark", "Samsung", "Canon",  "Epson",
    "Xerox",           "Ricoh",          "Sharp",   "Zebra",   "Oki",     "Toshiba", "Pantum", "HP",
};

// Words of texts that name a network interface rather than a printer model
// (lower case; found anywhere in the text). Longer forms such as
// "10/100/1000", "11b/g/n" or "fast ethernet" contain one of them.
inline constexpr std::array<std::string_view, 12> kInterfaceNoise = {
    "built-in", "print server", "network interface", "internal print", "10/100", "gigabit", "11b/g", "11a/b/g",
    "802.11",   "wi-fi",        "wireless lan",      "ethernet",
};

// The first brand of kBrands found anywhere in s (case ignored), in the
// table's spelling; "" when none.
std::string DetectBrand(std::string_view s);

// True when s holds a word of kInterfaceNoise (case ignored).
bool NamesInterface(std::string_view s);

}  // namespace corvane::probe

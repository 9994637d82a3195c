// Cleaning and plausibility rules, brand detection and IEEE 1284 device IDs,
// shared by every identification source.

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "probe/brands.h"
#include "base/ipv4.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

bool IsModelNoise(std::string_view s) { return isModelNoise(s); }

std::string DetectBrand(std::string_view s) {
  std::string lower = base::ToLowerASCII(s);
  for (auto brand : kBrands) {
    if (lower.find(base::ToLowerASCII(brand)) != std::string::npos) return std::string(brand);
  }
  return "";
}

bool NamesInterface(std::string_view s) {
  std::string lower = base::ToLowerASCII(s);
  for (auto word : kInterfaceNoise) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace detail {
namespace {

// Beyond the interface words: texts that name a protocol or nothing at all.
// "printer" counts only as the whole text.
constexpr std::array<std::string_view, 5> kProtocolNoise = {
    "ipp/print", "ipp everywhere", "airprint", "unknown", "printer",
};

constexpr std::array<std::string_view, 12> kSerialJunk = {
    "unknown", "none",         "n/a",        "na",       "null", "notset",
    "not-set", "000000000000", "0000000000", "00000000", "0",    "serialnumber",
};

// Patterns are compiled once; RE2 objects are safe to share between threads.
const RE2& serialPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9-]{3,31}$");
  return re;
}
// A letter or digit, then letters, digits and " .()@_-". The length limit
// (128 characters) is checked apart: as a counted repetition the Unicode
// classes make a program too big for RE2's DFA.
const RE2& hostnamePattern() {
  static const RE2 re(R"(^[\pL\pN][\pL\pN .()@_-]*$)");
  return re;
}
constexpr size_t kHostnameMaxChars = 128;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
const RE2& whiteSpaceRuns() {
  static const RE2 re(R"(\s+)");
  return re;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerASCII(s.substr(0, prefix.size())) == base::ToLowerASCII(prefix);
}

size_t wordCount(std::string_view s) {
  size_t n = 0;
  bool in = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace

std::string cleanValue(std::string_view s) {
  std::string v(base::TrimSpace(s));
  RE2::GlobalReplace(&v, whiteSpaceRuns(), " ");
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')') v = std::string(base::TrimSpace(v.substr(1, v.size() - 2)));
  return std::string(trimChars(v, " -_,;:"));
}

std::string cleanHostname(std::string_view s) {
  std::string cleaned = cleanValue(s);
  std::string_view v = cleaned;
  v = trimSuffix(v, ".");
  v = trimSuffix(v, ".local");
  v = trimSuffix(v, ".LOCAL");
  v = base::TrimSpace(v);
  if (v.empty() || runeCount(v) > kHostnameMaxChars || !RE2::FullMatch(v, hostnamePattern()) || isIPAddress(v)) {
    return "";
  }
  return std::string(v);
}

bool isIPAddress(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return base::ParseIPv4(s) || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool isPlausibleSerial(std::string_view s) {
  if (!RE2::FullMatch(s, serialPattern())) return false;
  std::string lower = base::ToLowerASCII(s);
  for (auto junk : kSerialJunk) {
    if (lower == junk) return false;
  }
  return s.find_first_not_of(s.front()) != std::string_view::npos;
}

bool isModelNoise(std::string_view s) {
  std::string v = base::ToLowerASCII(base::TrimSpace(s));
  if (v.empty() || NamesInterface(v)) return true;
  for (auto word : kProtocolNoise) {
    if (v.find(word) == std::string::npos) continue;
    // "printer" alone says nothing, but "Brother HL printer" still names a model.
    if (word == "printer" && wordCount(v) != 1) continue;
    return true;
  }
  return false;
}

std::string detectBrand(std::string_view s) { return DetectBrand(s); }

std::string trimLeadingBrand(std::string_view model, std::string_view brand) {
  std::string_view t = base::TrimSpace(model);
  if (brand.empty()) return std::string(t);
  while (brand.size() < t.size() && hasPrefixFold(t, brand)) {
    std::string_view rest = t.substr(brand.size());
    size_t skip = rest.find_first_not_of(" -_");
    if (skip == std::string_view::npos) break;  // only the brand: keep it
    t = base::TrimSpace(rest.substr(skip));
  }
  return std::string(t);
}

std::pair<std::string, std::string> splitMakeAndModel(std::string_view s) {
  std::string v = cleanValue(s);
  std::string brand = detectBrand(v);
  if (brand.empty()) return {"", v};
  return {brand, trimLeadingBrand(v, brand)};
}

std::optional<DeviceId> parseDeviceID(std::string_view s) {
  if (base::TrimSpace(s).empty()) return std::nullopt;
  DeviceId id;
  bool found = false;
  while (true) {
    size_t semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      std::string key = base::ToUpperASCII(base::TrimSpace(part.substr(0, colon)));
      std::string_view value = base::TrimSpace(part.substr(colon + 1));
      std::string* field = nullptr;
      if (key == "MFG" || key == "MANUFACTURER") {
        field = &id.Manufacturer;
      } else if (key == "MDL" || key == "MODEL") {
        field = &id.Model;
      } else if (key == "SN" || key == "SER" || key == "SERN" || key == "SERIALNUMBER") {
        field = &id.Serial;
      }
      if (field != nullptr && !value.empty()) {
        field->assign(value);
        found = true;
      }
    }
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  if (!found) return std::nullopt;
  return id;
}

}  // namespace detail
}  // namespace corvane::probe

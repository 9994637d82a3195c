// Which found hosts are printers, and which text names their model: plain
// substring tests over short lower-cased texts; the only network step is
// the home-page check, made only for hosts the other facts leave undecided.

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "collector/oids.h"
#include "httpclient/httpclient.h"
#include "probe/brands.h"
#include "scanner/scanner.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;

// The trailing spaces of "hp ", "oki " and "tsc " keep them from matching
// inside other words.
constexpr std::array<std::string_view, 27> kPrinterKeywords = {
    "printer", "print",       "hp ",        "laserjet", "officejet", "pagewide", "kyocera", "ecosys",  "taskalfa",
    "canon",   "imagerunner", "imageclass", "epson",    "stylus",    "ecotank",  "brother", "lexmark", "xerox",
    "ricoh",   "konica",      "minolta",    "sharp",    "okidata",   "oki ",     "zebra",   "datamax", "tsc "};

constexpr std::array<std::string_view, 27> kNonPrinterWords = {"dvr",
                                                               "nvr",
                                                               "hikvision",
                                                               "dahua",
                                                               "hanwha",
                                                               "avigilon",
                                                               "ip camera",
                                                               "network camera",
                                                               "surveillance",
                                                               "cctv",
                                                               "ipcam",
                                                               "mikrotik",
                                                               "ubiquiti",
                                                               "unifi",
                                                               "cisco ios",
                                                               "juniper",
                                                               "fortigate",
                                                               "layer 2 switch",
                                                               "layer 3 switch",
                                                               "managed switch",
                                                               "wireless access point",
                                                               "access point",
                                                               "synology",
                                                               "qnap",
                                                               "network attached storage",
                                                               "smart-ups",
                                                               "powerware"};

constexpr std::array<std::string_view, 33> kWebNonPrinterWords = {
    "dvr",          "nvr",          "hikvision",      "dahua",        "hanwha",
    "avigilon",     "ip camera",    "network camera", "surveillance", "cctv",
    "ipcam",        "mikrotik",     "ubiquiti",       "unifi",        "synology",
    "qnap",         "smart-ups",    "ups management", "tp-link",      "tplink",
    "d-link",       "dlink",        "netgear",        "linksys",      "tenda",
    "zyxel",        "asus router",  "asus wireless",  "asus rt-",     "wireless router",
    "router login", "router admin", "admin - tl-"};

namespace oids = collector::oids;
// Where a model text may stand, best first.
constexpr std::array<std::string_view, 9> kModelDescrOIDs = {
    oids::kDeviceDescr1, oids::kDeviceDescr2, oids::kPrinterName1, oids::kEpsonModel,  oids::kEpsonModel2,
    oids::kHPDeviceID,   oids::kBrotherModel, oids::kCanonModel,   oids::kKyoceraModel};
// Objects only a printer MIB answers.
constexpr std::array<std::string_view, 2> kPrinterMibOIDs = {oids::kLifeCountTotal, oids::kPrinterName1};

constexpr size_t kWebBodyLimit = 8192;
constexpr size_t kModelLimit = 60;

template <size_t N>
bool containsAny(std::string_view lower, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

std::string lower(std::string_view s) { return base::ToLowerASCII(s); }

const std::string* lookup(const Values& values, std::string_view oid) {
  for (const auto& [k, v] : values)
    if (k == oid) return &v;
  return nullptr;
}

bool hasPort(const DiscoveredHost& h, int port) {
  return std::find(h.OpenPorts.begin(), h.OpenPorts.end(), port) != h.OpenPorts.end();
}

}  // namespace

bool isNonPrinterDevice(const std::string& lower) { return containsAny(lower, kNonPrinterWords); }
bool hasPrinterKeyword(const std::string& lower) { return containsAny(lower, kPrinterKeywords); }
bool isModelNoise(const std::string& s) { return probe::NamesInterface(s); }

std::string knownBrand(const std::string& s) { return probe::DetectBrand(s); }

bool hasPrinterMibOID(const Values& values) {
  for (std::string_view oid : kPrinterMibOIDs) {
    const std::string* v = lookup(values, oid);
    if (!v) continue;
    const std::string t = base::Trimmed(*v);
    if (!t.empty() && t != "0") return true;
  }
  return false;
}

bool snmpAccepts(const std::string& sysDescr, const Values& values) {
  const std::string descr = lower(sysDescr);
  if (isNonPrinterDevice(descr)) return false;
  if (hasPrinterMibOID(values)) return true;
  if (hasPrinterKeyword(descr)) return true;
  std::string joined;
  for (const auto& [k, v] : values) {
    if (!joined.empty()) joined += ' ';
    joined += v;
  }
  return hasPrinterKeyword(lower(joined));
}

std::string bestModelDescr(const Values& values, const std::string& sysDescr) {
  for (std::string_view oid : kModelDescrOIDs) {
    const std::string* v = lookup(values, oid);
    if (!v) continue;
    const std::string t = base::Trimmed(*v);
    if (t.empty() || isModelNoise(t)) continue;
    // A printer name is often one the users gave; only a brand makes it a model.
    if (oid == oids::kPrinterName1 && knownBrand(t).empty()) continue;
    return t;
  }
  const std::string d = base::Trimmed(sysDescr);
  return knownBrand(d).empty() ? "" : d;
}

std::pair<std::string, std::string> extractManufacturerModel(const std::string& description) {
  const std::string d = base::Trimmed(description);
  std::string brand = knownBrand(d);
  if (d.size() <= kModelLimit) return {brand, d};
  if (brand.empty()) return {"", ""};
  return {brand, base::Trimmed(base::CutUTF8(d, kModelLimit)) + "…"};
}

bool httpHasPrinterContent(const base::Context& ctx, const std::string& ip, base::Duration t) {
  httpclient::Options opts;
  opts.Timeout = t;
  opts.MaxRedirects = 1;
  opts.SameHostRedirects = true;
  const httpclient::Client client(opts);
  auto resp = client.Get(base::Context::WithTimeout(ctx, t), "http://" + ip + "/", {}, kWebBodyLimit);
  if (!resp) return false;
  const std::string page = lower(resp->Body);
  if (containsAny(page, kWebNonPrinterWords)) return false;
  return hasPrinterKeyword(page);
}

namespace detail {

bool isPrinterDevice(const DiscoveredHost& host, const std::function<bool(const std::string&)>& webCheck) {
  const std::string descr = lower(host.SnmpSysDescr);
  if (isNonPrinterDevice(descr)) return false;
  if (hasPort(host, 515)) return true;
  const bool printerish = hasPrinterKeyword(descr) || host.HasPrinterMib;
  if (hasPort(host, 9100)) {
    if (printerish) return true;
    // Port 443 alone still gets the plain http page.
    if (hasPort(host, 80) || hasPort(host, 443)) return webCheck(host.IP);
    return false;
  }
  if (printerish) return true;
  if (!hasPort(host, 631) && !hasPort(host, 80)) return false;
  if (host.SnmpSysDescr.empty() && host.SnmpModelDescr.empty() && !hasPort(host, 631)) return false;
  return webCheck(host.IP);
}

}  // namespace detail

bool isPrinterDevice(const base::Context& ctx, const DiscoveredHost& host) {
  return detail::isPrinterDevice(host, [&](const std::string& ip) { return httpHasPrinterContent(ctx, ip, 3s); });
}

}  // namespace corvane::scanner

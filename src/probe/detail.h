#pragma once

// Internals of package probe, shared by its source files and its tests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "ippwire/ippwire.h"
#include "probe/probe.h"

namespace re2 {
class RE2;
}

namespace corvane::probe::detail {

// --- identity.cpp: predicates and merge ---

// A manufacturer, model or serial is known.
bool informative(const Identity& id);
bool hasHostname(const Identity& id);
// What the probes return at all: informative or with a host name.
bool worthKeeping(const Identity& id);

// Fills the target's empty fields from `other` (nothing when null) and
// joins the sources with "+", never adding one the target already holds.
void merge(Identity& target, const Identity* other);

// --- rules.cpp: cleaning, plausibility, brands, IEEE 1284 device IDs ---

// The fields of an IEEE 1284 device-ID string that identification reads.
struct DeviceId {
  std::string Manufacturer{};
  std::string Model{};
  std::string Serial{};
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

// "MFG:HP;MDL:LaserJet 400;SN:CN123;" -> fields (values trimmed); none when
// no known key has a value.
std::optional<DeviceId> parseDeviceID(std::string_view s);

std::string cleanValue(std::string_view s);
std::string cleanHostname(std::string_view s);
bool isIPAddress(std::string_view s);
bool isModelNoise(std::string_view s);
bool isPlausibleSerial(std::string_view s);

// The first brand of the fixed table found anywhere in s (case ignored), in
// the table's spelling; "" when none.
std::string detectBrand(std::string_view s);
// (brand, model without that leading brand), or ("", s) without a brand.
std::pair<std::string, std::string> splitMakeAndModel(std::string_view s);
// Removes `brand` (and the spaces, hyphens, underscores after it) from the
// front of `model` as often as it is there, but never down to nothing.
std::string trimLeadingBrand(std::string_view model, std::string_view brand);

// --- ipp.cpp ---

struct IPPPlace {
  int Port;
  const char* Path;
};
// The eight places IPP tries, in order.
extern const std::vector<IPPPlace> kIPPPlaces;
// The 15 attributes asked for, in order.
extern const std::vector<std::string> kIPPRequestedAttributes;
// The most of a response body that is read.
inline constexpr size_t kIPPBodyCap = 262144;

base::Result<std::string> buildIPPRequest(const std::string& ip, int port, const std::string& path);
// The printer-attributes group of one Get-Printer-Attributes exchange, or
// none on a transport failure, an HTTP status other than 200 or an
// unreadable response.
std::optional<ippwire::AttrMap> ippGetAttributes(const base::Context& ctx, const httpclient::Client& client,
                                                 const std::string& ip, int port, const std::string& path);
std::optional<ippwire::AttrMap> parseIPPResponse(std::string_view body);
Identity identityFromIPP(const ippwire::AttrMap& attrs);
std::optional<MarkerSet> markersFromIPP(const ippwire::AttrMap& attrs);
int markerLevel(std::string_view level, std::string_view high);
std::string markerColour(std::string_view colour, std::string_view name);
std::string colourWord(std::string_view s);
bool hasMissingSupplyReason(const std::vector<std::string>& reasons);

// The first value of `name`, or "" when it is absent or has no values.
std::string ippFirst(const ippwire::AttrMap& attrs, const std::string& name);
// list[i], or "" beyond its end.
std::string at(const std::vector<std::string>& list, size_t i);

// --- mdns.cpp ---

// The printing service types asked for, in order.
extern const std::vector<std::string> kMDNSServiceTypes;
inline constexpr int kMDNSPort = 5353;
// One read takes at most this many bytes of a datagram.
inline constexpr size_t kMDNSReadBuffer = 9000;
// One probe reads at most this many bytes of datagrams (a printer's answers
// to the four questions take a few KB) and then ends with what it has.
inline constexpr size_t kMDNSMaxBytes = 262144;
// The most TXT keys one probe keeps; later new keys are dropped.
inline constexpr size_t kMDNSMaxTXTEntries = 512;

// What the answers of one probe yield.
struct MDNSRecords {
  // Lower-cased key -> trimmed value; the first value seen for a key stays.
  std::map<std::string, std::string> TXT{};
  // The first service instance name found ("Office Laser").
  std::string Instance{};
  // The target of the first SRV record, as received ("NPI0A1B2C.local.").
  std::string SRVTarget{};

  bool empty() const { return TXT.empty() && Instance.empty() && SRVTarget.empty(); }
};

// A PTR question for `name`, class IN with the unicast-response bit, id 0,
// no other flags or records. Names of 256 bytes or more fail.
base::Result<std::string> buildMDNSQuery(const std::string& name);
// Adds what one reply holds, record by record: a record that does not parse
// ends the datagram, and what came before it stays.
void collectMDNSRecords(std::string_view datagram, MDNSRecords& records);
// "Office Laser._ipp._tcp.local." -> "Office Laser"; "" for a name that ends
// in none of the service types.
std::string instanceName(std::string_view name);
// Adds "key=value" strings (key trimmed and lower-cased, value trimmed;
// strings without "=" or with an empty key ignored), never replacing a key
// and adding none once kMDNSMaxTXTEntries are held.
void mergeTXTEntries(const std::vector<std::string>& strings, std::map<std::string, std::string>& entries);
Identity identityFromTXT(const std::map<std::string, std::string>& entries);
Identity identityFromMDNS(const MDNSRecords& records);

// --- ews.cpp ---

struct EWSScheme {
  const char* Name;  // "http", "https"
  int Port;
  friend bool operator==(const EWSScheme& a, const EWSScheme& b) {
    return std::string_view(a.Name) == b.Name && a.Port == b.Port;
  }
};
// http on 80, then https on 443.
extern const std::vector<EWSScheme> kEWSSchemes;
// The 13 pages read, in order, the home page last.
extern const std::vector<std::string> kEWSPages;
// The most of a page that is read.
inline constexpr size_t kEWSBodyCap = 524288;

// The schemes whose port accepts a TCP connection within `timeout` each
// (every connection is closed at once; the context's end closes a dial in
// flight).
std::vector<EWSScheme> openSchemes(const base::Context& ctx, const std::string& ip, base::Duration timeout);
// The body of the first 200 answer to GET <scheme>://<ip><path> over the
// schemes in order, cut at kEWSBodyCap; "" when none gave one.
std::string fetch(const base::Context& ctx, const httpclient::Client& client, const std::string& ip,
                  const std::vector<EWSScheme>& schemes, const std::string& path);
// What one page tells (Source "ews:<path>"), or none when nothing worth
// keeping is on it.
std::optional<Identity> scrapePage(std::string_view page, const std::string& path);
// For each pattern in order, for each text in order: the first capture,
// cleaned (cleanValue); the first non-empty one wins, else "".
std::string firstMatch(const std::vector<std::shared_ptr<const re2::RE2>>& patterns,
                       const std::vector<std::string_view>& texts);
// The two label patterns of one group of label alternatives: label, ":" or
// "=", value; then label, optional ":" or "=", one tag, value, next tag.
std::vector<std::shared_ptr<const re2::RE2>> labelled(const std::vector<std::string>& alternatives);

}  // namespace corvane::probe::detail

#pragma once

// Internals of package probe, shared by its source files and its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "ippwire/ippwire.h"
#include "probe/probe.h"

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
struct deviceID {
  std::string Manufacturer{};
  std::string Model{};
  std::string Serial{};
  friend bool operator==(const deviceID&, const deviceID&) = default;
};

// "MFG:HP;MDL:LaserJet 400;SN:CN123;" -> fields (values trimmed); none when
// no known key has a value.
std::optional<deviceID> parseDeviceID(std::string_view s);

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

struct ippPlace {
  int Port;
  const char* Path;
};
// The eight places IPP tries, in order.
extern const std::vector<ippPlace> ippPlaces;
// The 15 attributes asked for, in order.
extern const std::vector<std::string> ippRequestedAttributes;
// The most of a response body that is read.
inline constexpr size_t kIPPBodyCap = 262144;

base::Result<std::string> buildIPPRequest(const std::string& ip, int port, const std::string& path);
// The printer-attributes group of one Get-Printer-Attributes exchange, or
// none on a transport failure, an HTTP status other than 200 or an
// unreadable response.
std::optional<ippwire::AttrMap> ippGetAttributes(const httpclient::Client& client, const std::string& ip,
                                                 int port, const std::string& path);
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

}  // namespace corvane::probe::detail

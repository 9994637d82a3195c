// Identification over IPP: one Get-Printer-Attributes per place until one
// yields an identity worth keeping.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "base/ipv4.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

namespace detail {

const std::vector<IPPPlace> kIPPPlaces = {
    {631, "/ipp/print"}, {631, "/ipp/printer"}, {631, "/ipp"}, {631, "/"},
    {80, "/ipp/print"},  {80, "/ipp/printer"},  {80, "/ipp"},  {80, "/"},
};

const std::vector<std::string> kIPPRequestedAttributes = {
    "printer-make-and-model", "printer-device-id",     "printer-info",          "printer-dns-sd-name",
    "printer-name",           "printer-uuid",          "printer-serial-number", "printer-firmware-string-version",
    "printer-state",          "printer-state-reasons", "marker-names",          "marker-colors",
    "marker-types",           "marker-levels",         "marker-high-levels",
};

namespace {

constexpr uint16_t kGetPrinterAttributes = 0x000B;

struct ColourName {
  std::string_view key;
  std::string_view colour;
};

constexpr std::array<ColourName, 4> kColourCodes = {{
    {"#000000", "black"},
    {"#00ffff", "cyan"},
    {"#ff00ff", "magenta"},
    {"#ffff00", "yellow"},
}};

constexpr std::array<ColourName, 10> kColourWords = {{
    {"black", "black"},
    {"preto", "black"},
    {"negro", "black"},
    {"cyan", "cyan"},
    {"ciano", "cyan"},
    {"cian", "cyan"},
    {"magenta", "magenta"},
    {"yellow", "yellow"},
    {"amarelo", "yellow"},
    {"amarillo", "yellow"},
}};

std::string stateName(std::string_view v) {
  if (v == "3") return "idle";
  if (v == "4") return "printing";
  if (v == "5") return "error";
  return "";
}

// A whole decimal integer with an optional sign, as Go's strconv.Atoi reads it.
std::optional<int64_t> atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string ippFirst(const ippwire::AttrMap& attrs, const std::string& name) {
  auto it = attrs.find(name);
  if (it == attrs.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string at(const std::vector<std::string>& list, size_t i) { return i < list.size() ? list[i] : ""; }

base::Result<std::string> buildIPPRequest(const std::string& ip, int port, const std::string& path) {
  return ippwire::Encode(kGetPrinterAttributes, 1, fmt::format("ipp://{}:{}{}", ip, port, path),
                         {ippwire::Keyword("requested-attributes", kIPPRequestedAttributes)}, {});
}

std::optional<ippwire::AttrMap> parseIPPResponse(std::string_view body) {
  auto resp = ippwire::ParseResponse(body);
  if (!resp) return std::nullopt;
  // The IPP status is not looked at: printers that call the request a
  // client error still send their attributes.
  return resp->Group(ippwire::kPrinterAttributesTag);
}

std::optional<ippwire::AttrMap> ippGetAttributes(const base::Context& ctx, const httpclient::Client& client,
                                                 const std::string& ip, int port, const std::string& path) {
  auto body = buildIPPRequest(ip, port, path);
  if (!body) return std::nullopt;
  httpclient::Request req;
  req.Method = "POST";
  req.URL = fmt::format("http://{}:{}{}", ip, port, path);
  req.Headers = {{"Content-Type", "application/ipp"}};
  req.Body = std::move(*body);
  req.MaxBody = kIPPBodyCap;  // a longer answer is parsed as far as it goes
  auto resp = client.Do(ctx, req);
  if (!resp || resp->Status != 200) return std::nullopt;
  return parseIPPResponse(resp->Body);
}

int markerLevel(std::string_view level, std::string_view high) {
  auto l = atoi(base::TrimSpace(level));
  if (!l || *l < 0) return -1;  // not a number, or IPP's -1, -2, -3
  int64_t v = *l;
  auto h = atoi(base::TrimSpace(high));
  if (h && *h > 0 && *h != 100) v = static_cast<int64_t>(static_cast<__int128>(v) * 100 / *h);
  return static_cast<int>(std::min<int64_t>(v, 100));
}

std::string colourWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !(s[i] >= 'a' && s[i] <= 'z')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view run = s.substr(b, i - b);
    if (run.empty()) continue;
    for (const auto& w : kColourWords) {
      if (run == w.key) return std::string(w.colour);
    }
  }
  return "";
}

std::string markerColour(std::string_view colour, std::string_view name) {
  std::string c = base::ToLowerASCII(base::TrimSpace(colour));
  for (const auto& code : kColourCodes) {
    if (c == code.key) return std::string(code.colour);
  }
  if (auto w = colourWord(c); !w.empty()) return w;
  return colourWord(base::ToLowerASCII(name));
}

bool hasMissingSupplyReason(const std::vector<std::string>& reasons) {
  for (const auto& r : reasons) {
    std::string l = base::ToLowerASCII(r);
    if (l.find("marker") != std::string::npos && l.find("missing") != std::string::npos) return true;
  }
  return false;
}

std::optional<MarkerSet> markersFromIPP(const ippwire::AttrMap& attrs) {
  auto levels = attrs.find("marker-levels");
  if (levels == attrs.end() || levels->second.empty()) return std::nullopt;
  auto list = [&](const char* name) -> const std::vector<std::string>& {
    static const std::vector<std::string> kNone;
    auto it = attrs.find(name);
    return it == attrs.end() ? kNone : it->second;
  };
  MarkerSet set;
  set.StateReasons = list("printer-state-reasons");
  bool missing = hasMissingSupplyReason(set.StateReasons);
  const auto& names = list("marker-names");
  const auto& types = list("marker-types");
  const auto& colours = list("marker-colors");
  const auto& highs = list("marker-high-levels");
  for (size_t i = 0; i < levels->second.size(); ++i) {
    Marker m;
    m.Name = at(names, i);
    m.Type = at(types, i);
    m.Level = markerLevel(levels->second[i], at(highs, i));
    m.Colour = markerColour(at(colours, i), m.Name);
    // An empty marker that the printer says is missing is unknown, not empty.
    if (m.Level == 0 && missing) m.Level = -1;
    set.Entries.push_back(std::move(m));
  }
  return set;
}

Identity identityFromIPP(const ippwire::AttrMap& attrs) {
  Identity id;
  id.Serial = ippFirst(attrs, "printer-serial-number");
  id.UUID = ippFirst(attrs, "printer-uuid");
  constexpr std::string_view kURN = "urn:uuid:";
  if (id.UUID.size() > 8 && id.UUID.starts_with(kURN)) id.UUID.erase(0, kURN.size());
  id.State = stateName(ippFirst(attrs, "printer-state"));
  id.Markers = markersFromIPP(attrs);

  if (auto dev = parseDeviceID(ippFirst(attrs, "printer-device-id"))) {
    id.Manufacturer = dev->Manufacturer;
    id.Model = dev->Model;
    if (id.Serial.empty()) id.Serial = dev->Serial;
  }
  if (id.Model.empty()) {
    std::string mm(base::TrimSpace(ippFirst(attrs, "printer-make-and-model")));
    if (!mm.empty() && !isModelNoise(mm)) {
      std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(mm);
    } else {
      // printer-info is often a location; only a text that names a brand counts.
      std::string info(base::TrimSpace(ippFirst(attrs, "printer-info")));
      if (!info.empty() && !isModelNoise(info) && !detectBrand(info).empty()) {
        std::tie(id.Manufacturer, id.Model) = splitMakeAndModel(info);
      }
    }
  }
  for (const char* name : {"printer-dns-sd-name", "printer-name"}) {
    if (auto h = cleanHostname(ippFirst(attrs, name)); !h.empty()) {
      id.Hostname = h;
      break;
    }
  }
  Normalize(id);
  return id;
}

}  // namespace detail

std::optional<Identity> IPP(const base::Context& ctx, const std::string& ip, base::Duration timeout) {
  // Only a plain IPv4 address goes into the URLs.
  if (!base::ParseIPv4(ip)) return std::nullopt;
  // Redirects are not followed: a redirect answer fails the status test.
  httpclient::Client client({.Timeout = timeout, .MaxRedirects = 0});
  for (const auto& place : kIPPPlaces) {
    if (ctx.Done()) break;
    auto attrs = ippGetAttributes(ctx, client, ip, place.Port, place.Path);
    if (!attrs || attrs->empty()) continue;
    Identity id = identityFromIPP(*attrs);
    if (!worthKeeping(id)) continue;
    id.Source = fmt::format("ipp:{}{}", place.Port, place.Path);
    return id;
  }
  return std::nullopt;
}

}  // namespace corvane::probe

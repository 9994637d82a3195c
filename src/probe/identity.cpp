// The identity record: JSON form, predicates, merge, Normalize, DisplayName.

#include "base/text.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

bool MarkerSet::Usable() const {
  for (const auto& m : Entries) {
    if (m.Level >= 0 && !m.Colour.empty()) return true;
  }
  return false;
}

namespace {

template <typename J>
void putText(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <typename J>
void markerJSON(J& j, const Marker& m) {
  j = J::object();
  putText(j, "name", m.Name);
  putText(j, "colour", m.Colour);
  putText(j, "type", m.Type);
  j["level"] = m.Level;
}

template <typename J>
void markerSetJSON(J& j, const MarkerSet& s) {
  j = J::object();
  if (!s.Entries.empty()) {
    J entries = J::array();
    for (const auto& m : s.Entries) {
      J e;
      markerJSON(e, m);
      entries.push_back(std::move(e));
    }
    j["entries"] = std::move(entries);
  }
  if (!s.StateReasons.empty()) j["stateReasons"] = s.StateReasons;
}

template <typename J>
void identityJSON(J& j, const Identity& id) {
  j = J::object();
  putText(j, "manufacturer", id.Manufacturer);
  putText(j, "model", id.Model);
  putText(j, "serial", id.Serial);
  putText(j, "uuid", id.UUID);
  putText(j, "hostname", id.Hostname);
  putText(j, "state", id.State);
  putText(j, "source", id.Source);
  if (id.Markers) {
    J m;
    markerSetJSON(m, *id.Markers);
    j["markers"] = std::move(m);
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Marker& m) { markerJSON(j, m); }
void to_json(nlohmann::json& j, const MarkerSet& m) { markerSetJSON(j, m); }
void to_json(nlohmann::json& j, const Identity& id) { identityJSON(j, id); }
void to_json(nlohmann::ordered_json& j, const Marker& m) { markerJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const MarkerSet& m) { markerSetJSON(j, m); }
void to_json(nlohmann::ordered_json& j, const Identity& id) { identityJSON(j, id); }

void Normalize(Identity& id) {
  id.Manufacturer = cleanValue(id.Manufacturer);
  id.Model = cleanValue(id.Model);
  id.Serial = cleanValue(id.Serial);
  id.UUID = cleanValue(id.UUID);
  id.Hostname = cleanHostname(id.Hostname);
  if (!isPlausibleSerial(id.Serial)) id.Serial.clear();
  if (id.Manufacturer.empty() && !id.Model.empty()) id.Manufacturer = detectBrand(id.Model);
  if (!id.Manufacturer.empty() && !id.Model.empty()) id.Model = trimLeadingBrand(id.Model, id.Manufacturer);
}

std::string DisplayName(const Identity& id) {
  if (id.Model.empty()) return "";
  if (!id.Manufacturer.empty() && !base::ToLowerASCII(id.Model).starts_with(base::ToLowerASCII(id.Manufacturer))) {
    return id.Manufacturer + " " + id.Model;
  }
  return id.Model;
}

namespace detail {

bool informative(const Identity& id) { return !id.Manufacturer.empty() || !id.Model.empty() || !id.Serial.empty(); }
bool hasHostname(const Identity& id) { return !id.Hostname.empty(); }
bool worthKeeping(const Identity& id) { return informative(id) || hasHostname(id); }

void merge(Identity& target, const Identity* other) {
  if (other == nullptr) return;
  auto fill = [](std::string& to, const std::string& from) {
    if (to.empty()) to = from;
  };
  fill(target.Manufacturer, other->Manufacturer);
  fill(target.Model, other->Model);
  fill(target.Serial, other->Serial);
  fill(target.UUID, other->UUID);
  fill(target.Hostname, other->Hostname);
  fill(target.State, other->State);
  if (!target.Markers && other->Markers) target.Markers = other->Markers;
  if (!other->Source.empty()) {
    if (target.Source.empty()) {
      target.Source = other->Source;
    } else if (target.Source.find(other->Source) == std::string::npos) {
      target.Source += "+" + other->Source;
    }
  }
}

}  // namespace detail
}  // namespace corvane::probe

// JSON forms of the fleet records, as the server sends them and as
// fleet.json and the local API carry them.

#include "base/json.h"
#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The decoders follow the server's encoder: an absent key or null leaves the
// field at its zero value, as do null items of a list.

base::Error decodeModel(const json& j, Model& m) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::JSONTypeError("Device.model", "Model", j);
  return base::JSONFields(j, "Model")
      .Text("id", m.ID)
      .Text("name", m.Name)
      .OptText("displayName", m.DisplayName)
      .Text("manufacturer", m.Manufacturer)
      .Text("printerType", m.PrinterType)
      .OptText("driverName", m.DriverName)
      .Err();
}

base::Error decodeLink(const json& j, DriverLink& l) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::JSONTypeError("Device.driverLinks", "DriverLink", j);
  return base::JSONFields(j, "DriverLink")
      .Text("kind", l.Kind)
      .Text("label", l.Label)
      .Text("url", l.URL)
      .Text("os", l.OS)
      .Text("arch", l.Arch)
      .Text("driverName", l.DriverName)
      .Text("notes", l.Notes)
      .Err();
}

base::Error decodeDevice(const json& j, Device& d) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::JSONTypeError("Fleet.devices", "Device", j);
  base::JSONFields f(j, "Device");
  f.Text("deviceId", d.DeviceID).OptText("ip", d.IP).OptText("serial", d.Serial).OptTexts("macs", d.MACs);
  f.OptText("nickname", d.Nickname);
  if (const json* v = f.Get("model")) {
    Model m;
    if (auto err = decodeModel(*v, m)) return err;
    d.Model = std::move(m);
  }
  if (const json* v = f.Get("driverLinks")) {
    if (!v->is_array()) return base::JSONTypeError("Device.driverLinks", "[]DriverLink", *v);
    d.DriverLinks.emplace();
    for (const auto& item : *v) {
      DriverLink l;
      if (auto err = decodeLink(item, l)) return err;
      d.DriverLinks->push_back(std::move(l));
    }
  }
  return f.OptText("assetTag", d.AssetTag).OptText("location", d.Location).Text("updatedAt", d.UpdatedAt).Err();
}

ojson optText(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

}  // namespace

ojson ToJSON(const Model& m) {
  ojson j = ojson::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["displayName"] = optText(m.DisplayName);
  j["manufacturer"] = m.Manufacturer;
  j["printerType"] = m.PrinterType;
  j["driverName"] = optText(m.DriverName);
  return j;
}

ojson ToJSON(const DriverLink& l) {
  ojson j = ojson::object();
  j["kind"] = l.Kind;
  j["label"] = l.Label;
  j["url"] = l.URL;
  j["os"] = l.OS;
  j["arch"] = l.Arch;
  if (!l.DriverName.empty()) j["driverName"] = l.DriverName;
  if (!l.Notes.empty()) j["notes"] = l.Notes;
  return j;
}

ojson ToJSON(const Device& d) {
  ojson j = ojson::object();
  j["deviceId"] = d.DeviceID;
  j["ip"] = optText(d.IP);
  j["serial"] = optText(d.Serial);
  j["macs"] = d.MACs ? ojson(*d.MACs) : ojson(nullptr);
  j["nickname"] = optText(d.Nickname);
  j["model"] = d.Model ? ToJSON(*d.Model) : ojson(nullptr);
  if (d.DriverLinks) {
    ojson links = ojson::array();
    for (const auto& l : *d.DriverLinks) links.push_back(ToJSON(l));
    j["driverLinks"] = std::move(links);
  } else {
    j["driverLinks"] = nullptr;
  }
  j["assetTag"] = optText(d.AssetTag);
  j["location"] = optText(d.Location);
  j["updatedAt"] = d.UpdatedAt;
  return j;
}

ojson ToJSON(const Fleet& f) {
  ojson j = ojson::object();
  j["version"] = f.Version;
  if (f.Devices) {
    ojson devices = ojson::array();
    for (const auto& d : *f.Devices) devices.push_back(ToJSON(d));
    j["devices"] = std::move(devices);
  } else {
    j["devices"] = nullptr;
  }
  return j;
}

base::Result<Device> DeviceFromJSON(const json& j) {
  Device d;
  if (!j.is_null() && !j.is_object()) return base::JSONValueTypeError("Device", j);
  if (auto err = decodeDevice(j, d)) return err;
  return d;
}

base::Result<Fleet> FleetFromJSON(const json& j) {
  Fleet f;
  if (j.is_null()) return f;
  if (!j.is_object()) return base::JSONValueTypeError("Fleet", j);
  base::JSONFields fields(j, "Fleet");
  if (auto err = fields.Text("version", f.Version).Err()) return err;
  if (const json* v = fields.Get("devices")) {
    if (!v->is_array()) return base::JSONTypeError("Fleet.devices", "[]Device", *v);
    f.Devices.emplace();
    f.Devices->reserve(v->size());
    for (const auto& item : *v) {
      Device d;
      if (auto err = decodeDevice(item, d)) return err;
      f.Devices->push_back(std::move(d));
    }
  }
  return f;
}

base::Result<Fleet> ParseFleet(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return doc.error();
  return FleetFromJSON(*doc);
}

}  // namespace corvane::fleet

// JSON forms of the fleet records, as the server sends them and as
// fleet.json and the local API carry them.

#include "base/json.h"
#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;


base::Error typeError(std::string_view field, std::string_view want, const json& got) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", base::JSONTypeName(got), field, want);
}

// The decoders follow the server's encoder: an absent key or null leaves the
// field at its zero value, as do null items of a list.

// The value of key, or nullptr when it is absent or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error getText(const json& obj, const char* key, std::string_view field, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(field, "string", *v);
  out = v->get<std::string>();
  return {};
}

base::Error getOptText(const json& obj, const char* key, std::string_view field, std::optional<std::string>& out) {
  const json* v = member(obj, key);
  if (v == nullptr) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return typeError(field, "string", *v);
  out = v->get<std::string>();
  return {};
}

base::Error checkObject(const json& j, std::string_view what) {
  if (j.is_object()) return {};
  return base::Errorf("json: cannot unmarshal {} into value of type {}", base::JSONTypeName(j), what);
}

base::Error decodeModel(const json& j, Model& m) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError("Device.model", "Model", j);
  if (auto err = getText(j, "id", "Model.id", m.ID)) return err;
  if (auto err = getText(j, "name", "Model.name", m.Name)) return err;
  if (auto err = getOptText(j, "displayName", "Model.displayName", m.DisplayName)) return err;
  if (auto err = getText(j, "manufacturer", "Model.manufacturer", m.Manufacturer)) return err;
  if (auto err = getText(j, "printerType", "Model.printerType", m.PrinterType)) return err;
  return getOptText(j, "driverName", "Model.driverName", m.DriverName);
}

base::Error decodeLink(const json& j, DriverLink& l) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError("Device.driverLinks", "DriverLink", j);
  struct Key {
    const char* key;
    const char* field;
    std::string DriverLink::*member;
  };
  static const Key keys[] = {
      {"kind", "DriverLink.kind", &DriverLink::Kind},
      {"label", "DriverLink.label", &DriverLink::Label},
      {"url", "DriverLink.url", &DriverLink::URL},
      {"os", "DriverLink.os", &DriverLink::OS},
      {"arch", "DriverLink.arch", &DriverLink::Arch},
      {"driverName", "DriverLink.driverName", &DriverLink::DriverName},
      {"notes", "DriverLink.notes", &DriverLink::Notes},
  };
  for (const auto& k : keys) {
    if (auto err = getText(j, k.key, k.field, l.*k.member)) return err;
  }
  return {};
}

base::Error decodeDevice(const json& j, Device& d) {
  if (j.is_null()) return {};
  if (!j.is_object()) return typeError("Fleet.devices", "Device", j);
  if (auto err = getText(j, "deviceId", "Device.deviceId", d.DeviceID)) return err;
  if (auto err = getOptText(j, "ip", "Device.ip", d.IP)) return err;
  if (auto err = getOptText(j, "serial", "Device.serial", d.Serial)) return err;
  if (const json* v = member(j, "macs")) {
    if (!v->is_array()) return typeError("Device.macs", "[]string", *v);
    d.MACs.emplace();
    for (const auto& m : *v) {
      if (m.is_null()) {
        d.MACs->emplace_back();
        continue;
      }
      if (!m.is_string()) return typeError("Device.macs", "string", m);
      d.MACs->push_back(m.get<std::string>());
    }
  }
  if (auto err = getOptText(j, "nickname", "Device.nickname", d.Nickname)) return err;
  if (const json* v = member(j, "model")) {
    Model m;
    if (auto err = decodeModel(*v, m)) return err;
    d.Model = std::move(m);
  }
  if (const json* v = member(j, "driverLinks")) {
    if (!v->is_array()) return typeError("Device.driverLinks", "[]DriverLink", *v);
    d.DriverLinks.emplace();
    for (const auto& item : *v) {
      DriverLink l;
      if (auto err = decodeLink(item, l)) return err;
      d.DriverLinks->push_back(std::move(l));
    }
  }
  if (auto err = getOptText(j, "assetTag", "Device.assetTag", d.AssetTag)) return err;
  if (auto err = getOptText(j, "location", "Device.location", d.Location)) return err;
  return getText(j, "updatedAt", "Device.updatedAt", d.UpdatedAt);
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
  if (!j.is_null()) {
    if (auto err = checkObject(j, "Device")) return err;
  }
  if (auto err = decodeDevice(j, d)) return err;
  return d;
}

base::Result<Fleet> FleetFromJSON(const json& j) {
  Fleet f;
  if (j.is_null()) return f;
  if (auto err = checkObject(j, "Fleet")) return err;
  if (auto err = getText(j, "version", "Fleet.version", f.Version)) return err;
  if (const json* v = member(j, "devices")) {
    if (!v->is_array()) return typeError("Fleet.devices", "[]Device", *v);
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

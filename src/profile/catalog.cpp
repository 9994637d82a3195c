// Catalog records to and from JSON. Keys are written in the documented
// order; keys said to be omitted when empty are left out when empty, zero
// or false. Fields the agent does not interpret are kept and written back.

#include <limits>

#include "base/json.h"
#include "profile/detail.h"
#include "profile/profile.h"

namespace corvane::profile::detail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

base::Error typeError(const std::string& path, std::string_view want, const json& got) {
  return base::Errorf("json: cannot unmarshal {} into catalog field {} of type {}", base::JSONTypeName(got), path,
                      want);
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string at(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// The member, or null when absent or JSON null (which leaves the default).
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error getString(const json& obj, std::string_view key, const std::string& path, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(join(path, key), "string", *v);
  out = v->get<std::string>();
  return {};
}

base::Error getBool(const json& obj, std::string_view key, const std::string& path, bool& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(join(path, key), "bool", *v);
  out = v->get<bool>();
  return {};
}

base::Error getInt(const json& obj, std::string_view key, const std::string& path, int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("json: number out of range for catalog field {} of type int64", join(path, key));
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Fractions, and integers beyond any integer type, arrive as floats.
  if (!v->is_number_integer()) return typeError(join(path, key), "int64", *v);
  out = v->get<int64_t>();
  return {};
}

base::Error getFloat(const json& obj, std::string_view key, const std::string& path, double& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_number()) return typeError(join(path, key), "float64", *v);
  out = v->get<double>();
  return {};
}

base::Error getStrings(const json& obj, std::string_view key, const std::string& path, std::vector<std::string>& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  std::string p = join(path, key);
  if (!v->is_array()) return typeError(p, "array", *v);
  out.clear();
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(at(p, i), "string", e);
    out.push_back(e.get<std::string>());
  }
  return {};
}

template <typename T, typename Decode>
base::Error getList(const json& obj, std::string_view key, const std::string& path, std::vector<T>& out,
                    Decode decode) {
  const json* v = member(obj, key);
  if (!v) return {};
  std::string p = join(path, key);
  if (!v->is_array()) return typeError(p, "array", *v);
  out.clear();
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    T item{};
    if (auto err = decode((*v)[i], at(p, i), item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

// A JSON null element decodes to the zero record, as for a missing object.
base::Error expectObject(const json& v, const std::string& path, std::string_view want, bool& isNull) {
  isNull = v.is_null();
  if (!isNull && !v.is_object()) return typeError(path, want, v);
  return {};
}

base::Error decodeSource(const json& v, const std::string& path, Source& s) {
  bool null = false;
  if (auto err = expectObject(v, path, "profile.Source", null); err || null) return err;
  if (auto err = getString(v, "oid", path, s.OID)) return err;
  if (auto err = getString(v, "confidence", path, s.Confidence)) return err;
  if (auto err = getString(v, "extract", path, s.Extract)) return err;
  if (auto err = getFloat(v, "scale", path, s.Scale)) return err;
  if (const json* m = member(v, "mapping")) {
    std::string p = join(path, "mapping");
    if (!m->is_object()) return typeError(p, "map[string]string", *m);
    for (const auto& [k, val] : m->items()) {
      if (!val.is_string()) return typeError(join(p, k), "string", val);
      s.Mapping[k] = val.get<std::string>();
    }
  }
  return {};
}

base::Error decodeCounter(const json& v, const std::string& path, Counter& c) {
  bool null = false;
  if (auto err = expectObject(v, path, "profile.Counter", null); err || null) return err;
  if (auto err = getString(v, "key", path, c.Key)) return err;
  if (auto err = getString(v, "name", path, c.Name)) return err;
  if (auto err = getString(v, "unit", path, c.Unit)) return err;
  if (auto err = getList(v, "sources", path, c.Sources, decodeSource)) return err;
  if (auto err = getString(v, "derived", path, c.Derived)) return err;
  return getBool(v, "disabled", path, c.Disabled);
}

base::Error decodeConsumable(const json& v, const std::string& path, Consumable& c) {
  bool null = false;
  if (auto err = expectObject(v, path, "profile.Consumable", null); err || null) return err;
  if (auto err = getString(v, "key", path, c.Key)) return err;
  if (auto err = getString(v, "name", path, c.Name)) return err;
  if (auto err = getString(v, "type", path, c.Type)) return err;
  if (auto err = getString(v, "resolve", path, c.Resolve)) return err;
  if (auto err = getString(v, "colorantMatch", path, c.ColorantMatch)) return err;
  if (auto err = getInt(v, "index", path, c.Index)) return err;
  if (auto err = getString(v, "levelOid", path, c.LevelOID)) return err;
  if (auto err = getString(v, "maxOid", path, c.MaxOID)) return err;
  return getBool(v, "disabled", path, c.Disabled);
}

// An optional record: absent when the key is missing or null.
template <typename T, typename Decode>
base::Error getOptional(const json& obj, std::string_view key, const std::string& path, std::optional<T>& out,
                        std::string_view want, Decode decode) {
  const json* v = member(obj, key);
  if (!v) return {};
  std::string p = join(path, key);
  if (!v->is_object()) return typeError(p, want, *v);
  T item{};
  if (auto err = decode(*v, p, item)) return err;
  out = std::move(item);
  return {};
}

base::Error decodeSelector(const json& v, const std::string& path, Selector& s) {
  if (auto err = getStrings(v, "sysObjectId", path, s.SysObjectID)) return err;
  if (auto err = getString(v, "sysDescrRegex", path, s.SysDescrRegex)) return err;
  return getInt(v, "priority", path, s.Priority);
}

base::Error decodeQuirks(const json& v, const std::string& path, Quirks& q) {
  if (auto err = getString(v, "snmpDialect", path, q.SNMPDialect)) return err;
  if (auto err = getInt(v, "maxOidsPerRequest", path, q.MaxOIDsPerRequest)) return err;
  if (auto err = getBool(v, "suppliesIndexUnreliable", path, q.SuppliesIndexUnreliable)) return err;
  if (auto err = getBool(v, "skipIpp", path, q.SkipIPP)) return err;
  if (auto err = getBool(v, "skipMdns", path, q.SkipMDNS)) return err;
  if (auto err = getInt(v, "timeoutMs", path, q.TimeoutMs)) return err;
  return getInt(v, "retries", path, q.Retries);
}

base::Error decodeIdentity(const json& v, const std::string& path, Identity& id) {
  if (auto err = getList(v, "serial", path, id.Serial, decodeSource)) return err;
  if (auto err = getList(v, "model", path, id.Model, decodeSource)) return err;
  if (auto err = getList(v, "firmware", path, id.Firmware, decodeSource)) return err;
  return getList(v, "manufacturer", path, id.Manufacturer, decodeSource);
}

base::Error decodeDocument(const json& v, const std::string& path, Document& d) {
  if (auto err = getString(v, "schemaVersion", path, d.SchemaVersion)) return err;
  if (auto err = getStrings(v, "extends", path, d.Extends)) return err;
  if (auto err = getOptional(v, "selector", path, d.Selector, "profile.Selector", decodeSelector)) return err;
  if (auto err = getOptional(v, "quirks", path, d.Quirks, "profile.Quirks", decodeQuirks)) return err;
  if (auto err = getOptional(v, "identity", path, d.Identity, "profile.Identity", decodeIdentity)) return err;
  if (auto err = getList(v, "counters", path, d.Counters, decodeCounter)) return err;
  return getList(v, "consumables", path, d.Consumables, decodeConsumable);
}

base::Error decodeLayer(const json& v, const std::string& path, Layer& l) {
  bool null = false;
  if (auto err = expectObject(v, path, "profile.Layer", null); err || null) return err;
  if (auto err = getString(v, "key", path, l.Key)) return err;
  if (auto err = getString(v, "scope", path, l.Scope)) return err;
  if (auto err = getStrings(v, "extends", path, l.Extends)) return err;
  if (auto err = getString(v, "firmwareMatch", path, l.FirmwareMatch)) return err;
  if (auto err = getInt(v, "revision", path, l.Revision)) return err;
  std::optional<Document> doc;
  if (auto err = getOptional(v, "document", path, doc, "profile.Document", decodeDocument)) return err;
  if (doc) l.Document = std::make_shared<const Document>(std::move(*doc));
  return {};
}

base::Error decodeModel(const json& v, const std::string& path, Model& m) {
  bool null = false;
  if (auto err = expectObject(v, path, "profile.Model", null); err || null) return err;
  if (auto err = getString(v, "id", path, m.ID)) return err;
  if (auto err = getString(v, "manufacturer", path, m.Manufacturer)) return err;
  if (auto err = getString(v, "model", path, m.ModelName)) return err;
  if (auto err = getString(v, "series", path, m.Series)) return err;
  if (auto err = getStrings(v, "aliases", path, m.Aliases)) return err;
  if (auto err = getStrings(v, "sysObjectIds", path, m.SysObjectIDs)) return err;
  return getString(v, "profileKey", path, m.ProfileKey);
}

// ---- encoding ----

ojson strings(const std::vector<std::string>& v) { return ojson(v); }

ojson encodeSource(const Source& s) {
  ojson j = ojson::object();
  j["oid"] = s.OID;
  if (!s.Confidence.empty()) j["confidence"] = s.Confidence;
  if (!s.Extract.empty()) j["extract"] = s.Extract;
  if (s.Scale != 0) j["scale"] = s.Scale;
  if (!s.Mapping.empty()) {
    ojson m = ojson::object();
    for (const auto& [k, v] : s.Mapping) m[k] = v;  // std::map: sorted keys
    j["mapping"] = std::move(m);
  }
  return j;
}

ojson encodeSources(const std::vector<Source>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(encodeSource(s));
  return a;
}

ojson encodeDocument(const Document& d) {
  ojson j = ojson::object();
  j["schemaVersion"] = d.SchemaVersion;
  if (!d.Extends.empty()) j["extends"] = strings(d.Extends);
  if (d.Selector) {
    ojson s = ojson::object();
    if (!d.Selector->SysObjectID.empty()) s["sysObjectId"] = strings(d.Selector->SysObjectID);
    if (!d.Selector->SysDescrRegex.empty()) s["sysDescrRegex"] = d.Selector->SysDescrRegex;
    if (d.Selector->Priority != 0) s["priority"] = d.Selector->Priority;
    j["selector"] = std::move(s);
  }
  if (d.Quirks) {
    const Quirks& q = *d.Quirks;
    ojson o = ojson::object();
    if (!q.SNMPDialect.empty()) o["snmpDialect"] = q.SNMPDialect;
    if (q.MaxOIDsPerRequest != 0) o["maxOidsPerRequest"] = q.MaxOIDsPerRequest;
    if (q.SuppliesIndexUnreliable) o["suppliesIndexUnreliable"] = true;
    if (q.SkipIPP) o["skipIpp"] = true;
    if (q.SkipMDNS) o["skipMdns"] = true;
    if (q.TimeoutMs != 0) o["timeoutMs"] = q.TimeoutMs;
    if (q.Retries != 0) o["retries"] = q.Retries;
    j["quirks"] = std::move(o);
  }
  if (d.Identity) {
    const Identity& id = *d.Identity;
    ojson o = ojson::object();
    if (!id.Serial.empty()) o["serial"] = encodeSources(id.Serial);
    if (!id.Model.empty()) o["model"] = encodeSources(id.Model);
    if (!id.Firmware.empty()) o["firmware"] = encodeSources(id.Firmware);
    if (!id.Manufacturer.empty()) o["manufacturer"] = encodeSources(id.Manufacturer);
    j["identity"] = std::move(o);
  }
  if (!d.Counters.empty()) {
    ojson a = ojson::array();
    for (const auto& c : d.Counters) {
      ojson o = ojson::object();
      o["key"] = c.Key;
      if (!c.Name.empty()) o["name"] = c.Name;
      if (!c.Unit.empty()) o["unit"] = c.Unit;
      if (!c.Sources.empty()) o["sources"] = encodeSources(c.Sources);
      if (!c.Derived.empty()) o["derived"] = c.Derived;
      if (c.Disabled) o["disabled"] = true;
      a.push_back(std::move(o));
    }
    j["counters"] = std::move(a);
  }
  if (!d.Consumables.empty()) {
    ojson a = ojson::array();
    for (const auto& c : d.Consumables) {
      ojson o = ojson::object();
      o["key"] = c.Key;
      if (!c.Name.empty()) o["name"] = c.Name;
      if (!c.Type.empty()) o["type"] = c.Type;
      if (!c.Resolve.empty()) o["resolve"] = c.Resolve;
      if (!c.ColorantMatch.empty()) o["colorantMatch"] = c.ColorantMatch;
      if (c.Index != 0) o["index"] = c.Index;
      if (!c.LevelOID.empty()) o["levelOid"] = c.LevelOID;
      if (!c.MaxOID.empty()) o["maxOid"] = c.MaxOID;
      if (c.Disabled) o["disabled"] = true;
      a.push_back(std::move(o));
    }
    j["consumables"] = std::move(a);
  }
  return j;
}

}  // namespace

base::Result<Catalog> decodeCatalog(const json& doc) {
  if (!doc.is_object()) return typeError("(top level)", "profile.Catalog", doc);
  Catalog c;
  const std::string root;
  if (auto err = getInt(doc, "catalogVersion", root, c.CatalogVersion)) return err;
  if (auto err = getString(doc, "schemaVersion", root, c.SchemaVersion)) return err;
  if (auto err = getString(doc, "checksum", root, c.Checksum)) return err;
  if (auto err = getList(doc, "profiles", root, c.Profiles, decodeLayer)) return err;
  if (auto err = getList(doc, "models", root, c.Models, decodeModel)) return err;
  if (auto err = getStrings(doc, "removedKeys", root, c.RemovedKeys)) return err;
  if (auto err = getBool(doc, "partial", root, c.Partial)) return err;
  return c;
}

ojson encodeCatalog(const Catalog& c) {
  ojson j = ojson::object();
  j["catalogVersion"] = c.CatalogVersion;
  j["schemaVersion"] = c.SchemaVersion;
  j["checksum"] = c.Checksum;
  // The two lists without "omitted when empty" are written as null when
  // there is nothing in them.
  if (c.Profiles.empty()) {
    j["profiles"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& l : c.Profiles) {
      ojson o = ojson::object();
      o["key"] = l.Key;
      o["scope"] = l.Scope;
      if (!l.Extends.empty()) o["extends"] = strings(l.Extends);
      if (!l.FirmwareMatch.empty()) o["firmwareMatch"] = l.FirmwareMatch;
      o["revision"] = l.Revision;
      o["document"] = l.Document ? encodeDocument(*l.Document) : ojson(nullptr);
      a.push_back(std::move(o));
    }
    j["profiles"] = std::move(a);
  }
  if (c.Models.empty()) {
    j["models"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& m : c.Models) {
      ojson o = ojson::object();
      o["id"] = m.ID;
      o["manufacturer"] = m.Manufacturer;
      o["model"] = m.ModelName;
      if (!m.Series.empty()) o["series"] = m.Series;
      if (!m.Aliases.empty()) o["aliases"] = strings(m.Aliases);
      if (!m.SysObjectIDs.empty()) o["sysObjectIds"] = strings(m.SysObjectIDs);
      if (!m.ProfileKey.empty()) o["profileKey"] = m.ProfileKey;
      a.push_back(std::move(o));
    }
    j["models"] = std::move(a);
  }
  if (!c.RemovedKeys.empty()) j["removedKeys"] = strings(c.RemovedKeys);
  if (c.Partial) j["partial"] = true;
  return j;
}

}  // namespace corvane::profile::detail

// Catalog records to and from JSON. Keys are written in the documented
// order; keys said to be omitted when empty are left out when empty, zero
// or false. Fields the agent does not interpret are kept and written back.

#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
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

ojson encodeLayer(const Layer& l) {
  ojson o = ojson::object();
  o["key"] = l.Key;
  o["scope"] = l.Scope;
  if (!l.Extends.empty()) o["extends"] = strings(l.Extends);
  if (!l.FirmwareMatch.empty()) o["firmwareMatch"] = l.FirmwareMatch;
  o["revision"] = l.Revision;
  o["document"] = l.Document ? encodeDocument(*l.Document) : ojson(nullptr);
  return o;
}

ojson encodeModel(const Model& m) {
  ojson o = ojson::object();
  o["id"] = m.ID;
  o["manufacturer"] = m.Manufacturer;
  o["model"] = m.ModelName;
  if (!m.Series.empty()) o["series"] = m.Series;
  if (!m.Aliases.empty()) o["aliases"] = strings(m.Aliases);
  if (!m.SysObjectIDs.empty()) o["sysObjectIds"] = strings(m.SysObjectIDs);
  if (!m.ProfileKey.empty()) o["profileKey"] = m.ProfileKey;
  return o;
}

// ---- memory held by decoded records ----

// The heap bytes of a text (short ones live inside the object).
size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t heapBytes(const std::vector<std::string>& v) {
  size_t n = v.capacity() * sizeof(std::string);
  for (const auto& s : v) n += heapBytes(s);
  return n;
}

size_t heapBytes(const Source& s) {
  size_t n = heapBytes(s.OID) + heapBytes(s.Confidence) + heapBytes(s.Extract);
  // A map node: its two texts and the tree's links.
  for (const auto& [k, v] : s.Mapping) n += 2 * sizeof(std::string) + 32 + heapBytes(k) + heapBytes(v);
  return n;
}

size_t heapBytes(const std::vector<Source>& v) {
  size_t n = v.capacity() * sizeof(Source);
  for (const auto& s : v) n += heapBytes(s);
  return n;
}

size_t heapBytes(const Document& d) {
  size_t n = heapBytes(d.SchemaVersion) + heapBytes(d.Extends);
  if (d.Selector) n += heapBytes(d.Selector->SysObjectID) + heapBytes(d.Selector->SysDescrRegex);
  if (d.Quirks) n += heapBytes(d.Quirks->SNMPDialect);
  if (d.Identity) {
    n += heapBytes(d.Identity->Serial) + heapBytes(d.Identity->Model) + heapBytes(d.Identity->Firmware) +
         heapBytes(d.Identity->Manufacturer);
  }
  n += d.Counters.capacity() * sizeof(Counter);
  for (const auto& c : d.Counters) {
    n += heapBytes(c.Key) + heapBytes(c.Name) + heapBytes(c.Unit) + heapBytes(c.Sources) + heapBytes(c.Derived);
  }
  n += d.Consumables.capacity() * sizeof(Consumable);
  for (const auto& c : d.Consumables) {
    n += heapBytes(c.Key) + heapBytes(c.Name) + heapBytes(c.Type) + heapBytes(c.Resolve) + heapBytes(c.ColorantMatch) +
         heapBytes(c.LevelOID) + heapBytes(c.MaxOID);
  }
  return n;
}

size_t recordBytes(const Layer& l) {
  size_t n = sizeof(Layer) + heapBytes(l.Key) + heapBytes(l.Scope) + heapBytes(l.Extends) + heapBytes(l.FirmwareMatch);
  // The document and the shared pointer's control block.
  if (l.Document) n += sizeof(Document) + 16 + heapBytes(*l.Document);
  return n;
}

size_t recordBytes(const Model& m) {
  return sizeof(Model) + heapBytes(m.ID) + heapBytes(m.Manufacturer) + heapBytes(m.ModelName) + heapBytes(m.Series) +
         heapBytes(m.Aliases) + heapBytes(m.SysObjectIDs) + heapBytes(m.ProfileKey);
}

// ---- streaming decode ----

// A SAX handler that decodes a catalog (the server's answer, or the cache
// file around it) straight into its records: each element of "profiles"
// and "models" is built as a small tree, decoded and dropped, members the
// catalog does not know are skipped unbuilt, and the records' memory is
// counted against a bound. Errors are those of decodeCatalog (the first in
// document order) and base::ParseJSON's for the text; nesting is limited as
// ParseJSON limits it. No recursion.
class CatalogReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  CatalogReader(bool cacheFile, size_t maxRecordBytes) : cacheFile_(cacheFile), maxRecordBytes_(maxRecordBytes) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(number_integer_t v) { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(binary_t& v) { return value(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    // As base::ParseJSON words it: without the library's tag, valid UTF-8.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    err = base::New(base::ToValidUTF8(what));
    return false;
  }

  Catalog catalog;
  std::string etag;
  base::Error err;

 private:
  // What an open container is to the reader.
  enum class Role {
    kCacheFile,  // the cache file's object
    kCatalog,    // the catalog's object
    kList,       // "profiles", "models" or "removedKeys" of the catalog
    kSkip,       // a value nothing reads
    kBuild,      // inside an element being built
  };
  struct Frame {
    Role role;
    std::string list{};  // kList: its key
    size_t next = 0;     // kList: the index of its next element
  };

  // Where a value that starts now belongs.
  Role placeOf() const {
    if (frames_.empty()) return cacheFile_ ? Role::kCacheFile : Role::kCatalog;
    return frames_.back().role;
  }

  bool fail(base::Error e) {
    err = std::move(e);
    return false;
  }

  // A scalar, or a container just opened (given empty: decoding it only
  // needs its kind) where no tree is built for it.
  bool value(json v) {
    if (placeOf() == Role::kBuild) {
      place(std::move(v));
      return true;
    }
    return take(std::move(v), false);
  }

  // Takes a value whose place is not inside an element being built. With
  // `opening`, v is a container that opens now; returns false to stop.
  bool take(json v, bool opening) {
    const bool container = opening;
    if (frames_.empty()) {
      if (!v.is_object()) {
        if (cacheFile_) return fail(base::New("json: cache file is not an object"));
        return fail(typeError("(top level)", "profile.Catalog", v));
      }
      frames_.push_back({cacheFile_ ? Role::kCacheFile : Role::kCatalog});
      return true;
    }
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::kCacheFile:
        if (key_ == "catalog") {
          if (v.is_null()) return true;
          if (!v.is_object()) return fail(typeError("(top level)", "profile.Catalog", v));
          catalog = Catalog{};
          frames_.push_back({Role::kCatalog});
          return true;
        }
        if (key_ == "etag") {
          if (v.is_null()) return true;
          if (!v.is_string()) return fail(base::New("json: cache field etag is not a string"));
          etag = v.get<std::string>();
          return true;
        }
        return skip(container);
      case Role::kCatalog:
        return member(std::move(v), container);
      case Role::kList:
        return element(top, std::move(v), container);
      case Role::kSkip:
        return skip(container);
      case Role::kBuild:
        break;
    }
    return true;
  }

  bool skip(bool container) {
    if (container) frames_.push_back({Role::kSkip});
    return true;
  }

  // A member of the catalog's object.
  bool member(json v, bool container) {
    const std::string root;
    json one = json::object();
    const bool list = key_ == "profiles" || key_ == "models" || key_ == "removedKeys";
    if (list) {
      if (v.is_null()) return true;  // as absent
      if (!v.is_array()) return fail(typeError(key_, "array", v));
      if (key_ == "profiles") catalog.Profiles.clear();
      if (key_ == "models") catalog.Models.clear();
      if (key_ == "removedKeys") catalog.RemovedKeys.clear();
      frames_.push_back({Role::kList, key_});
      return true;
    }
    base::Error e;
    one[key_] = std::move(v);
    if (key_ == "catalogVersion") {
      e = getInt(one, key_, root, catalog.CatalogVersion);
    } else if (key_ == "schemaVersion") {
      e = getString(one, key_, root, catalog.SchemaVersion);
    } else if (key_ == "checksum") {
      e = getString(one, key_, root, catalog.Checksum);
    } else if (key_ == "partial") {
      e = getBool(one, key_, root, catalog.Partial);
    } else {
      return skip(container);
    }
    if (e) return fail(std::move(e));
    // A container here was an error above; a scalar is taken.
    return true;
  }

  // An element of one of the catalog's lists.
  bool element(Frame& list, json v, bool container) {
    if (list.list == "removedKeys") {
      const std::string path = at(list.list, list.next++);
      if (v.is_null()) {
        catalog.RemovedKeys.emplace_back();
      } else if (!v.is_string()) {
        return fail(typeError(path, "string", v));
      } else {
        catalog.RemovedKeys.push_back(v.get<std::string>());
        recordBytes_ += sizeof(std::string) + heapBytes(catalog.RemovedKeys.back());
      }
      return withinBound();
    }
    if (container && v.is_object()) {
      // Built whole, then decoded when it closes.
      built_ = json::object();
      frames_.push_back({Role::kBuild});
      stack_.push_back(&built_);
      return true;
    }
    // null (a zero record) or a value of the wrong type: decoded at once.
    return decodeElement(list, v);
  }

  bool decodeElement(Frame& list, const json& v) {
    const std::string path = at(list.list, list.next++);
    if (list.list == "profiles") {
      Layer l{};
      if (auto e = decodeLayer(v, path, l)) return fail(std::move(e));
      recordBytes_ += recordBytes(l);
      catalog.Profiles.push_back(std::move(l));
    } else {
      Model m{};
      if (auto e = decodeModel(v, path, m)) return fail(std::move(e));
      recordBytes_ += recordBytes(m);
      catalog.Models.push_back(std::move(m));
    }
    return withinBound();
  }

  bool withinBound() {
    if (recordBytes_ <= maxRecordBytes_) return true;
    return fail(base::Errorf("catalog larger than {} bytes once decoded", maxRecordBytes_));
  }

  bool open(json container) {
    if (depth_ >= base::kMaxJSONDepth) return fail(base::ErrJSONTooDeep);
    ++depth_;
    if (placeOf() == Role::kBuild) {
      stack_.push_back(place(std::move(container)));
      frames_.push_back({Role::kBuild});
      return true;
    }
    return take(std::move(container), true);
  }

  bool close() {
    --depth_;
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role != Role::kBuild) return true;
    stack_.pop_back();
    if (!stack_.empty()) return true;
    // An element is whole: decode it and let its tree go.
    json item = std::move(built_);
    built_ = json();
    return decodeElement(frames_.back(), item);
  }

  // Puts v into the innermost container being built; returns where it lives
  // (pointers on the stack stay valid: a container only grows while it is
  // the innermost one).
  json* place(json&& v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated key keeps the last value
    slot = std::move(v);
    return &slot;
  }

  const bool cacheFile_;
  const size_t maxRecordBytes_;
  size_t recordBytes_ = 0;
  int depth_ = 0;
  std::vector<Frame> frames_;
  std::vector<json*> stack_;  // the containers of built_ now open
  json built_;                // the element being built
  string_t key_;
};

base::Result<Catalog> read(std::string_view text, bool cacheFile, size_t maxRecordBytes, std::string* etag) {
  CatalogReader r(cacheFile, maxRecordBytes);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &r, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    // Only allocation failures get here; the parser reports through the handler.
    return base::Errorf("parse JSON: {}", e.what());
  }
  if (!ok) return r.err ? r.err : base::New("parse JSON: stopped");
  if (etag != nullptr) *etag = std::move(r.etag);
  return std::move(r.catalog);
}

// The text of v dumped with two-space indentation, as if it stood `indent`
// spaces deep (JSON texts hold no raw line break but between tokens).
void appendIndented(std::string& out, const ojson& v, size_t indent) {
  const std::string text = base::DumpJSON(v, 2);
  const std::string pad(indent, ' ');
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(text, from, nl + 1 - from);
    out += pad;
  }
  out.append(text, from, std::string::npos);
}

}  // namespace

base::Result<Catalog> parseCatalog(std::string_view text, size_t maxRecordBytes) {
  return read(text, false, maxRecordBytes, nullptr);
}

base::Result<Catalog> parseCacheFile(std::string_view text, std::string& etag, size_t maxRecordBytes) {
  std::string tag;
  auto c = read(text, true, maxRecordBytes, &tag);
  if (c) etag = std::move(tag);
  return c;
}

std::string encodeCacheFile(const Catalog& c, const std::string& etag) {
  // Written element by element: the text is all that exists of it at once.
  std::string out = "{\n  \"catalog\": {\n    \"catalogVersion\": ";
  out += base::DumpJSON(ojson(c.CatalogVersion));
  out += ",\n    \"schemaVersion\": " + base::DumpJSON(ojson(c.SchemaVersion));
  out += ",\n    \"checksum\": " + base::DumpJSON(ojson(c.Checksum));
  auto list = [&](const char* name, size_t n, auto&& encode) {
    out += ",\n    \"";
    out += name;
    out += "\": ";
    if (n == 0) {
      out += "null";
      return;
    }
    out += "[";
    for (size_t i = 0; i < n; ++i) {
      out += i == 0 ? "\n      " : ",\n      ";
      appendIndented(out, encode(i), 6);
    }
    out += "\n    ]";
  };
  list("profiles", c.Profiles.size(), [&](size_t i) { return encodeLayer(c.Profiles[i]); });
  list("models", c.Models.size(), [&](size_t i) { return encodeModel(c.Models[i]); });
  if (!c.RemovedKeys.empty()) {
    list("removedKeys", c.RemovedKeys.size(), [&](size_t i) { return ojson(c.RemovedKeys[i]); });
  }
  if (c.Partial) out += ",\n    \"partial\": true";
  out += "\n  },\n  \"etag\": " + base::DumpJSON(ojson(etag)) + "\n}";
  return out;
}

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
    for (const auto& l : c.Profiles) a.push_back(encodeLayer(l));
    j["profiles"] = std::move(a);
  }
  if (c.Models.empty()) {
    j["models"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& m : c.Models) a.push_back(encodeModel(m));
    j["models"] = std::move(a);
  }
  if (!c.RemovedKeys.empty()) j["removedKeys"] = strings(c.RemovedKeys);
  if (c.Partial) j["partial"] = true;
  return j;
}

}  // namespace corvane::profile::detail

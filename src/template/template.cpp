#include "template/template.h"

#include <fmt/format.h>

#include "base/text.h"

namespace corvane::tmpl {

namespace {

using Fields = std::initializer_list<std::pair<const char*, std::string*>>;

// ---- tolerant field reading ----

// Reads `key` of `obj` into `out` when present and not null; a value of
// another JSON type is an error naming the key.
base::Error readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("template: {}: want a string, got {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

base::Error readTexts(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("template: {}: want an array, got {}", key, it->type_name());
  out.clear();
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return base::Errorf("template: {}: want strings, got {}", key, v.type_name());
    out.push_back(v.get<std::string>());
  }
  return {};
}

base::Error checkObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) return base::Errorf("template: {}: want an object, got {}", what, j.type_name());
  return {};
}

base::Result<ConsumableDef> parseConsumable(const nlohmann::json& j) {
  ConsumableDef d;
  if (auto err = checkObject(j, "consumables")) return err;
  for (auto [key, field] : Fields{{"key", &d.Key}, {"name", &d.Name}, {"type", &d.Type}, {"oid", &d.OID},
                            {"maxOid", &d.MaxOID}}) {
    if (auto err = readText(j, key, *field)) return base::Wrap(err, "consumables");
  }
  return d;
}

base::Result<CounterDef> parseCounter(const nlohmann::json& j) {
  CounterDef d;
  if (auto err = checkObject(j, "counters")) return err;
  for (auto [key, field] : Fields{{"key", &d.Key}, {"name", &d.Name}, {"oid", &d.OID}}) {
    if (auto err = readText(j, key, *field)) return base::Wrap(err, "counters");
  }
  return d;
}

template <typename T, typename F>
base::Error readList(const nlohmann::json& obj, const char* key, std::vector<T>& out, F parse) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Errorf("template: {}: want an array, got {}", key, it->type_name());
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    auto r = parse(v);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return {};
}

template <typename J>
void consumableRowJSON(J& j, const ConsumableReading& r) {
  j = J::object();
  j["key"] = r.Key;
  j["name"] = r.Name;
  j["type"] = r.Type;
  j["levelPct"] = r.LevelPct;
}

template <typename J>
void counterRowJSON(J& j, const CounterReading& r) {
  j = J::object();
  j["key"] = r.Key;
  j["name"] = r.Name;
  j["value"] = r.Value;
  if (!r.Unit.empty()) j["unit"] = r.Unit;
}

}  // namespace

base::Result<Template> ParseTemplate(const nlohmann::json& j) {
  Template t;
  if (auto err = checkObject(j, "template")) return err;
  std::string model_id;
  std::vector<std::string> aliases;
  for (auto [key, field] : Fields{{"id", &t.ID}, {"manufacturer", &t.Manufacturer}, {"model", &t.Model},
                            {"version", &t.Version}, {"templateYaml", &t.TemplateYaml}, {"modelId", &model_id}}) {
    if (auto err = readText(j, key, *field)) return err;
  }
  if (auto err = readTexts(j, "snmpAliases", t.SNMPAliases)) return err;
  if (auto err = readTexts(j, "aliases", aliases)) return err;
  if (auto err = readList(j, "consumables", t.Consumables, parseConsumable)) return err;
  if (auto err = readList(j, "counters", t.Counters, parseCounter)) return err;
  if (t.ID.empty()) t.ID = model_id;
  if (t.SNMPAliases.empty()) t.SNMPAliases = std::move(aliases);
  return t;
}

base::Result<std::vector<Template>> ParseTemplates(const nlohmann::json& j) {
  std::vector<Template> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Errorf("template: templates: want an array, got {}", j.type_name());
  for (size_t i = 0; i < j.size(); ++i) {
    auto t = ParseTemplate(j[i]);
    if (!t) return base::Wrap(t.error(), fmt::format("templates[{}]", i));
    out.push_back(std::move(*t));
  }
  return out;
}

void to_json(nlohmann::json& j, const ConsumableReading& r) { consumableRowJSON(j, r); }
void to_json(nlohmann::json& j, const CounterReading& r) { counterRowJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const ConsumableReading& r) { consumableRowJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const CounterReading& r) { counterRowJSON(j, r); }

const Template* Match(const std::vector<Template>& templates, std::string_view text) {
  if (text.empty()) return nullptr;
  const std::string lower = base::ToLowerUnicode(text);
  for (const auto& t : templates) {
    for (const auto& alias : t.SNMPAliases) {
      if (lower.find(base::ToLowerUnicode(alias)) != std::string::npos) return &t;
    }
  }
  return nullptr;
}

}  // namespace corvane::tmpl

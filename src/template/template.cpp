#include "template/template.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace corvane::tmpl {

namespace {

// ---- tolerant field reading (base::JSONFields) ----

base::Result<ConsumableDef> parseConsumable(const nlohmann::json& j) {
  ConsumableDef d;
  if (!j.is_object()) return base::JSONValueTypeError("ConsumableDef", j);
  auto err = base::JSONFields(j, "ConsumableDef")
                 .Text("key", d.Key)
                 .Text("name", d.Name)
                 .Text("type", d.Type)
                 .Text("oid", d.OID)
                 .Text("maxOid", d.MaxOID)
                 .Err();
  if (err) return err;
  return d;
}

base::Result<CounterDef> parseCounter(const nlohmann::json& j) {
  CounterDef d;
  if (!j.is_object()) return base::JSONValueTypeError("CounterDef", j);
  auto err = base::JSONFields(j, "CounterDef").Text("key", d.Key).Text("name", d.Name).Text("oid", d.OID).Err();
  if (err) return err;
  return d;
}

template <typename T, typename F>
base::Error readList(const nlohmann::json& obj, const char* key, std::vector<T>& out, F parse) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::JSONTypeError(std::string("Template.") + key, "array", *it);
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
  if (!j.is_object()) return base::JSONValueTypeError("Template", j);
  std::string modelId;
  std::vector<std::string> aliases;
  auto err = base::JSONFields(j, "Template")
                 .Text("id", t.ID)
                 .Text("manufacturer", t.Manufacturer)
                 .Text("model", t.Model)
                 .Text("version", t.Version)
                 .Text("templateYaml", t.TemplateYaml)
                 .Text("modelId", modelId)
                 .Texts("snmpAliases", t.SNMPAliases)
                 .Texts("aliases", aliases)
                 .Err();
  if (err) return err;
  if (auto err = readList(j, "consumables", t.Consumables, parseConsumable)) return err;
  if (auto err = readList(j, "counters", t.Counters, parseCounter)) return err;
  if (t.ID.empty()) t.ID = modelId;
  if (t.SNMPAliases.empty()) t.SNMPAliases = std::move(aliases);
  return t;
}

base::Result<std::vector<Template>> ParseTemplates(const nlohmann::json& j) {
  std::vector<Template> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::JSONValueTypeError("[]Template", j);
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

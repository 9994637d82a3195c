// The one JSON field decoder: records of the local API, the fleet list and
// its support answers, and the printer templates read their members here.

#include "base/json.h"

namespace corvane::base {

Error JSONTypeError(std::string_view field, std::string_view want, const nlohmann::json& got) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(got), field, want);
}

Error JSONValueTypeError(std::string_view want, const nlohmann::json& got) {
  return Errorf("json: cannot unmarshal {} into value of type {}", JSONTypeName(got), want);
}

const nlohmann::json* JSONFields::Get(const char* key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JSONFields::Field(const char* key) const { return record_ + "." + key; }

void JSONFields::Wrong(const char* key, std::string_view want, const nlohmann::json& got) {
  Fail(JSONTypeError(Field(key), want, got));
}

void JSONFields::Fail(Error e) {
  if (!err_) err_ = std::move(e);
}

JSONFields& JSONFields::Text(const char* key, std::string& out) {
  if (const auto* v = Get(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Wrong(key, "string", *v);
    }
  }
  return *this;
}

JSONFields& JSONFields::OptText(const char* key, std::optional<std::string>& out) {
  if (err_) return *this;
  const auto* v = Get(key);
  if (v == nullptr) {
    out.reset();
  } else if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    Wrong(key, "string", *v);
  }
  return *this;
}

JSONFields& JSONFields::Bool(const char* key, bool& out) {
  if (const auto* v = Get(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Wrong(key, "bool", *v);
    }
  }
  return *this;
}

JSONFields& JSONFields::Int(const char* key, int64_t& out) {
  if (const auto* v = Get(key)) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      Wrong(key, "int64", *v);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      Wrong(key, "int64", *v);
    }
  }
  return *this;
}

namespace {

// The texts of a list; the offending item when one is not a text.
const nlohmann::json* readTexts(const nlohmann::json& list, std::vector<std::string>& out) {
  for (const auto& e : list) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

JSONFields& JSONFields::Texts(const char* key, std::vector<std::string>& out) {
  if (const auto* v = Get(key)) {
    if (!v->is_array()) {
      Wrong(key, "[]string", *v);
      return *this;
    }
    std::vector<std::string> got;
    if (const auto* bad = readTexts(*v, got)) {
      Wrong(key, "string", *bad);
      return *this;
    }
    out = std::move(got);
  }
  return *this;
}

JSONFields& JSONFields::OptTexts(const char* key, std::optional<std::vector<std::string>>& out) {
  if (err_) return *this;
  const auto* v = Get(key);
  if (v == nullptr) {
    out.reset();
    return *this;
  }
  std::vector<std::string> got;
  Texts(key, got);
  if (!err_) out = std::move(got);
  return *this;
}

JSONFields& JSONFields::Raw(const char* key, nlohmann::json& out) {
  if (const auto* v = Get(key)) out = *v;
  return *this;
}

}  // namespace corvane::base

#include "base/json.h"

#include "base/text.h"

namespace corvane::base {

namespace {

template <typename Json>
std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
std::string_view typeName(const Json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      return "string";
    case T::boolean:
      return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return "number";
    case T::array:
      return "array";
    case T::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

std::string DumpJSON(const nlohmann::json& j, int indent) { return dump(j, indent); }
std::string DumpJSON(const nlohmann::ordered_json& j, int indent) { return dump(j, indent); }

std::string_view JSONTypeName(const nlohmann::json& v) { return typeName(v); }
std::string_view JSONTypeName(const nlohmann::ordered_json& v) { return typeName(v); }

}  // namespace corvane::base

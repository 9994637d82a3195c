#include "base/json.h"

#include "base/text.h"

namespace corvane::base {

namespace {

template <typename Json>
std::string dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // says where and why parsing stopped. It quotes the input it read, which
    // need not be UTF-8.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return New(ToValidUTF8(what));
  }
}

}  // namespace

std::string DumpJSON(const nlohmann::json& j, int indent) { return dump(j, indent); }
std::string DumpJSON(const nlohmann::ordered_json& j, int indent) { return dump(j, indent); }

Result<nlohmann::json> ParseJSON(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
}

std::string_view JSONTypeName(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string: return "string";
    case T::boolean: return "bool";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "number";
    case T::array: return "array";
    case T::object: return "object";
    default: return "null";
  }
}

}  // namespace corvane::base

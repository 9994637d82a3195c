#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"
#include "base/file.h"  // ReadFile and WriteFileAtomic, which most JSON callers use

namespace corvane::base {

// Serialises with invalid UTF-8 replaced by U+FFFD (printer texts are not
// always UTF-8; a throw would end the task). indent < 0 gives one line.
std::string DumpJSON(const nlohmann::json& j, int indent = -1);
std::string DumpJSON(const nlohmann::ordered_json& j, int indent = -1);

// The kind of a JSON value as error texts name it: "string", "bool",
// "number", "array", "object" or "null".
std::string_view JSONTypeName(const nlohmann::json& v);

// Parses without throwing; the error text (the parser's message, made valid
// UTF-8) says where parsing stopped.
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace corvane::base

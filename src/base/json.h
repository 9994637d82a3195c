#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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
std::string_view JSONTypeName(const nlohmann::ordered_json& v);

// Every JSON text from outside (the local API, the server link, files) is
// parsed by the functions below, which refuse a document whose containers
// nest deeper than this with ErrJSONTooDeep, before anything deeper is built:
// copying, dumping or comparing a value recurses once per level.
inline constexpr int kMaxJSONDepth = 128;

// "JSON nested deeper than 128 levels"
extern const Error ErrJSONTooDeep;

// Parses one JSON value that fills the whole text (white space around it
// allowed), without throwing. A syntax error's text (the parser's message,
// made valid UTF-8) says where parsing stopped, and `error_offset`, when
// given, gets the count of bytes read up to the fault.
Result<nlohmann::json> ParseJSON(std::string_view text, size_t* errorOffset = nullptr);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

// Parses the first JSON value of text; what follows it is not looked at (a
// request body's trailing bytes).
Result<nlohmann::json> ParseFirstJSON(std::string_view text);

// Whether text is one JSON value within the nesting limit, as ParseJSON
// would accept it; nothing is built.
bool AcceptJSON(std::string_view text);

// "json: cannot unmarshal <kind of got> into field <field> of type <want>",
// the text every decoder gives for a value of the wrong JSON type.
Error JSONTypeError(std::string_view field, std::string_view want, const nlohmann::json& got);

// "json: cannot unmarshal <kind of got> into value of type <want>", the text
// for a whole document or list item of the wrong JSON type.
Error JSONValueTypeError(std::string_view want, const nlohmann::json& got);

// Reads the members of one JSON object into fields, as Go's encoding/json
// does: an absent key or null leaves the field as it is, unknown keys are
// ignored, and a value of another JSON type is an error naming
// "<record>.<key>" (the first error is kept; later reads do nothing). A
// document that is not an object has no members: the caller checks that.
class JSONFields {
 public:
  JSONFields(const nlohmann::json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  JSONFields& Text(const char* key, std::string& out);
  // Absent or null resets `out`.
  JSONFields& OptText(const char* key, std::optional<std::string>& out);
  JSONFields& Bool(const char* key, bool& out);
  // A whole number that fits int64 ("int64" in errors).
  JSONFields& Int(const char* key, int64_t& out);
  // A list of texts; null items read as "".
  JSONFields& Texts(const char* key, std::vector<std::string>& out);
  JSONFields& OptTexts(const char* key, std::optional<std::vector<std::string>>& out);
  // Any value, copied (its nesting is bounded by the parse).
  JSONFields& Raw(const char* key, nlohmann::json& out);

  // The member to decode by hand: nullptr when absent, null, or after an
  // error.
  const nlohmann::json* Get(const char* key);
  // "<record>.<key>", as errors name a field.
  std::string Field(const char* key) const;
  // Records the error for `key`'s value of another type than `want`.
  void Wrong(const char* key, std::string_view want, const nlohmann::json& got);
  // Keeps e when no error is held yet.
  void Fail(Error e);
  Error Err() const { return err_; }

 private:
  const nlohmann::json& obj_;
  std::string record_;
  Error err_;
};

}  // namespace corvane::base

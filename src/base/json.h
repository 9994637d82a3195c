#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>

#include "base/error.h"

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

// Writes data to path + ".tmp" (created with `mode`), flushes it to disk and
// renames it over path, so a crash leaves the old or the new file, never a
// cut one. Writes to one path are serialised across threads. The mode is
// applied whatever the umask; an error names path, and leaves no ".tmp".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; an error whose text names the path when it cannot be read
// ("open <path>: no such file or directory" wraps ErrNotExist).
Result<std::string> ReadFile(const std::string& path);

// The file to read is not there.
extern const Error ErrNotExist;

}  // namespace corvane::base

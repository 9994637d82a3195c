#pragma once

// Log lines as tests compare them: without the time stamp the logger puts
// between the prefix and the message ("[fleet] 2026/12/16 13:00:00 cache
// loaded" reads "cache loaded", or "[fleet] cache loaded" with its prefix).
// Header-only, beside tempdir.h.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvane::testing {

// Where the "YYYY/MM/DD HH:MM:SS " stamp starts in line, or npos.
inline size_t LogStampAt(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  for (size_t at = 0; at + kShape.size() <= line.size(); ++at) {
    bool match = true;
    for (size_t k = 0; k < kShape.size() && match; ++k) {
      const char c = line[at + k];
      match = kShape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kShape[k];
    }
    if (match) return at;
  }
  return std::string_view::npos;
}

// The message of one line ("malformed: <line>" when it has no stamp, so a
// comparison shows the whole line); with_prefix keeps the prefix before it.
inline std::string LogMessage(std::string_view line, bool withPrefix = false) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const size_t at = LogStampAt(line);
  if (at == std::string_view::npos) return "malformed: " + std::string(line);
  std::string out = withPrefix ? std::string(line.substr(0, at)) : std::string();
  out += line.substr(at + 20);
  return out;
}

// Every captured line's message, in order.
inline std::vector<std::string> LogMessages(const base::MemorySink& sink, bool withPrefix = false) {
  std::vector<std::string> out;
  for (const auto& line : sink.Lines()) out.push_back(LogMessage(line, withPrefix));
  return out;
}

}  // namespace corvane::testing

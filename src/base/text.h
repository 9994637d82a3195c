#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace corvane::base {

// Go's %q of a text: double quotes, backslash escapes (\a \b \f \n \r \t \v
// \\ \"), printable Unicode kept as it is, other runes as \xNN, \uNNNN or
// \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Go's %v of a list of texts: "[a b c]"; "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);

// Go's Duration.String: "0s", "250ms", "1.5s", "5s", "1m20s", "2m0s",
// "1h0m0s", "1.2µs", "-3s".
std::string FormatDuration(Duration d);
template <typename Rep, typename Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// Strips leading and trailing Unicode white space (Go's strings.TrimSpace:
// ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// TrimSpace, as a string of its own.
std::string Trimmed(std::string_view s);

// True when s is well-formed UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);

// The number of code points in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// s with every invalid UTF-8 sequence replaced by `replacement` (one
// replacement per run of invalid bytes, as Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// The longest prefix of s of at most max_bytes bytes that does not end
// inside a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// The words of s between runs of ASCII white space (space, \t, \n, \v, \f,
// \r), as Go's strings.Fields splits table rows; views into s.
std::vector<std::string_view> FieldsASCII(std::string_view s);

// ASCII case helpers (Go's strings.ToUpper/ToLower on ASCII-only data).
std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Lower-cases every letter Unicode knows (through the C.UTF-8 locale);
// bytes that are not valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// One code point of s at byte i, as Go's utf8.DecodeRuneInString gives it:
// an invalid or cut sequence is U+FFFD of width 1 (the caller moves one
// byte); width 0 at or past the end.
struct DecodedRune {
  char32_t Rune = 0;
  size_t Width = 0;
};
DecodedRune DecodeRune(std::string_view s, size_t i);

// Appends r as UTF-8.
void AppendRune(std::string& out, char32_t r);

// Unicode white space as TrimSpace strips it.
bool IsSpaceRune(char32_t r);

// The upper-case form of a letter Unicode knows (through the C.UTF-8
// locale); anything else as it is.
char32_t ToUpperRune(char32_t r);

}  // namespace corvane::base

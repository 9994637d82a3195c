#pragma once

// Internal steps of package profile, visible to its tests, its fuzz target
// and its benchmark; callers use profile.h and store.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "profile/profile.h"

namespace re2 {
class RE2;
}

namespace corvane::profile::detail {

// ---- OID patterns and models ----

// An exact OID, or a prefix pattern "<stem>.*" matching the stem itself and
// everything below it; blanks and one leading "." are ignored on both sides.
bool sysObjectIDMatches(std::string_view pattern, std::string_view sysObjectId);

// Models with a pattern matching the OID, in catalog order, each once.
std::vector<const Model*> sysObjectIDClaimants(const std::vector<Model>& models, std::string_view sysObjectId);

// Lookups over one catalog, built once per snapshot by the store, so that a
// resolution neither walks every model's patterns nor takes the pattern
// cache's lock for each layer. Answers exactly as MatchModel and MatchLayer
// do over the same lists. It refers to models and layers by position, so it
// is valid only with the catalog it was built from.
class MatchIndex {
 public:
  MatchIndex() = default;
  explicit MatchIndex(const Catalog& catalog);

  const Model* matchModel(const std::vector<Model>& models, std::string_view sysObjectId, std::string_view sysDescr,
                          std::string_view modelText) const;
  LayerMatch matchLayer(const std::vector<Layer>& layers, std::string_view sysObjectId,
                        std::string_view sysDescr) const;

 private:
  // Positions by cleaned OID pattern: exact ones, and prefix ones by stem.
  struct OIDIndex {
    std::map<std::string, std::vector<uint32_t>, std::less<>> exact;
    std::map<std::string, std::vector<uint32_t>, std::less<>> prefix;
    void add(std::string_view pattern, uint32_t pos);
    // Positions with a pattern matching the OID, ascending, each once.
    std::vector<uint32_t> lookup(std::string_view sysObjectId) const;
  };
  struct RegexLayer {
    uint32_t pos;
    const re2::RE2* re;
  };
  OIDIndex models_;
  OIDIndex layers_;
  std::vector<std::vector<std::string>> aliases_;  // by model: trimmed, lower-cased, none empty
  std::vector<RegexLayer> regexLayers_;            // layers whose selector regex compiles, in order
};

// ---- patterns ----

// The server's patterns may use "(?<name>", which this RE2 spells
// "(?P<name>"; escapes, \Q...\E and character classes are left alone.
std::string translateGroupNames(std::string_view pattern);

// The compiled pattern from the process-wide cache (compiling and caching it
// on first use), or null for an empty or invalid pattern. The object lives
// as long as the process.
const re2::RE2* compile(const std::string& pattern);

// Up to `max_groups` groups of the first match of `re` in `text` (group 0
// is the whole match; a group that took no part is an empty view with a
// null data pointer). Empty when there is no match.
std::vector<std::string_view> match(const re2::RE2& re, std::string_view text);

// The trimmed text of the first group named `name`, when the match has
// that many groups; else empty.
std::string namedGroup(const re2::RE2& re, const std::vector<std::string_view>& groups, std::string_view name);

// ---- merge ----

Consumable overlayConsumable(const Consumable& earlier, const Consumable& later);

// ---- values ----

// "STANDARD" 0, "VENDOR" 1, "DERIVED" 2, any other text 1.
int sourceRank(std::string_view confidence);
// A stable sort by rank; the input stays as it is.
std::vector<Source> sortedSources(const std::vector<Source>& sources);

// A base-10 integer with an optional sign, else a floating-point number
// truncated toward zero, else "not a number: %q". NaN, infinities and
// numbers outside int64 are errors too.
base::Result<int64_t> parseCounter(std::string_view text);

struct Token {
  enum Kind { Number, Ident, Op, Paren };
  Kind kind = Number;
  int64_t num = 0;
  std::string ident{};
  char op = 0;  // '+', '-', '*', '/' or '(' , ')'
};

// The tokens of a derived expression; empty for a text with a byte outside
// the grammar, a number too large for int64, or no token at all.
std::optional<std::vector<Token>> tokenize(std::string_view expr);

// Recursive-descent evaluation over a token list. Nesting (parentheses and
// unary minus) deeper than kMaxDepth fails, so that a hostile expression
// cannot exhaust the stack.
struct Parser {
  static constexpr int kMaxDepth = 200;
  const std::vector<Token>& toks;
  const CounterTable& values;
  size_t pos = 0;
  int depth = 0;

  std::optional<int64_t> parseExpr();
  std::optional<int64_t> parseTerm();
  std::optional<int64_t> parseFactor();
};

// ---- catalog JSON ----

// Decodes the server's catalog document (also the "catalog" member of the
// cache file). Errors name the field and the types, as "json: cannot
// unmarshal string into catalog field profiles[3].revision of type int64".
base::Result<Catalog> decodeCatalog(const nlohmann::json& doc);
// The catalog with every key in the documented order; keys that are
// omitted when empty are left out.
nlohmann::ordered_json encodeCatalog(const Catalog& c);

// Decodes the server's catalog text as decodeCatalog decodes its document,
// without ever holding the document as a tree: each layer and model is
// decoded as soon as it is read, and members the catalog does not have are
// skipped. Fails with "catalog larger than <max> bytes once decoded" when
// the records would take more memory than that. Syntax errors and the
// nesting limit are base::ParseJSON's.
base::Result<Catalog> parseCatalog(std::string_view text, size_t maxRecordBytes);
// The same for catalog.json: its "catalog" member and, once the whole file
// decoded, its "etag" into `etag`; "json: cache file is not an object" and
// "json: cache field etag is not a string" for the file's own faults.
base::Result<Catalog> parseCacheFile(std::string_view text, std::string& etag, size_t maxRecordBytes);
// catalog.json's text, byte for byte base::DumpJSON({"catalog":
// encodeCatalog(c), "etag": etag}, 2), written one record at a time so that
// no tree of the whole catalog is built.
std::string encodeCacheFile(const Catalog& c, const std::string& etag);

}  // namespace corvane::profile::detail

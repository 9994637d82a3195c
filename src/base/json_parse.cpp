// The one JSON parse of the tree: nesting is limited while the document is
// read, so a hostile text can never build a value deep enough to overflow
// the stack in a later copy, dump or comparison (those recurse).

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace corvane::base {

const Error ErrJSONTooDeep = Errorf("JSON nested deeper than {} levels", kMaxJSONDepth);

namespace {

// A SAX handler that builds the document (or, with Build false, only
// checks it) without recursion, and refuses a container opened below
// kMaxJSONDepth enclosing ones.
template <typename Json, bool Build>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit Builder(Json* root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if constexpr (Build) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // says where and why parsing stopped. It quotes the input it read, which
    // need not be UTF-8.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    err = New(ToValidUTF8(what));
    offset = position;
    return false;
  }

  Error err;          // why parsing stopped early
  size_t offset = 0;  // where, for a syntax error

 private:
  template <typename V>
  bool put(V&& v) {
    if constexpr (Build) place(Json(std::forward<V>(v)));
    return true;
  }

  bool open(Json&& container) {
    if (depth_ >= kMaxJSONDepth) {
      err = ErrJSONTooDeep;
      return false;
    }
    ++depth_;
    if constexpr (Build) stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    --depth_;
    if constexpr (Build) stack_.pop_back();
    return true;
  }

  // Puts v into the innermost open container (or makes it the document) and
  // returns where it now lives. Pointers on the stack stay valid: a
  // container only gains members while it is the innermost one.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];  // a repeated key keeps the last value
    slot = std::move(v);
    return &slot;
  }

  Json* root_;
  int depth_ = 0;
  std::vector<Json*> stack_;
  string_t key_;
};

template <typename Json>
Result<Json> parse(std::string_view text, bool strict, size_t* errorOffset) {
  Json out;
  Builder<Json, true> b(&out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    // Only allocation failures get here; the parser reports through the handler.
    return Errorf("parse JSON: {}", e.what());
  }
  if (ok) return out;
  if (errorOffset != nullptr) *errorOffset = b.offset;
  if (b.err) return b.err;
  return New("parse JSON: stopped");
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, size_t* errorOffset) {
  return parse<nlohmann::json>(text, true, errorOffset);
}

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return parse<nlohmann::ordered_json>(text, true, nullptr);
}

Result<nlohmann::json> ParseFirstJSON(std::string_view text) { return parse<nlohmann::json>(text, false, nullptr); }

bool AcceptJSON(std::string_view text) {
  Builder<nlohmann::json, false> b(nullptr);
  try {
    return nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::base

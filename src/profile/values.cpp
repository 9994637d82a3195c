// The value engine: which OIDs a profile needs, how a raw SNMP value
// becomes a field value, counters, and derived-counter expressions.

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/text.h"
#include "profile/detail.h"
#include "profile/profile.h"

namespace corvane::profile {
namespace detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// A floating-point number in decimal or exponent form, with an optional
// sign, or inf/infinity/nan; the whole text must be the number. Values out
// of double range do not parse.
std::optional<double> parseFloat(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return v;
}

// Plain decimal notation, no exponent, the fewest digits that read back as
// the same double.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, ptr);
}

// The overflow-checked operations of derived expressions.
std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> div(int64_t a, int64_t b) {
  if (b == 0 || (a == INT64_MIN && b == -1)) return std::nullopt;
  return a / b;  // truncates toward zero
}

bool isOp(const std::vector<Token>& toks, size_t pos, char a, char b) {
  return pos < toks.size() && toks[pos].kind == Token::Op && (toks[pos].op == a || toks[pos].op == b);
}

std::string_view lookup(const RawValues& raw, std::string_view oid) {
  auto it = raw.find(oid);
  return it == raw.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

int sourceRank(std::string_view confidence) {
  if (confidence == "STANDARD") return 0;
  if (confidence == "DERIVED") return 2;
  return 1;
}

std::vector<Source> sortedSources(const std::vector<Source>& sources) {
  std::vector<Source> out = sources;
  std::stable_sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    return sourceRank(a.Confidence) < sourceRank(b.Confidence);
  });
  return out;
}

base::Result<int64_t> parseCounter(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && isDigit(digits[1])) digits.remove_prefix(1);
  int64_t n = 0;
  const char* end = digits.data() + digits.size();
  if (auto [ptr, ec] = std::from_chars(digits.data(), end, n, 10); ec == std::errc() && ptr == end) return n;

  if (auto f = parseFloat(text)) {
    // Printers and scales may give NaN, infinities or numbers beyond int64,
    // which no integer stands for.
    if (std::isnan(*f) || std::isinf(*f)) return base::Errorf("not a number: {}", base::Quote(text));
    double t = std::trunc(*f);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
      return base::Errorf("out of range: {}", base::Quote(text));
    }
    return static_cast<int64_t>(t);
  }
  return base::Errorf("not a number: {}", base::Quote(text));
}

std::optional<std::vector<Token>> tokenize(std::string_view expr) {
  std::vector<Token> toks;
  for (size_t i = 0; i < expr.size();) {
    char c = expr[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '(' || c == ')') {
      toks.push_back(Token{Token::Paren, 0, {}, c});
      ++i;
    } else if (c == '+' || c == '-' || c == '*' || c == '/') {
      toks.push_back(Token{Token::Op, 0, {}, c});
      ++i;
    } else if (isDigit(c)) {
      int64_t v = 0;
      for (; i < expr.size() && isDigit(expr[i]); ++i) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, expr[i] - '0', &v)) return std::nullopt;
      }
      toks.push_back(Token{Token::Number, v, {}, 0});
    } else if (isIdentStart(c)) {
      size_t start = i;
      while (i < expr.size() && (isIdentStart(expr[i]) || isDigit(expr[i]))) ++i;
      toks.push_back(Token{Token::Ident, 0, std::string(expr.substr(start, i - start)), 0});
    } else {
      return std::nullopt;
    }
  }
  if (toks.empty()) return std::nullopt;
  return toks;
}

std::optional<int64_t> Parser::parseExpr() {
  auto v = parseTerm();
  while (v && isOp(toks, pos, '+', '-')) {
    char op = toks[pos++].op;
    auto rhs = parseTerm();
    if (!rhs) return std::nullopt;
    v = op == '+' ? add(*v, *rhs) : sub(*v, *rhs);
  }
  return v;
}

std::optional<int64_t> Parser::parseTerm() {
  auto v = parseFactor();
  while (v && isOp(toks, pos, '*', '/')) {
    char op = toks[pos++].op;
    auto rhs = parseFactor();
    if (!rhs) return std::nullopt;
    v = op == '*' ? mul(*v, *rhs) : div(*v, *rhs);
  }
  return v;
}

std::optional<int64_t> Parser::parseFactor() {
  if (pos >= toks.size() || depth >= kMaxDepth) return std::nullopt;
  struct Nest {
    int& d;
    explicit Nest(int& depth) : d(++depth) {}
    ~Nest() { --d; }
  } nest(depth);

  const Token& t = toks[pos];
  switch (t.kind) {
    case Token::Op: {
      if (t.op != '-') return std::nullopt;
      ++pos;
      auto v = parseFactor();
      if (!v || *v == INT64_MIN) return std::nullopt;
      return -*v;
    }
    case Token::Paren: {
      if (t.op != '(') return std::nullopt;
      ++pos;
      auto v = parseExpr();
      if (!v || pos >= toks.size() || toks[pos].kind != Token::Paren || toks[pos].op != ')') return std::nullopt;
      ++pos;
      return v;
    }
    case Token::Number:
      ++pos;
      return t.num;
    case Token::Ident: {
      auto it = values.find(t.ident);
      if (it == values.end()) return std::nullopt;
      ++pos;
      return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> QueryOIDs(const Resolved& profile) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view oid) {
    oid = base::TrimSpace(oid);
    if (oid.empty() || oid.ends_with(".*")) return;
    if (seen.emplace(oid).second) out.emplace_back(oid);
  };
  for (const auto* list : {&profile.Identity.Serial, &profile.Identity.Model, &profile.Identity.Firmware,
                           &profile.Identity.Manufacturer}) {
    for (const auto& s : *list) add(s.OID);
  }
  for (const auto& c : profile.Counters) {
    for (const auto& s : detail::sortedSources(c.Sources)) add(s.OID);
  }
  for (const auto& c : profile.Consumables) {
    if (!c.Resolve.empty() && c.Resolve != "OID") continue;
    add(c.LevelOID);
    add(c.MaxOID);
  }
  return out;
}

std::string Apply(const Source& source, std::string_view raw) {
  std::string v(base::TrimSpace(raw));
  if (v.empty()) return v;
  if (!source.Extract.empty()) {
    const re2::RE2* re = detail::compile(source.Extract);
    if (!re) return {};
    auto groups = detail::match(*re, v);
    if (groups.empty()) return {};
    v = std::string(base::TrimSpace(groups.size() > 1 ? groups[1] : groups[0]));
  }
  if (auto it = source.Mapping.find(v); it != source.Mapping.end()) v = it->second;
  if (source.Scale != 0) {
    if (auto f = detail::parseFloat(v)) v = detail::formatFloat(*f * source.Scale);
  }
  return v;
}

Resolution ResolveString(const std::vector<Source>& sources, const RawValues& raw) {
  for (const auto& s : detail::sortedSources(sources)) {
    std::string v = Apply(s, detail::lookup(raw, s.OID));
    if (!v.empty()) return Resolution{std::move(v), s.OID};
  }
  return {};
}

CounterTable CounterValues(const Resolved& profile, const RawValues& raw) {
  CounterTable values;
  for (const auto& c : profile.Counters) {
    if (!c.Derived.empty()) continue;
    for (const auto& s : detail::sortedSources(c.Sources)) {
      std::string v = Apply(s, detail::lookup(raw, s.OID));
      if (v.empty()) continue;
      auto n = detail::parseCounter(v);
      if (!n || *n < 0) continue;
      values[c.Key] = *n;
      break;
    }
  }
  // One pass per level of dependence between derived counters; a pass that
  // resolves nothing ends it.
  for (size_t pass = 0; pass < profile.Counters.size(); ++pass) {
    bool progress = false;
    for (const auto& c : profile.Counters) {
      if (c.Derived.empty() || values.count(c.Key)) continue;
      if (auto v = EvalDerived(c.Derived, values)) {
        values[c.Key] = *v;
        progress = true;
      }
    }
    if (!progress) break;
  }
  return values;
}

std::optional<int64_t> EvalDerived(std::string_view expr, const CounterTable& values) {
  auto toks = detail::tokenize(expr);
  if (!toks) return std::nullopt;
  detail::Parser p{*toks, values};
  auto v = p.parseExpr();
  if (!v || p.pos != toks->size()) return std::nullopt;
  return v;
}

}  // namespace corvane::profile

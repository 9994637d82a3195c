// The value engine: OIDs to fetch, source pipeline, counters and derived
// expressions, hostile inputs included (the expressions come from the server).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "profile/detail.h"
#include "profile/profile.h"

namespace corvane::profile {
namespace {

using ::testing::ElementsAre;

Source Src(std::string oid, std::string confidence = "") {
  Source s;
  s.OID = std::move(oid);
  s.Confidence = std::move(confidence);
  return s;
}

TEST(Sources, RankOrdersAndKeepsTiesStable) {
  const std::vector<Source> in = {Src("v", "VENDOR"),  Src("s", "STANDARD"),     Src("none"),
                                  Src("d", "DERIVED"), Src("lower", "standard"), Src("s2", "STANDARD")};
  std::vector<std::string> got;
  for (const auto& s : detail::sortedSources(in)) got.push_back(s.OID);
  EXPECT_THAT(got, ElementsAre("s", "s2", "v", "none", "lower", "d"));
  EXPECT_EQ(in[0].OID, "v") << "the input is not changed";
}

TEST(Apply, ExtractMappingAndScale) {
  struct Case {
    const char* name;
    Source src;
    const char* raw;
    std::string want;
  };
  auto with = [](std::string extract, std::map<std::string, std::string> mapping, double scale) {
    Source s;
    s.OID = "1.1";
    s.Extract = std::move(extract);
    s.Mapping = std::move(mapping);
    s.Scale = scale;
    return s;
  };
  const Case cases[] = {
      {"blank raw value", with("", {}, 0), "  \t", ""},
      {"trimmed raw value", with("", {}, 0), "  SN123 \n", "SN123"},
      {"pattern without groups: the whole match", with("[0-9]+", {}, 0), "abc 123 def", "123"},
      {"first group, trimmed", with(R"(SN:(\s*\S+))", {}, 0), "SN: X9 rest", "X9"},
      {"a group that took no part gives nothing", with("(x)?y", {}, 0), "y", ""},
      {"no match gives nothing", with("[0-9]+", {}, 0), "abc", ""},
      {"an invalid pattern gives nothing", with("(", {}, 0), "abc", ""},
      {"named groups in the server's syntax", with("v(?<ver>[0-9.]+)", {}, 0), "fw v2.1", "2.1"},
      {"mapping of the trimmed value", with("", {{"1", "ready"}}, 0), " 1 ", "ready"},
      {"mapping of the extracted value", with("state=([0-9])", {{"3", "busy"}}, 0), "state=3", "busy"},
      {"mapping compares exactly", with("", {{"Ready", "ok"}}, 0), "ready", "ready"},
      {"mapped text is scaled", with("", {{"a", "12.5"}}, 2), "a", "25"},
      {"fractional result", with("", {}, 0.5), "3", "1.5"},
      {"fewest digits that read back", with("", {}, 3), "0.1", "0.30000000000000004"},
      {"thousandths", with("", {}, 0.001), "1500", "1.5"},
      {"a signed number", with("", {}, 2), "+5", "10"},
      {"exponent input, plain output", with("", {}, 1), "1.5e3", "1500"},
      {"huge values without exponent", with("", {}, 2), "5e20", "1000000000000000000000"},
      {"a non-number stays", with("", {}, 2), "abc", "abc"},
      {"NaN stays NaN", with("", {}, 2), "NaN", "NaN"},
      {"infinity", with("", {}, -1), "inf", "-Inf"},
      {"out of double range does not parse", with("", {}, 2), "1e999", "1e999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.src, c.raw), c.want);
  }
}

TEST(ResolveString, FirstValueInRankOrderWithItsOID) {
  const RawValues raw = {{"1.1", "  "}, {"1.2", "vendor value"}, {"1.3", "standard value"}, {"1.4", "derived"}};
  Source bad = Src("1.3", "STANDARD");
  bad.Extract = "nomatch";
  std::vector<Source> sources = {Src("1.4", "DERIVED"), Src("1.2", "VENDOR"), Src("1.1", "STANDARD"), bad};
  EXPECT_EQ(ResolveString(sources, raw), (Resolution{"vendor value", "1.2"}));
  sources.push_back(Src("1.3", "STANDARD"));
  EXPECT_EQ(ResolveString(sources, raw), (Resolution{"standard value", "1.3"}));
  EXPECT_EQ(ResolveString({Src(".1.3", "STANDARD")}, raw), Resolution{}) << "looked up exactly as written";
  EXPECT_EQ(ResolveString({}, raw), Resolution{});
}

TEST(ParseCounter, IntegersFloatsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1.5e3", 1500},
      {"2.9", 2},
      {"-2.9", -2},
      {"0.0", 0},
      {"1e18", 1000000000000000000},
      {"9223372036854775808", std::nullopt},  // beyond int64, as an integer and as a float
      {"1e19", std::nullopt},
      {"-1e300", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"word", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"+-5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::parseCounter(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_EQ(detail::parseCounter("word").error().Message(), R"(not a number: "word")");
}

Counter Ctr(std::string key, std::vector<Source> sources, std::string derived = "") {
  Counter c;
  c.Key = std::move(key);
  c.Sources = std::move(sources);
  c.Derived = std::move(derived);
  return c;
}

TEST(CounterValues, SourcesThenDerivedPasses) {
  Resolved p;
  Source scaled = Src("9.1");
  scaled.Scale = 1e300;
  p.Counters = {
      Ctr("D3", {}, "D2 + 1"),  // depends on D2, which depends on D1: three passes
      Ctr("TOTAL", {Src("1.1", "STANDARD"), Src("1.2", "VENDOR")}),
      Ctr("D2", {}, "D1 * 2"),
      Ctr("MONO", {Src("2.1")}),
      Ctr("WORD", {Src("3.1")}),
      Ctr("NAN", {Src("4.1")}),
      Ctr("HUGE", {Src("5.1"), scaled}),
      Ctr("COLOR", {Src("1.2")}, "TOTAL - MONO"),  // derived: its sources are not read
      Ctr("NEEDSWORD", {}, "WORD + 1"),
      Ctr("D1", {}, "TOTAL - 200"),
      Ctr("BAD", {}, "TOTAL / 0"),
  };
  const RawValues raw = {{"1.1", "-1"},  {"1.2", "1200"},  {"2.1", "1.5e3"}, {"3.1", "word"},
                         {"4.1", "NaN"}, {"5.1", "1e300"}, {"9.1", "3"}};
  CounterTable got = CounterValues(p, raw);
  EXPECT_EQ(got, (CounterTable{{"TOTAL", 1200},
                               {"MONO", 1500},
                               {"COLOR", -300},  // a negative derived value is kept
                               {"D1", 1000},
                               {"D2", 2000},
                               {"D3", 2001}}));
}

TEST(QueryOIDs, IdentityThenRankedCountersThenOIDConsumables) {
  Resolved p;
  p.Identity.Serial = {Src("1.1", "DERIVED"), Src(" 1.2 ", "STANDARD")};
  p.Identity.Model = {Src("1.1"), Src("")};
  p.Identity.Firmware = {Src("1.3.*")};
  p.Identity.Manufacturer = {Src(".1.4")};
  p.Counters = {Ctr("TOTAL", {Src("2.1", "VENDOR"), Src("2.2", "STANDARD")}), Ctr("D", {Src("2.3")}, "TOTAL")};
  auto cons = [](std::string resolve, std::string level, std::string max) {
    Consumable c;
    c.Key = "k";
    c.Resolve = std::move(resolve);
    c.LevelOID = std::move(level);
    c.MaxOID = std::move(max);
    return c;
  };
  p.Consumables = {cons("", "3.1", "3.2"),      cons("OID", "3.3", ""),     cons("oid", "3.4", "3.5"),
                   cons("INDEX", "3.6", "3.7"), cons(" OID", "3.8", "3.9"), cons("OID", "1.1", "3.10")};
  EXPECT_THAT(QueryOIDs(p), ElementsAre("1.1", "1.2", ".1.4", "2.2", "2.1", "2.3", "3.1", "3.2", "3.3", "3.10"));
}

TEST(EvalDerived, GrammarAndHostileExpressions) {
  const CounterTable values = {{"TOTAL", 1000}, {"MONO", 400}, {"MAX", INT64_MAX}, {"MIN", INT64_MIN},
                               {"ZERO", 0},     {"NEG1", -1},  {"_x1", 5}};
  struct Case {
    std::string expr;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"TOTAL - MONO", 600},
      {"TOTAL-MONO*2", 200},
      {"(TOTAL - MONO) * 2", 1200},
      {"TOTAL - MONO - 100", 500},  // left to right
      {"TOTAL / 3", 333},
      {"-7 / 2", -3},  // truncation toward zero
      {"7 / -2", -3},
      {"--MONO", 400},
      {"---MONO", -400},
      {"\tTOTAL\n+ 1", 1001},
      {"1 + (2 * (3 - 1))", 5},
      {"_x1 * 2", 10},
      {"MIN", INT64_MIN},
      {"-MAX - 1", INT64_MIN},
      {"MIN + MAX", -1},
      {"9223372036854775807", INT64_MAX},
      // Refused by the grammar.
      {"+MONO", std::nullopt},
      {"(TOTAL", std::nullopt},
      {"TOTAL)", std::nullopt},
      {"TOTAL MONO", std::nullopt},
      {"1 2", std::nullopt},
      {"TOTAL -", std::nullopt},
      {"* 2", std::nullopt},
      {"()", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"TOTAL % 2", std::nullopt},
      {"TOTAL.5", std::nullopt},
      {"1e3", std::nullopt},
      {"TOTAL\r", std::nullopt},
      {"T\xC3\x93TAL", std::nullopt},
      {std::string("TOTAL\0", 6), std::nullopt},
      {"UNKNOWN + 1", std::nullopt},
      {"total", std::nullopt},  // keys compare exactly
      // Arithmetic that has no int64 result.
      {"TOTAL / ZERO", std::nullopt},
      {"TOTAL / 0", std::nullopt},
      {"MIN / NEG1", std::nullopt},
      {"MIN / -1", std::nullopt},
      {"-MIN", std::nullopt},
      {"MIN * NEG1", std::nullopt},
      {"MAX + 1", std::nullopt},
      {"MIN - 1", std::nullopt},
      {"MAX - MIN", std::nullopt},
      {"MAX * 2", std::nullopt},
      {"MAX * MAX", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},  // its digits alone are beyond int64
      {"99999999999999999999999999", std::nullopt},
      // Nesting.
      {std::string(150, '(') + "1" + std::string(150, ')'), 1},
      {std::string(100000, '(') + "1" + std::string(100000, ')'), std::nullopt},
      {std::string(100000, '-') + "1", std::nullopt},
      {std::string(100000, '('), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.size() > 60 ? c.expr.substr(0, 60) + "..." : c.expr);
    EXPECT_EQ(EvalDerived(c.expr, values), c.want);
  }
}

TEST(Tokenize, Kinds) {
  auto toks = detail::tokenize("(a_1+ 23)*-/");
  ASSERT_TRUE(toks);
  std::string kinds;
  for (const auto& t : *toks) kinds += "NIOP"[t.kind];
  EXPECT_EQ(kinds, "PIONPOOO");
  EXPECT_EQ((*toks)[1].ident, "a_1");
  EXPECT_EQ((*toks)[3].num, 23);
  EXPECT_FALSE(detail::tokenize(""));
  EXPECT_FALSE(detail::tokenize(" \t\n"));
  EXPECT_FALSE(detail::tokenize("a;b"));
}

}  // namespace
}  // namespace corvane::profile

#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable Unicode stays as it is: letters, marks, symbols, punctuation.
      {"Configurações", "\"Configurações\""},
      {"日本語", "\"日本語\""},
      {"e\u0301", "\"e\u0301\""},
      {"µ…—→·", "\"µ…—→·\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is a symbol, not an error
      // Spaces other than U+0020, controls and format characters are escaped.
      {"\u00A0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u009F", R"("\u009f")"},
      {"\u00AD", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200B\uFEFF", R"("\u200b\ufeff")"},
      {"\u3000", R"("\u3000")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\uE000", R"("\ue000")"},  // private use
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Each byte of invalid UTF-8 on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatList, BracketsBlankSeparatedItems) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"public", "private"}), "[public private]");
  EXPECT_EQ(FormatList({"", ""}), "[ ]");
}

TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1200ns, "1.2µs"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {80s, "1m20s"},
      {61500ms, "1m1.5s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {100h, "100h0m0s"},
      {-3s, "-3s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(2)), "2m0s");
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b \t\n", "a b"},
      {"\u00A0x\u3000", "x"},
      {"\u0085\u2028x\u2029\u202F\u205F", "x"},
      {"\u1680\u2000\u200Ax\u2005", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\x1cx", "\x1cx"},
      {" \xffx\xe2\x80 ", "\xffx\xe2\x80"},  // invalid bytes stop the trim
      {"\xe2\x80\xa8", ""},                  // U+2028 alone
      {"a\xa8", "a\xa8"},                    // a lone tail byte of U+2028 is not it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(RuneCount, CountsCodePointsAndEachInvalidByteOnce) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"impressão", 9},
      {"\u3000\U0001F5A8", 2},
      {"\xff\xfe", 2},   // two invalid bytes
      {"a\xe2\x80", 3},  // a cut sequence: each of its bytes counts
      {"\xe2\x80\xa8"
       "b",
       2},  // U+2028 and b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(RuneCount(c.in), c.want);
  }
}

TEST(ValidUTF8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"ação", true},
      {"\u07FF\u0800\uD7FF\uE000\uFFFF", true},
      {"\U00010000\U0010FFFF", true},
      {std::string_view("a\0b", 3), true},
      {"\x80", false},
      {"\xff", false},
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},  // cut short
      {"\xe2\x82\x41", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.want);
  }
}

TEST(ToValidUTF8, ReplacesEachRunOfInvalidBytesOnce) {
  struct Case {
    std::string_view in;
    std::string_view replacement;
    std::string_view want;
  };
  const Case cases[] = {
      {"ação", "?", "ação"},
      {"a\xffz", "\uFFFD", "a\uFFFDz"},
      {"a\xff\xfe\xe2\x82z", "?", "a?z"},
      {"\xff"
       "a"
       "\xff",
       "?", "?a?"},
      {"a\xff\uFFFD\xffz", "?", "a?\uFFFD?z"},  // a real U+FFFD ends the run
      {"\xed\xa0\x80", "?", "?"},
      {"x\xc3", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.want);
  }
  EXPECT_EQ(ToValidUTF8("a\xff"), "a\uFFFD");
}

TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"ação", 0, ""},
      {"ação", 1, "a"},
      {"ação", 2, "a"},
      {"ação", 3, "aç"},
      {"ação", 4, "aç"},
      {"ação", 6, "ação"},
      {"ação", 100, "ação"},
      {"\U0001F600", 3, ""},
      {"\U0001F600", 4, "\U0001F600"},
      {"\xff\xff", 1, "\xff"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"\xe2\x82z", 2, "\xe2\x82"},  // not a character, so nothing to split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " " + std::to_string(c.max));
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }

  // Every cut of a mixed valid text is valid and at most three bytes short.
  const std::string_view mixed = "aç€\U0001F600b\u00A0日";
  for (size_t max = 0; max <= mixed.size() + 1; ++max) {
    SCOPED_TRACE(max);
    std::string_view got = CutUTF8(mixed, max);
    EXPECT_TRUE(mixed.starts_with(got));
    EXPECT_TRUE(ValidUTF8(got));
    EXPECT_LE(got.size(), max);
    EXPECT_LT(std::min(max, mixed.size()) - got.size(), 4u);
  }
}

TEST(CaseASCII, ChangesOnlyASCIILetters) {
  EXPECT_EQ(ToUpperASCII("abc-XYZ-ção-09"), "ABC-XYZ-çãO-09");
  EXPECT_EQ(ToLowerASCII("ABC-xyz-ÇÃO-09"), "abc-xyz-ÇÃo-09");
  EXPECT_EQ(ToUpperASCII(""), "");
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

TEST(ToLowerUnicode, FoldsEveryScriptAndKeepsInvalidBytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"LaserJet PRO", "laserjet pro"},
      {"IMPRESSÃO À CÔR", "impressão à côr"},
      {"ΣΤΥΛΟΣ", "στυλοσ"},
      {"bad \xff\xfe BYTES", "bad \xff\xfe bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerUnicode(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

TEST(FieldsASCII, SplitsOnRunsOfWhiteSpaceOnly) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(FieldsASCII("IP address       HW type     Flags"), (V{"IP", "address", "HW", "type", "Flags"}));
  EXPECT_EQ(FieldsASCII(" \t eth0\t0001A8C0 \r"), (V{"eth0", "0001A8C0"}));
  EXPECT_EQ(FieldsASCII(""), V{});
  EXPECT_EQ(FieldsASCII(" \t\r "), V{});
}

}  // namespace
}  // namespace corvane::base

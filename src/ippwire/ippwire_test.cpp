#include "ippwire/ippwire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace corvane::ippwire {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A value record as it goes on the wire.
std::string Record(uint8_t tag, std::string_view name, std::string_view value) {
  std::string s(1, static_cast<char>(tag));
  s += Bytes({static_cast<int>(name.size() >> 8), static_cast<int>(name.size() & 0xff)});
  s += name;
  s += Bytes({static_cast<int>(value.size() >> 8), static_cast<int>(value.size() & 0xff)});
  s += value;
  return s;
}

const std::string kHeader = Bytes({0x02, 0x00, 0x04, 0x06, 0x00, 0x00, 0x00, 0x07});  // 2.0, 0x0406, id 7

// Parses a copy that ends exactly where the input ends, so that AddressSanitizer
// sees any read past the cut.
base::Result<Response> ParseExact(std::string_view data) {
  auto buf = std::make_unique<char[]>(data.size() + 1);
  std::copy(data.begin(), data.end(), buf.get());
  return ParseResponse(std::string_view(buf.get(), data.size()));
}

TEST(Encode, WritesHeaderFixedAttributesAndGroupsInOrder) {
  auto got = Encode(0x000B, 1, "ipp://10.0.0.5:631/ipp/print",
                    {Keyword("requested-attributes", {"printer-name", "printer-state", "marker-levels"})}, {});
  ASSERT_TRUE(got) << got.error().Message();
  std::string want = Bytes({0x01, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x01});
  want += Record(0x47, "attributes-charset", "utf-8");
  want += Record(0x48, "attributes-natural-language", "en");
  want += Record(0x45, "printer-uri", "ipp://10.0.0.5:631/ipp/print");
  want += Record(0x44, "requested-attributes", "printer-name");
  want += Record(0x44, "", "printer-state");
  want += Record(0x44, "", "marker-levels");
  want += Bytes({0x03});  // no job group: no 0x02 tag
  EXPECT_EQ(*got, want);
}

TEST(Encode, JobGroupAndDocumentFollowTheOperationGroup) {
  auto got = Encode(0x0002, 0x01020304, "ipp://h/ipp/print", {MimeType("document-format", "text/plain")},
                    {Integer("copies", 2), Boolean("fit", true), Attr{0x44, "empty", {}}}, "DOC");
  ASSERT_TRUE(got) << got.error().Message();
  std::string tail = Record(0x49, "document-format", "text/plain") + Bytes({0x02}) +
                     Record(0x21, "copies", Bytes({0, 0, 0, 2})) + Record(0x22, "fit", Bytes({1})) + Bytes({0x03}) +
                     "DOC";
  EXPECT_EQ(got->substr(0, 8), Bytes({0x01, 0x01, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(got->ends_with(tail)) << "an attribute without values writes nothing; the document follows 0x03";
}

TEST(Encode, RefusesNamesAndValuesBeyondTheTwoByteLength) {
  struct Case {
    const char* name;
    Attr attr;
    bool ok;
  };
  const Case cases[] = {
      {"value of 65535 bytes fits", Keyword("k", {std::string(65535, 'v')}), true},
      {"value of 65536 bytes", Keyword("k", {"short", std::string(65536, 'v')}), false},
      {"name of 65536 bytes", Keyword(std::string(65536, 'n'), {"v"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(0x000B, 1, "ipp://h/", {c.attr}, {});
    EXPECT_EQ(got.ok(), c.ok);
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrValueTooLong)) << got.error().Message();
    }
  }
  auto uri = Encode(0x000B, 1, std::string(70000, 'u'), {}, {});
  EXPECT_TRUE(!uri && base::Is(uri.error(), ErrValueTooLong)) << "the printer URI is checked too";
}

TEST(Encode, IntegerConstructorIsBigEndianTwosComplement) {
  EXPECT_EQ(encodeInt(1), Bytes({0, 0, 0, 1}));
  EXPECT_EQ(encodeInt(-1), Bytes({0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(encodeInt(0x12345678), Bytes({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(Boolean("b", false).Values, std::vector<std::string>{Bytes({0})});
}

TEST(ParseResponse, ReadsHeaderGroupsAndMultipleValues) {
  std::string d = kHeader + Bytes({0x01}) + Record(0x47, "attributes-charset", "utf-8") + Bytes({0x04}) +
                  Record(0x44, "printer-state-reasons", "none") + Record(0x44, "", "toner-low") +
                  Record(0x44, "", "media-empty") + Record(0x23, "printer-state", Bytes({0, 0, 0, 3})) + Bytes({0x01}) +
                  Record(0x41, "status-message", " not found ") + Bytes({0x03}) + "%!PS document bytes";
  auto r = ParseExact(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Version, 0x0200);
  EXPECT_EQ(r->Status, 0x0406);
  EXPECT_EQ(r->RequestID, 7u);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->Groups.size(), 2u) << "the second operation group merges into the first";
  EXPECT_EQ(r->First(0x01, "attributes-charset"), "utf-8");
  EXPECT_EQ(r->First(0x01, "status-message"), "not found");
  EXPECT_THAT(r->Group(0x04).at("printer-state-reasons"), ElementsAre("none", "toner-low", "media-empty"));
  EXPECT_EQ(r->First(0x04, "printer-state"), "3");
  EXPECT_THAT(r->Group(0x05), IsEmpty());
  EXPECT_EQ(r->First(0x05, "x"), "");
  EXPECT_EQ(r->First(0x04, "absent"), "");
}

TEST(ParseResponse, EncodedValuesReadBack) {
  // A request has the header layout of a response, so Encode output parses.
  auto req = Encode(0x000B, 9, "ipp://h/ipp/print", {Keyword("requested-attributes", {"a", "b", "c"})},
                    {Integer("copies", -7), Boolean("yes", true)});
  ASSERT_TRUE(req);
  auto r = ParseExact(*req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 0x000B);
  EXPECT_EQ(r->RequestID, 9u);
  EXPECT_THAT(r->Group(0x01).at("requested-attributes"), ElementsAre("a", "b", "c"));
  EXPECT_EQ(r->First(0x02, "copies"), "-7");
  EXPECT_EQ(r->First(0x02, "yes"), "1");
}

TEST(ParseResponse, DropsValuesWithoutGroupOrName) {
  std::string d = kHeader + Record(0x44, "before-any-group", "x") + Bytes({0x04}) + Record(0x44, "", "orphan") +
                  Record(0x44, "printer-name", "P") + Bytes({0x05}) + Record(0x44, "", "orphan-too") + Bytes({0x03});
  auto r = ParseExact(d);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Group(0x04), ::testing::SizeIs(1));
  EXPECT_THAT(r->Group(0x04).at("printer-name"), ElementsAre("P"));
  EXPECT_TRUE(r->Groups.count(0x05) == 1 && r->Group(0x05).empty()) << "a delimiter clears the current name";
}

TEST(ParseResponse, TruncatedInputKeepsWhatCameBefore) {
  std::string body =
      Bytes({0x04}) + Record(0x42, "printer-name", "Front Desk") + Record(0x23, "printer-state", Bytes({0, 0, 0, 4}));
  std::string full = kHeader + body + Bytes({0x03});
  size_t second = kHeader.size() + 1 + Record(0x42, "printer-name", "Front Desk").size();
  struct Case {
    const char* name;
    size_t len;
    bool shortError;
    size_t attrs;
  };
  const Case cases[] = {
      {"seven bytes", 7, true, 0},
      {"empty", 0, true, 0},
      {"header only", 8, false, 0},
      {"header and delimiter", 9, false, 0},
      {"cut inside the name length", 11, false, 0},
      {"cut inside the value length of the second attribute", second + 1 + 2 + 13 + 1, false, 1},
      {"cut inside the second value", second + 1 + 2 + 13 + 2 + 2, false, 1},
      {"no end tag", full.size() - 1, false, 2},
      {"whole", full.size(), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseExact(std::string_view(full).substr(0, c.len));
    if (c.shortError) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrShortResponse));
      EXPECT_EQ(r.error().Message(), "ippwire: response shorter than an IPP header");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, 0x0406);
    EXPECT_EQ(r->Group(0x04).size(), c.attrs);
    if (c.attrs >= 1) {
      EXPECT_EQ(r->First(0x04, "printer-name"), "Front Desk");
    }
    if (c.attrs >= 2) {
      EXPECT_EQ(r->First(0x04, "printer-state"), "4");
    }
  }
}

TEST(ParseResponse, EveryPrefixParsesToAPrefixOfTheWhole) {
  std::string full = kHeader + Bytes({0x01}) + Record(0x47, "attributes-charset", "utf-8") + Bytes({0x04});
  for (int i = 0; i < 20; ++i) full += Record(0x21, i % 3 ? "" : "n" + std::to_string(i), Bytes({0, 0, 0, i}));
  full += Bytes({0x03});
  auto whole = ParseExact(full);
  ASSERT_TRUE(whole);
  for (size_t len = 8; len <= full.size(); ++len) {
    auto r = ParseExact(std::string_view(full).substr(0, len));
    ASSERT_TRUE(r) << len;
    for (const auto& [tag, group] : r->Groups) {
      for (const auto& [name, values] : group) {
        const auto& all = whole->Group(tag).at(name);
        ASSERT_LE(values.size(), all.size());
        EXPECT_TRUE(std::equal(values.begin(), values.end(), all.begin())) << len << " " << name;
      }
    }
  }
}

TEST(DecodeValue, ValuesAsText) {
  struct Case {
    const char* name;
    uint8_t tag;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"enum 3", 0x23, Bytes({0, 0, 0, 3}), "3"},
      {"integer -1", 0x21, Bytes({0xff, 0xff, 0xff, 0xff}), "-1"},
      {"integer min", 0x21, Bytes({0x80, 0, 0, 0}), "-2147483648"},
      {"integer of 2 bytes is text", 0x21, "42", "42"},
      {"boolean 0", 0x22, Bytes({0}), "0"},
      {"boolean 2", 0x22, Bytes({2}), "1"},
      {"keyword with spaces", 0x44, " idle ", "idle"},
      {"out-of-band no-value", 0x13, "", ""},
      {"text keeps inner bytes", 0x41,
       "\tSala 3 - Configura\xc3\xa7\xc3\xb5"
       "es\n",
       "Sala 3 - Configura\xc3\xa7\xc3\xb5"
       "es"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeValue(c.tag, c.bytes), c.want);
  }
}

TEST(StatusString, IsFourLowerCaseHexDigits) {
  EXPECT_EQ(StatusString(0), "0x0000");
  EXPECT_EQ(StatusString(0x040a), "0x040a");
  EXPECT_EQ(StatusString(0xBEEF), "0xbeef");
}

}  // namespace
}  // namespace corvane::ippwire

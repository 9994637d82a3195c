#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/tempdir.h"

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DumpJSON, ReplacesInvalidUTF8AndHonoursIndent) {
  nlohmann::json j = {{"name", "HP\xff LaserJet"}, {"pages", 12}};
  EXPECT_EQ(DumpJSON(j), "{\"name\":\"HP\uFFFD LaserJet\",\"pages\":12}");
  EXPECT_EQ(DumpJSON(j, 2), "{\n  \"name\": \"HP\uFFFD LaserJet\",\n  \"pages\": 12\n}");

  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = "ação";
  EXPECT_EQ(DumpJSON(o), "{\"zeta\":1,\"alpha\":\"ação\"}");
  EXPECT_EQ(DumpJSON(o, 2), "{\n  \"zeta\": 1,\n  \"alpha\": \"ação\"\n}");
}

TEST(ParseJSON, ReturnsValuesAndErrorsWithoutThrowing) {
  auto ok = ParseJSON(R"({"a": [1, 2], "b": "ç"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)["a"][1], 2);
  EXPECT_EQ((*ok)["b"], "ç");

  auto ordered = ParseOrderedJSON(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered) << ordered.error().Message();
  EXPECT_EQ(DumpJSON(*ordered), R"({"z":1,"a":2})");

  struct Case {
    const char* name;
    std::string_view text;
    std::string_view wantPart;
  };
  const Case cases[] = {
      {"empty", "", "line 1, column 1"},
      {"cut object", R"({"a": )", "unexpected end of input"},
      {"bad literal", "[tru]", "line 1, column 5"},
      {"second line", "{\n  \"a\" 1}", "line 2, column 7"},
      {"trailing text", "{} x", "expected end of input"},
      {"invalid UTF-8 in a string", "\"a\xff\"", "invalid string"},
      {"number overflow", "1e999", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.wantPart), std::string::npos) << r.error().Message();
    EXPECT_FALSE(r.error().Message().starts_with("[json.exception")) << r.error().Message();
    EXPECT_TRUE(ValidUTF8(r.error().Message())) << "error texts reach logs and JSON";
    EXPECT_FALSE(ParseOrderedJSON(c.text));
  }
}

// Nested n levels deep: "[[[…]]]".
std::string nested(size_t n, char open = '[', char close = ']') { return std::string(n, open) + std::string(n, close); }

TEST(ParseJSON, NestingIsLimitedAtEveryParseAndNothingDeeperIsBuilt) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"128 levels", nested(kMaxJSONDepth), true},
      {"129 levels", nested(kMaxJSONDepth + 1), false},
      {"100,000 arrays", nested(100000), false},
      {"100,000 objects", objects, false},
      {"100,000 opened, never closed", std::string(100000, '['), false},
      {"deep inside a shallow one", R"({"ip":"10.0.0.5","action":)" + nested(90000) + "}", false},
  };
  using Parse = std::function<Error(std::string_view)>;
  const std::pair<const char*, Parse> parsers[] = {
      {"ParseJSON", [](std::string_view t) { return ParseJSON(t).error(); }},
      {"ParseOrderedJSON", [](std::string_view t) { return ParseOrderedJSON(t).error(); }},
      {"ParseFirstJSON", [](std::string_view t) { return ParseFirstJSON(t).error(); }},
      {"AcceptJSON", [](std::string_view t) { return AcceptJSON(t) ? Error{} : ErrJSONTooDeep; }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, parse] : parsers) {
      SCOPED_TRACE(std::string(c.name) + " with " + name);
      Error err = parse(c.text);
      if (c.ok) {
        EXPECT_FALSE(err) << err;
      } else {
        EXPECT_TRUE(Is(err, ErrJSONTooDeep)) << err;
        EXPECT_EQ(err.Message(), "JSON nested deeper than 128 levels");
      }
    }
  }
  // At the limit the value is whole and can be copied and written out.
  auto at = ParseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(at);
  EXPECT_EQ(DumpJSON(*at), nested(kMaxJSONDepth));
}

TEST(ParseJSON, TheFirstValueAndRepeatedKeysAndPositions) {
  auto first = ParseFirstJSON(R"( {"ip":"10.0.0.5","ip":"10.0.0.6"} trailing [[[ )");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ip"], "10.0.0.6") << "the last of repeated keys wins";
  EXPECT_TRUE(AcceptJSON(R"([1, {"a": null}, "x"])"));
  EXPECT_FALSE(AcceptJSON("[1,"));
  EXPECT_FALSE(AcceptJSON("{} {}"));
  size_t at = 0;
  EXPECT_FALSE(ParseJSON("{\"a\": tru}", &at));
  EXPECT_EQ(at, 10u) << "bytes read up to the fault";
  auto ordered = ParseOrderedJSON(R"({"z": [1, {"y": 2, "b": 3}], "a": 2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(DumpJSON(*ordered), R"({"z":[1,{"y":2,"b":3}],"a":2})");
}

TEST(JSONFields, ReadsPresentMembersAndNamesTheFirstWrongOne) {
  struct Case {
    const char* name;
    const char* doc;
    const char* err;  // "" when it decodes
  };
  const Case cases[] = {
      {"all present", R"({"t":"x","o":"y","b":true,"i":-7,"l":["a",null],"r":[1]})", ""},
      {"absent and null keep the fields", R"({"t":null,"b":null,"i":null,"l":null})", ""},
      {"not an object has no members", R"([1,2])", ""},
      {"text", R"({"t":5})", "json: cannot unmarshal number into field R.t of type string"},
      {"bool", R"({"b":"yes"})", "json: cannot unmarshal string into field R.b of type bool"},
      {"fraction", R"({"i":1.5})", "json: cannot unmarshal number into field R.i of type int64"},
      {"past int64", R"({"i":9223372036854775808})", "json: cannot unmarshal number into field R.i of type int64"},
      {"list", R"({"l":"a"})", "json: cannot unmarshal string into field R.l of type []string"},
      {"list item", R"({"l":["a",false]})", "json: cannot unmarshal bool into field R.l of type string"},
      {"the first error is kept", R"({"t":1,"b":2})", "json: cannot unmarshal number into field R.t of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseJSON(c.doc);
    ASSERT_TRUE(doc) << doc.error();
    std::string t = "keep";
    std::optional<std::string> o = "old";
    bool b = false;
    int64_t i = 3;
    std::vector<std::string> l = {"old"};
    nlohmann::json r;
    JSONFields f(*doc, "R");
    Error err = f.Text("t", t).OptText("o", o).Bool("b", b).Int("i", i).Texts("l", l).Raw("r", r).Err();
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (std::string_view(c.name) == "all present") {
      EXPECT_EQ(t, "x");
      EXPECT_EQ(o, "y");
      EXPECT_TRUE(b);
      EXPECT_EQ(i, -7);
      EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
      EXPECT_EQ(r, nlohmann::json::array({1}));
    }
    if (std::string_view(c.name) == "absent and null keep the fields") {
      EXPECT_EQ(t, "keep");
      EXPECT_FALSE(o) << "an absent optional text is reset";
      EXPECT_EQ(i, 3);
      EXPECT_EQ(l, std::vector<std::string>{"old"});
    }
  }
}

TEST(WriteFileAtomic, ReplacesTheFileWithTheGivenModeDespiteTheUmask) {
  testing::TempDir dir{"corvane-json"};
  const std::string path = dir.File("printers.json");
  const mode_t oldUmask = ::umask(077);

  ASSERT_FALSE(WriteFileAtomic(path, "first", 0640));
  EXPECT_EQ(modeOf(path), 0640u);
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "first");

  // A stale temporary file from a crash neither leaks its mode nor its tail.
  ASSERT_FALSE(WriteFileAtomic(path + ".tmp", "stale leftover that is long", 0666));
  ASSERT_FALSE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path).value_or(""), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  ASSERT_FALSE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadFile(path).value_or("x"), "");
  ::umask(oldUmask);
}

TEST(WriteFileAtomic, FailuresNameThePathAndLeaveNoTemporaryFile) {
  testing::TempDir dir{"corvane-json"};
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> prepare;
  };
  const Case cases[] = {
      {"missing directory", dir.File("absent/state.json"), [](const std::string&) {}},
      {"path is a directory", dir.File("isdir"), [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.path);
    Error err = WriteFileAtomic(c.path, "data");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("write " + c.path + ": ")) << err.Message();
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(c.path + ".tmp")));
  }
  EXPECT_FALSE(fs::exists(dir.File("isdir.tmp")));
}

TEST(WriteFileAtomic, ConcurrentSavesOfOnePathNeverMix) {
  testing::TempDir dir{"corvane-json"};
  const std::string path = dir.File("catalog.json");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // Each writer's content differs in size and bytes, so a mixed or cut file
  // matches none of them.
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(1000 + 7919 * t, static_cast<char>('a' + t)));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (WriteFileAtomic(path, contents[t])) ++failures;
        auto now = ReadFile(path);
        if (!now || std::find(contents.begin(), contents.end(), *now) == contents.end()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ReadFile, ReadsWholeBinaryFilesAndNamesMissingOnes) {
  testing::TempDir dir{"corvane-json"};
  const std::string path = dir.File("blob");
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 31);
  ASSERT_FALSE(WriteFileAtomic(path, data));
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, data);

  const std::string missing = dir.File("nope.json");
  auto none = ReadFile(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(none.error(), ErrNotExist));

  // A folder opens but cannot be read: an error, not a missing file.
  auto folder = ReadFile(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.Path() + ": is a directory");
  EXPECT_FALSE(Is(folder.error(), ErrNotExist));
}

}  // namespace
}  // namespace corvane::base

namespace corvane::base {
namespace {

TEST(JSONTypeName, NamesKindsAsErrorTextsDo) {
  EXPECT_EQ(JSONTypeName(nlohmann::json("x")), "string");
  EXPECT_EQ(JSONTypeName(nlohmann::json(true)), "bool");
  EXPECT_EQ(JSONTypeName(nlohmann::json(-3)), "number");
  EXPECT_EQ(JSONTypeName(nlohmann::json(3u)), "number");
  EXPECT_EQ(JSONTypeName(nlohmann::json(1.5)), "number");
  EXPECT_EQ(JSONTypeName(nlohmann::json::array()), "array");
  EXPECT_EQ(JSONTypeName(nlohmann::json::object()), "object");
  EXPECT_EQ(JSONTypeName(nlohmann::json()), "null");
}

TEST(JSONTypeError, NamesTheFieldOrTheWholeValue) {
  EXPECT_EQ(JSONTypeError("R.t", "string", nlohmann::json(5)).Message(),
            "json: cannot unmarshal number into field R.t of type string");
  EXPECT_EQ(JSONValueTypeError("Fleet", nlohmann::json::array()).Message(),
            "json: cannot unmarshal array into value of type Fleet");
}

}  // namespace
}  // namespace corvane::base

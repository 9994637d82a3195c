// Catalog records, matching, layer ordering and merge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "profile/detail.h"
#include "profile/profile.h"
#include "profile/store.h"
#include "profile/test_util.h"

namespace corvane::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::StoreFromFixture;
using testutil::TempDir;

std::vector<std::string> OIDs(const std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.OID);
  return out;
}

std::vector<std::string> Keys(const std::vector<Counter>& counters) {
  std::vector<std::string> out;
  for (const auto& c : counters) out.push_back(c.Key);
  return out;
}

TEST(OIDPattern, ExactOIDsAndPrefixPatterns) {
  struct Case {
    const char* pattern;
    const char* oid;
    bool want;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.11.*", "1.3.6.1.4.1.11", true},
      {"1.3.6.1.4.1.11.*", "1.3.6.1.4.1.11.2.3", true},
      {"1.3.6.1.4.1.11.*", "1.3.6.1.4.1.112", false},
      {"1.3.6.1.4.1.11.*", "1.3.6.1.4.1.1", false},
      {".1.3.6.1.4.1.11.*", " .1.3.6.1.4.1.11.5 ", true},
      {"1.3.6.1.4.1.11", "1.3.6.1.4.1.11", true},
      {"1.3.6.1.4.1.11", "1.3.6.1.4.1.11.1", false},
      {" 1.3.6.1 ", ".1.3.6.1", true},
      {"", "", false},
      {".", "1.3", false},
      {"1.3", "  ", false},
      {"*", "1.3", false},
      {".*", "1.3", false},  // an empty stem never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.oid);
    EXPECT_EQ(detail::sysObjectIDMatches(c.pattern, c.oid), c.want);
  }
}

TEST(MatchModel, ClaimantsFirstThenLongestAlias) {
  auto model = [](std::string id, std::vector<std::string> oids, std::vector<std::string> aliases) {
    Model m;
    m.ID = std::move(id);
    m.SysObjectIDs = std::move(oids);
    m.Aliases = std::move(aliases);
    return m;
  };
  const std::vector<Model> models = {
      model("a", {"1.3.6.1.4.1.1.1"}, {"Alpha"}),
      model("b", {"1.3.6.1.4.1.2.*"}, {"Beta 100"}),
      model("c", {"1.3.6.1.4.1.2.5"}, {"Gamma"}),
      model("d", {}, {"Beta 100 Plus"}),
      model("e", {}, {"  ", "", " Delta "}),
      model("f", {}, {"DELTA"}),
      model("g", {}, {"Éclair"}),
      model("h", {"1.3.6.1.4.1.3.*", "1.3.6.1.4.1.3.1"}, {"Hotel"}),
  };
  struct Case {
    const char* name;
    const char* oid;
    const char* descr;
    const char* modelText;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"the only claimant wins over a longer alias elsewhere", "1.3.6.1.4.1.1.1", "Beta 100 Plus", "", "a"},
      {"a leading dot on the printer's OID", ".1.3.6.1.4.1.1.1", "", "", "a"},
      {"two claimants, no alias in the texts", "1.3.6.1.4.1.2.5", "Printer", "Unknown", ""},
      {"two claimants, one alias in the texts", "1.3.6.1.4.1.2.5", "acme gamma 5", "", "c"},
      {"aliases of non-claimants are not candidates", "1.3.6.1.4.1.2.5", "Beta 100 Plus", "", "b"},
      {"no claimant: the longest alias of all models", "1.3.6.1.4.1.99", "", "BETA 100 PLUS", "d"},
      {"equal lengths keep the model met first", "", "the delta unit", "", "e"},
      {"model text and description are searched together", "", "100 Plus", "Beta", "d"},
      {"blank texts match nothing", "", "  ", "", ""},
      {"non-ASCII letters compare without case", "", "ÉCLAIR 3", "", "g"},
      {"a model with two matching patterns is one claimant", "1.3.6.1.4.1.3.1", "", "", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Model* got = MatchModel(models, c.oid, c.descr, c.modelText);
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
  auto claimants = detail::sysObjectIDClaimants(models, "1.3.6.1.4.1.2.5");
  ASSERT_EQ(claimants.size(), 2u);
  EXPECT_EQ(claimants[0]->ID, "b");
  EXPECT_EQ(claimants[1]->ID, "c");
  EXPECT_TRUE(detail::sysObjectIDClaimants(models, "").empty());
}

TEST(MatchLayer, HighestPriorityWinsAndTheLaterOnTies) {
  const Catalog cat = testutil::LoadCatalog("priorities.json");
  struct Case {
    const char* name;
    const char* oid;
    const char* descr;
    LayerMatch want;
  };
  const Case cases[] = {
      {"two layers at priority 10: the later one",
       "1.3.6.1.4.1.11.2.3.9.1",
       "HP LaserJet  2.14.1  M404",
       {"ten-b", ""}},
      {"a regex hit gives the trimmed firmware group",
       "1.3.6.1.4.1.11.7",
       "HP LaserJet  2.14.1  M404",
       {"ten-a", "2.14.1"}},
      {"priority 0 beats a negative one", "1.3.6.1.4.1.11.5", "Officejet", {"zero", ""}},
      {"a negative priority beats no match", "", "Officejet Pro", {"negative", ""}},
      {"an invalid regex leaves the OID patterns", "1.3.6.1.4.1.11.8.1", "LaserJet (unclosed", {"broken", ""}},
      {"a selector with only an invalid regex never applies", "1.3.6.1.4.1.99", "Deskjet (unclosed", {"", ""}},
      {"a prefix pattern stops at a component boundary", "1.3.6.1.4.1.112", "", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchLayer(cat.Profiles, c.oid, c.descr, "ignored"), c.want);
  }
}

// The store resolves through a prebuilt index; it must pick exactly what the
// plain walks over the lists pick, on catalogs full of awkward patterns.
TEST(MatchIndex, AgreesWithTheListWalks) {
  std::mt19937 rng(20240607);
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  const std::vector<std::string> parts = {"1", "3", "11", "112", "6"};
  auto oid = [&] {
    std::string o = pick(std::vector<std::string>{"", "", ".", ". ", " "});
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) o += (i ? "." : "") + pick(parts);
    return o;
  };
  auto pattern = [&] {
    switch (rng() % 8) {
      case 0:
        return std::string(".*");
      case 1:
        return std::string("..*");
      case 2:
        return std::string("");
      case 3:
        return oid() + ".*";
      default:
        return oid();
    }
  };
  const std::vector<std::string> words = {"Alpha", "alpha 2", "BETA", "beta", "Éclair", "éCLAIR x", " ", "", "Ga"};
  const std::vector<std::string> regexes = {"", "alpha", "(?<firmware>[0-9]+)", "(", "BETA (?<firmware>\\S+)?", "^$"};
  Catalog cat;
  for (int i = 0; i < 300; ++i) {
    Model m;
    m.ID = "m" + std::to_string(i);
    for (int k = rng() % 3; k > 0; --k) m.SysObjectIDs.push_back(pattern());
    for (int k = rng() % 3; k > 0; --k) m.Aliases.push_back(pick(words) + (rng() % 2 ? " 2" : ""));
    cat.Models.push_back(m);
  }
  for (int i = 0; i < 300; ++i) {
    Layer l;
    l.Key = "l" + std::to_string(i % 250);  // some keys repeat
    if (rng() % 10) {
      Document d;
      if (rng() % 10) {
        Selector sel;
        for (int k = rng() % 3; k > 0; --k) sel.SysObjectID.push_back(pattern());
        sel.SysDescrRegex = pick(regexes);
        sel.Priority = std::vector<int64_t>{-1, 0, 0, 5, 10, INT64_MIN}[rng() % 6];
        d.Selector = sel;
      }
      l.Document = std::make_shared<Document>(d);
    }
    cat.Profiles.push_back(l);
  }
  detail::MatchIndex index(cat);
  int byOid = 0, byAlias = 0, layers = 0, firmware = 0;
  for (int q = 0; q < 4000; ++q) {
    std::string o = rng() % 5 ? oid() : "";
    std::string descr = pick(words) + " " + std::to_string(rng() % 3) + " " + pick(words);
    std::string modelText = rng() % 2 ? pick(words) : "";
    SCOPED_TRACE("oid \"" + o + "\" descr \"" + descr + "\" model \"" + modelText + "\"");
    const Model* want = MatchModel(cat.Models, o, descr, modelText);
    const Model* got = index.matchModel(cat.Models, o, descr, modelText);
    ASSERT_EQ(got, want) << (want ? want->ID : "none") << " vs " << (got ? got->ID : "none");
    LayerMatch layer = MatchLayer(cat.Profiles, o, descr, modelText);
    ASSERT_EQ(index.matchLayer(cat.Profiles, o, descr), layer);
    byOid += want && detail::sysObjectIDClaimants(cat.Models, o).size() == 1;
    byAlias += want && detail::sysObjectIDClaimants(cat.Models, o).size() != 1;
    layers += !layer.Key.empty();
    firmware += !layer.Firmware.empty();
  }
  // The mix reaches every road.
  EXPECT_GT(byOid, 200);
  EXPECT_GT(byAlias, 200);
  EXPECT_GT(layers, 400);
  EXPECT_GT(firmware, 100);
}

TEST(Patterns, NamedGroupsAreTranslatedOutsideEscapesAndClasses) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"(?<fw>x)", "(?P<fw>x)"},
      {"a(?<x>b)(?<y>c)", "a(?P<x>b)(?P<y>c)"},
      {"(?P<fw>x)", "(?P<fw>x)"},
      {R"(\(?<x>)", R"(\(?<x>)"},
      {R"(\\(?<x>y))", R"(\\(?P<x>y))"},
      {"[(?<x>]", "[(?<x>]"},
      {"[]](?<a>b)", "[]](?P<a>b)"},
      {"[^](?<]x(?<a>b)", "[^](?<]x(?P<a>b)"},
      {"[[:alpha:]](?<a>b)", "[[:alpha:]](?P<a>b)"},
      {R"(\Q(?<a>\E(?<b>c))", R"(\Q(?<a>\E(?P<b>c))"},
      {R"(\Q(?<a>)", R"(\Q(?<a>)"},
      {"(?<=x)(?<!y)", "(?<=x)(?<!y)"},
      {"(?<", "(?<"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::translateGroupNames(c.in), c.want);
  }
}

TEST(Patterns, CompiledOnceAndInvalidOnesAreQuietMisses) {
  const re2::RE2* fw = detail::compile(R"(FW (?<firmware>\d+(\.\d+)*))");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(detail::compile(R"(FW (?<firmware>\d+(\.\d+)*))"), fw) << "cached";
  auto groups = detail::match(*fw, "ACME FW 2.14.1 ok");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(detail::namedGroup(*fw, groups, "firmware"), "2.14.1");
  EXPECT_EQ(detail::namedGroup(*fw, groups, "other"), "");
  EXPECT_EQ(detail::namedGroup(*fw, {groups[0]}, "firmware"), "") << "fewer groups than the name's index";
  // With a name given twice, the first group of that name counts, even when
  // it took no part in the match.
  const re2::RE2* twice = detail::compile("(?<firmware>a)?(?<firmware>b)");
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(detail::namedGroup(*twice, detail::match(*twice, "b"), "firmware"), "");
  EXPECT_EQ(detail::namedGroup(*twice, detail::match(*twice, "ab"), "firmware"), "a");

  for (const char* bad : {"(", "a{2,1}", "(?<=x)y", "\\1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(detail::compile(bad), nullptr);
  }
  // A pattern too large for RE2's memory budget is a miss as well.
  EXPECT_EQ(detail::compile("(((a{100}){100}){100})"), nullptr);
}

TEST(ExtractFirmware, FirstTextWithANonEmptyGroup) {
  Selector sel;
  sel.SysDescrRegex = R"(FW ?(?<firmware>[0-9.]*))";
  EXPECT_EQ(ExtractFirmware(sel, {"", "Model X FW", "ACME LP FW 2.1 ", "FW 3.0"}), "2.1");
  EXPECT_EQ(ExtractFirmware(sel, {"no match here"}), "");
  sel.SysDescrRegex = "FW (?<firmware>";
  EXPECT_EQ(ExtractFirmware(sel, {"FW 1"}), "");
  sel.SysDescrRegex = "FW ([0-9]+)";
  EXPECT_EQ(ExtractFirmware(sel, {"FW 1"}), "") << "no group named firmware";
  sel.SysDescrRegex = "";
  EXPECT_EQ(ExtractFirmware(sel, {"FW 1"}), "");
}

TEST(ResolveFor, DiamondChainMergesAsDocumented) {
  TempDir dir;
  auto store = StoreFromFixture(dir, "diamond.json");
  auto got = store->ResolveFor("1.3.6.1.4.1.9999.1.4000", "ACME LaserPrint 4000", "");
  ASSERT_FALSE(got.Err) << got.Err;
  ASSERT_TRUE(got.Model);
  EXPECT_EQ(got.Model->ID, "m-lp4000");
  const Resolved& r = got.Profile;
  EXPECT_THAT(r.Chain, ElementsAre("base", "acme-series", "acme", "acme-lp4000"));
  EXPECT_EQ(r.ModelID, "m-lp4000");
  EXPECT_EQ(r.CatalogVersion, 3);

  Quirks wantQuirks;
  wantQuirks.SNMPDialect = "V2C";
  wantQuirks.MaxOIDsPerRequest = 10;
  wantQuirks.SuppliesIndexUnreliable = true;
  wantQuirks.SkipIPP = true;
  wantQuirks.TimeoutMs = 5000;
  wantQuirks.Retries = 1;
  EXPECT_EQ(r.Quirks, wantQuirks);

  // MONO is disabled by the series layer; the model's new sources do not
  // bring it back.
  EXPECT_THAT(Keys(r.Counters), ElementsAre("TOTAL", "SCAN", "COLOR"));
  EXPECT_EQ(r.Counters[1].Name, "Scans");
  EXPECT_EQ(r.Counters[1].Unit, "sheets");
  EXPECT_EQ(r.Counters[2].Derived, "TOTAL - MONO");

  ASSERT_EQ(r.Consumables.size(), 1u);
  Consumable black = r.Consumables[0];
  EXPECT_EQ(black.Name, "Black toner");
  EXPECT_EQ(black.Type, "toner") << "an empty type does not replace";
  EXPECT_EQ(black.Resolve, "INDEX");
  EXPECT_EQ(black.Index, 1);
  EXPECT_EQ(black.ColorantMatch, "black");
  EXPECT_EQ(black.LevelOID, "1.3.6.1.2.1.43.11.1.1.9.1");

  // The child's serial sources first (A, B), then the series' new one (C),
  // then base's.
  EXPECT_THAT(OIDs(r.Identity.Serial), ElementsAre("1.3.6.1.4.1.9999.2.1", "1.3.6.1.4.1.9999.2.2",
                                                   "1.3.6.1.4.1.9999.2.3", "1.3.6.1.2.1.43.5.1.1.17.1"));
  EXPECT_THAT(OIDs(r.Identity.Model), ElementsAre("1.3.6.1.2.1.25.3.2.1.3.1"));
  EXPECT_TRUE(r.Identity.Firmware.empty());
}

TEST(ResolveFor, FallsBackToBaseAndReportsChainErrors) {
  TempDir dir;
  auto diamond = StoreFromFixture(dir, "diamond.json");
  {
    SCOPED_TRACE("a model whose profileKey is not indexed resolves base, keeping its id");
    auto got = diamond->ResolveFor("", "ACME Ghost 1", "");
    ASSERT_FALSE(got.Err) << got.Err;
    EXPECT_THAT(got.Profile.Chain, ElementsAre("base"));
    EXPECT_EQ(got.Profile.ModelID, "m-ghost");
  }
  {
    SCOPED_TRACE("nothing matches: base");
    auto got = diamond->ResolveFor("1.2.3", "unknown", "");
    ASSERT_FALSE(got.Err) << got.Err;
    EXPECT_FALSE(got.Model);
    EXPECT_THAT(got.Profile.Chain, ElementsAre("base"));
    EXPECT_EQ(got.Profile.ModelID, "");
  }

  TempDir dir2;
  auto cycle = StoreFromFixture(dir2, "cycle.json");
  auto c = cycle->ResolveFor("1.3.6.1.4.1.7.1", "", "");
  EXPECT_EQ(c.Err.Message(), "extends cycle: [a b] -> a");
  EXPECT_TRUE(c.Profile.Chain.empty());

  TempDir dir3;
  auto missing = StoreFromFixture(dir3, "missing.json");
  struct Case {
    const char* descr;
    const char* wantErr;
    const char* wantModel;
  };
  const Case cases[] = {
      {"Orphan 1", R"(profile "ghost" referenced but missing from catalog)", ""},
      {"Leaning 2", R"(profile "hollow" referenced but missing from catalog)", ""},
      {"zzz 7", R"(profile "base" referenced but missing from catalog)", ""},
      {"Nothing 9", R"(profile "base" referenced but missing from catalog)", "m-none"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.descr);
    auto got = missing->ResolveFor("", k.descr, "");
    EXPECT_EQ(got.Err.Message(), k.wantErr);
    EXPECT_EQ(got.Model ? got.Model->ID : "", k.wantModel) << "the model comes back with the error";
    EXPECT_TRUE(got.Profile.Chain.empty());
  }

  auto empty = NewStore("", "", "", nullptr);
  EXPECT_TRUE(base::Is(empty->ResolveFor("1.3", "x", "y").Err, ErrCatalogEmpty));
  EXPECT_EQ(empty->ResolveFor("1.3", "x", "y").Err.Message(), "catalog empty");
}

KeyIndex IndexOf(std::initializer_list<std::pair<std::string, std::vector<std::string>>> layers) {
  KeyIndex index;
  for (const auto& [key, extends] : layers) {
    auto d = std::make_shared<Document>();
    d->Extends = extends;
    index[key] = d;
  }
  return index;
}

std::vector<std::string> Order(const std::string& key, const KeyIndex& index) {
  auto got = OrderLayers(key, index);
  if (!got) return {got.error().Message()};
  std::vector<std::string> keys;
  for (const auto& l : *got) keys.push_back(l.Key);
  return keys;
}

TEST(OrderLayers, ParentsFirstEachOnceAndErrorsNameTheCulprit) {
  const KeyIndex index = IndexOf({
      {"base", {}},
      {"x", {"base"}},
      {"y", {"x", "base"}},
      {"z", {"y", "x"}},
      {"self", {"self"}},
      {"deep", {"mid"}},
      {"mid", {"deep2"}},
      {"deep2", {"mid"}},
      {"odd", {"we\"ird\n"}},
  });
  EXPECT_THAT(Order("z", index), ElementsAre("base", "x", "y", "z"));
  EXPECT_THAT(Order("self", index), ElementsAre("extends cycle: [self] -> self"));
  EXPECT_THAT(Order("deep", index), ElementsAre("extends cycle: [deep mid deep2] -> mid"));
  EXPECT_THAT(Order("odd", index), ElementsAre(R"(profile "we\"ird\n" referenced but missing from catalog)"));
  EXPECT_THAT(Order("nope", index), ElementsAre(R"(profile "nope" referenced but missing from catalog)"));

  // A server-sent chain as long as a big catalog is walked without recursion.
  KeyIndex chain;
  constexpr int kLen = 50000;
  for (int i = 0; i < kLen; ++i) {
    auto d = std::make_shared<Document>();
    if (i > 0) d->Extends = {"k" + std::to_string(i - 1)};
    chain["k" + std::to_string(i)] = d;
  }
  auto got = OrderLayers("k" + std::to_string(kLen - 1), chain);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), size_t(kLen));
  EXPECT_EQ(got->front().Key, "k0");
  EXPECT_EQ(got->back().Key, "k" + std::to_string(kLen - 1));
}

TEST(Merge, SelectorAndQuirksOverlayAndFlagsStaySet) {
  auto layer = [](std::string key, Document d) {
    Layer l;
    l.Key = std::move(key);
    l.Document = std::make_shared<Document>(std::move(d));
    return l;
  };
  Document a;
  a.Selector = Selector{{"1.3.6.*"}, "A", 4};
  a.Quirks = Quirks{"V2C", 5, false, true, true, 100, 2};
  Document b;
  b.Selector = Selector{{}, "B", 0};
  b.Quirks = Quirks{"", 0, true, false, false, 0, 0};
  b.Counters = {Counter{"", "ignored"}, Counter{"TOTAL", "Total"}};
  Document c;
  c.Counters = {Counter{"TOTAL", "", "", {}, "", true}, Counter{"X", "x"}};
  std::vector<Layer> ordered = {layer("a", a), layer("b", b), Layer{"no-doc"}, layer("c", c)};

  Resolved r = Merge(ordered);
  EXPECT_THAT(r.Chain, ElementsAre("a", "b", "no-doc", "c"));
  EXPECT_EQ(r.Selector, (Selector{{"1.3.6.*"}, "B", 4}));
  EXPECT_EQ(r.Quirks, (Quirks{"V2C", 5, true, true, true, 100, 2}));
  EXPECT_THAT(Keys(r.Counters), ElementsAre("X")) << "a later layer's disabled drops the counter";

  Consumable earlier{"k", "Name", "toner", "OID", "black", 2, "1.1", "1.2", false};
  Consumable later{"k", "", "", "COLORANT", "", 0, "", "2.2", true};
  EXPECT_EQ(detail::overlayConsumable(earlier, later),
            (Consumable{"k", "Name", "toner", "COLORANT", "black", 2, "1.1", "2.2", true}));
}

TEST(CatalogJSON, TypeErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* want;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"profiles": [{"key": "a", "revision": "x"}]})",
       "json: cannot unmarshal string into catalog field profiles[0].revision of type int64"},
      {R"({"catalogVersion": 1.5})", "json: cannot unmarshal number into catalog field catalogVersion of type int64"},
      {R"({"catalogVersion": 18446744073709551615})",
       "json: number out of range for catalog field catalogVersion of type int64"},
      {R"({"models": {}})", "json: cannot unmarshal object into catalog field models of type array"},
      {R"([1])", "json: cannot unmarshal array into catalog field (top level) of type profile.Catalog"},
      {R"({"profiles": [{"document": {"counters": [{"sources": [{"mapping": {"a": 1}}]}]}}]})",
       "json: cannot unmarshal number into catalog field profiles[0].document.counters[0].sources[0].mapping.a "
       "of type string"},
      {R"({"profiles": [{"document": {"selector": []}}]})",
       "json: cannot unmarshal array into catalog field profiles[0].document.selector of type profile.Selector"},
      {R"({"partial": "yes"})", "json: cannot unmarshal string into catalog field partial of type bool"},
      {R"({"profiles": [null, {"key": "a", "document": null, "extends": null}], "models": null, "checksum": null})",
       ""},
      {R"({"removedKeys": ["a", null, 1]})",
       "json: cannot unmarshal number into catalog field removedKeys[2] of type string"},
      {R"({"models": [{}, [{}]]})", "json: cannot unmarshal array into catalog field models[1] of type profile.Model"},
      {R"({"schemaVersion": {"deep": [1, 2]}})",
       "json: cannot unmarshal object into catalog field schemaVersion of type string"},
      {R"({"unknown": [[{"a": [1]}], {"b": {}}], "profiles": [{"key": "k", "x": [{"y": 1}]}]})", ""},
      {"null", "json: cannot unmarshal null into catalog field (top level) of type profile.Catalog"},
  };
  // The streamed decoder the store uses gives the tree decoder's answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = base::ParseJSON(c.json);
    ASSERT_TRUE(doc);
    auto got = detail::decodeCatalog(*doc);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
    auto streamed = detail::parseCatalog(c.json, 1 << 20);
    EXPECT_EQ(streamed ? "" : streamed.error().Message(), c.want);
  }
}

std::string Encoded(const Catalog& c) { return base::DumpJSON(detail::encodeCatalog(c), 2); }

// Decoding the text as it streams gives the catalog the tree gives, and the
// cache file written a record at a time is byte for byte the tree's dump,
// which reads back the same.
TEST(CatalogJSON, StreamedDecodeAndCacheFileAgreeWithTheTree) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* name : {"full.json", "diamond.json", "priorities.json", "cycle.json", "missing.json"}) {
    texts.emplace_back(name, testutil::ReadTestdata(name));
  }
  texts.emplace_back("empty", "{}");
  texts.emplace_back("a delta", R"({"catalogVersion": 4, "partial": true, "removedKeys": ["a", "", "c\"d"],
      "models": [{"id": "m", "aliases": ["x"]}], "profiles": [{"key": "k", "document": {}}]})");
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    auto doc = base::ParseJSON(text);
    ASSERT_TRUE(doc) << doc.error();
    auto tree = detail::decodeCatalog(*doc);
    ASSERT_TRUE(tree) << tree.error();
    auto streamed = detail::parseCatalog(text, 1 << 20);
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(Encoded(*streamed), Encoded(*tree));

    const std::string file = detail::encodeCacheFile(*tree, "W/\"7\"");
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["catalog"] = detail::encodeCatalog(*tree);
    whole["etag"] = "W/\"7\"";
    EXPECT_EQ(file, base::DumpJSON(whole, 2));
    std::string etag;
    auto back = detail::parseCacheFile(file, etag, 1 << 20);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(Encoded(*back), Encoded(*tree));
    EXPECT_EQ(etag, "W/\"7\"");
  }
}

// Syntax errors and the nesting limit are the parser's; records beyond the
// bound on their memory stop the decode.
TEST(CatalogJSON, StreamedDecodeRefusesBadTextDeepNestingAndTooManyRecords) {
  const std::string cut = R"({"profiles": [{"key": )";
  auto want = base::ParseJSON(cut);
  ASSERT_FALSE(want);
  auto got = detail::parseCatalog(cut, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want.error().Message());

  const std::string deep = R"({"unknown": )" + std::string(200, '[') + std::string(200, ']') + "}";
  got = detail::parseCatalog(deep, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrJSONTooDeep)) << got.error();

  std::string tiny = R"({"models": [{})";
  for (int i = 0; i < 999; ++i) tiny += ",{}";
  tiny += "]}";
  EXPECT_TRUE(detail::parseCatalog(tiny, 1 << 20));
  got = detail::parseCatalog(tiny, 100 * sizeof(Model));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "catalog larger than " + std::to_string(100 * sizeof(Model)) + " bytes once decoded");

  std::string etag;
  EXPECT_EQ(detail::parseCacheFile("[]", etag, 1 << 20).error().Message(), "json: cache file is not an object");
  EXPECT_EQ(detail::parseCacheFile(R"({"catalog": {}, "etag": [1]})", etag, 1 << 20).error().Message(),
            "json: cache field etag is not a string");
}

}  // namespace
}  // namespace corvane::profile

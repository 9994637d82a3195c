#include "template/template.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace corvane::tmpl {
namespace {

Template parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << j.error();
  auto t = ParseTemplate(*j);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : Template{};
}

TEST(ParseTemplate, ReadsEveryKeyAndFallsBackToModelIdAndAliases) {
  struct Case {
    const char* name;
    const char* json;
    std::string id;
    std::vector<std::string> aliases;
  };
  const Case cases[] = {
      {"modelId and aliases only", R"({"modelId":"m-7","aliases":["LP 4000"]})", "m-7", {"LP 4000"}},
      {"id wins over modelId", R"({"id":"t-1","modelId":"m-7"})", "t-1", {}},
      {"empty id falls back", R"({"id":"","modelId":"m-7","snmpAliases":[],"aliases":["x"]})", "m-7", {"x"}},
      {"snmpAliases win over aliases", R"({"snmpAliases":["a"],"aliases":["b"]})", "", {"a"}},
      {"nulls are absent",
       R"({"id":null,"modelId":"m","snmpAliases":null,"aliases":["z"],"counters":null})",
       "m",
       {"z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = parse(c.json);
    EXPECT_EQ(t.ID, c.id);
    EXPECT_EQ(t.SNMPAliases, c.aliases);
  }

  Template full = parse(R"({"id":"t","manufacturer":"ACME","model":"LP","version":"3","templateYaml":"a: 1",
      "consumables":[{"key":"black","name":"Preto","type":"toner","oid":".1.2.3","maxOid":"1.2.4","extra":1}],
      "counters":[{"key":"total","name":"Total","oid":"1.5"}],"unknown":{"x":1}})");
  EXPECT_EQ(full.Manufacturer, "ACME");
  EXPECT_EQ(full.Model, "LP");
  EXPECT_EQ(full.Version, "3");
  EXPECT_EQ(full.TemplateYaml, "a: 1");
  EXPECT_EQ(full.Consumables, (std::vector<ConsumableDef>{{"black", "Preto", "toner", ".1.2.3", "1.2.4"}}));
  EXPECT_EQ(full.Counters, (std::vector<CounterDef>{{"total", "Total", "1.5"}}));

  Template nulls = parse(R"({"snmpAliases":[null,"a"],"counters":[null,{"key":"k","oid":null}]})");
  EXPECT_EQ(nulls.SNMPAliases, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(nulls.Counters, (std::vector<CounterDef>{{}, {"k", "", ""}}));
}

TEST(ParseTemplate, MalformedDocumentsAreErrors) {
  const char* cases[] = {
      R"([])",
      R"({"id":5})",
      R"({"snmpAliases":"LP"})",
      R"({"aliases":[1]})",
      R"({"consumables":[{"oid":7}]})",
      R"({"counters":{}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = ParseTemplate(*base::ParseJSON(c));
    EXPECT_FALSE(t);
  }
  auto list = ParseTemplates(*base::ParseJSON(R"([{"id":"a"},{"id":1}])"));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("templates[1]"), std::string::npos) << list.error();
  auto none = ParseTemplates(nlohmann::json());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Match, FirstTemplateInListOrderWithAnAliasInTheText) {
  std::vector<Template> list = {
      {.ID = "long", .SNMPAliases = {"nothing here", "ColorPrint 500cdn"}},
      {.ID = "short", .SNMPAliases = {"500"}},
      {.ID = "unicode", .SNMPAliases = {"ÉCRAN"}},
      {.ID = "catch-all", .SNMPAliases = {""}},
  };
  struct Case {
    const char* name;
    std::vector<Template> list;
    std::string text;
    const char* want;  // null: no template
  };
  const Case cases[] = {
      {"earlier template wins whatever the alias length", list, "ACME ColorPrint 500cdn", "long"},
      {"later alias of the same template", list, "acme colorprint 500CDN", "long"},
      {"shorter alias of a later template", list, "Model 500n", "short"},
      {"case differs only", list, "écran 2", "unicode"},
      {"empty alias matches any other text", list, "something else", "catch-all"},
      {"empty text matches nothing", list, "", nullptr},
      {"no templates", {}, "ACME", nullptr},
      {"aliases are not trimmed", {{.ID = "t", .SNMPAliases = {" LP "}}}, "ACME LP4000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Template* got = Match(c.list, c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ID, c.want);
      EXPECT_GE(got, c.list.data());  // a reference into the list
      EXPECT_LT(got, c.list.data() + c.list.size());
    }
  }
}

TEST(ReadingRows, JSONKeysAndTheOmittedUnit) {
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(ConsumableReading{"drum_5", "Drum", "drum", 77})),
            R"({"key":"drum_5","name":"Drum","type":"drum","levelPct":77})");
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(CounterReading{"scans", "Scans", 12, ""})),
            R"({"key":"scans","name":"Scans","value":12})");
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(CounterReading{"a3", "A3", -1, "sheets"})),
            R"({"key":"a3","name":"A3","value":-1,"unit":"sheets"})");
}

}  // namespace
}  // namespace corvane::tmpl

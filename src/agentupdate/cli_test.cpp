#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentupdate/agentupdate.h"

namespace corvane::agentupdate {
namespace {

TEST(CommandLine, FlagsTakeOneOrTwoDashesAndTheirValueAfterABlankOrEquals) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
    const char* wantErr;  // "" for success
  };
  const Case cases[] = {
      {{}, {false, "", "", "tray"}, ""},
      {{"-manifest-url", "https://h/v.json", "--install-dir=/opt/Corvane/", "-launched-by", "service"},
       {false, "https://h/v.json", "/opt/Corvane/", "service"},
       ""},
      {{"--manifest-url=a=b", "-install-dir="}, {false, "a=b", "", "tray"}, ""},
      {{"-version", "-manifest-url", "x"}, {true, "x", "", "tray"}, ""},
      {{"--version=false"}, {false, "", "", "tray"}, ""},
      {{"-manifest-url", "x", "rest", "-bogus"}, {false, "x", "", "tray"}, ""},
      {{"--", "-bogus"}, {}, ""},
      {{"--bogus"}, {}, "flag provided but not defined: -bogus"},
      {{"-manifest-url"}, {}, "flag needs an argument: -manifest-url"},
      {{"-version=maybe"}, {}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, {}, "bad flag syntax: ---x"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseCommandLine(c.args);
    if (*c.wantErr != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->ManifestURL, c.want.ManifestURL);
    EXPECT_EQ(got->InstallDir, c.want.InstallDir);
    EXPECT_EQ(got->LaunchedBy, c.want.LaunchedBy);
  }
  for (const char* help : {"-h", "--help", "-help"}) {
    auto got = ParseCommandLine({help});
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrHelp)) << help;
  }
}

TEST(CommandLine, OnlyServiceInAnyCaseAndBlanksCountsAsTheService) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{" Service ", true}, {"SERVICE", true}, {"service", true}, {"\tservice\n", true},
                        {"tray", false},     {"agent", false},  {"", false},       {"ser vice", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LaunchedByService(c.value), c.want);
  }
}

}  // namespace
}  // namespace corvane::agentupdate

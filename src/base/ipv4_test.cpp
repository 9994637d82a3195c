#include "base/ipv4.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(ParseIPv4, ReadsDottedQuadsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> v4;      // ParseIPv4
    std::optional<uint32_t> mapped;  // ParseIPv4OrMapped
  };
  const Case cases[] = {
      {"192.168.1.5", 0xc0a80105u, 0xc0a80105u},
      {"0.0.0.0", 0u, 0u},
      {"255.255.255.255", 0xffffffffu, 0xffffffffu},
      {"256.1.1.1", std::nullopt, std::nullopt},
      {"01.2.3.4", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"1.2.3.4.", std::nullopt, std::nullopt},
      {"1.2.3.4 ", std::nullopt, std::nullopt},
      {" 1.2.3.4", std::nullopt, std::nullopt},
      {"1..3.4", std::nullopt, std::nullopt},
      {"1.2.3.0004", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"printer.local", std::nullopt, std::nullopt},
      {"::ffff:10.0.0.5", std::nullopt, 0x0a000005u},
      {"::FFFF:a00:5", std::nullopt, 0x0a000005u},
      {"0:0:0:0:0:ffff:10.0.0.5", std::nullopt, 0x0a000005u},
      {"::ffff:010.0.0.5", std::nullopt, std::nullopt},
      {"::ffff:10.0.0.5%eth0", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPv4(c.text), c.v4);
    EXPECT_EQ(ParseIPv4OrMapped(c.text), c.mapped);
  }
  EXPECT_EQ(ParseIPv4(std::string_view("10.0.0.51", 8)), 0x0a000005u) << "a view ends where it ends";
}

TEST(FormatIPv4, WritesDottedQuads) {
  EXPECT_EQ(FormatIPv4(0xc0a80105u), "192.168.1.5");
  EXPECT_EQ(FormatIPv4(0), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0xffffffffu), "255.255.255.255");
}

}  // namespace
}  // namespace corvane::base

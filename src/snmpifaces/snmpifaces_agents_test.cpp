// Interface MACs from the real agents of the snmp_peers fixture.

#include <gtest/gtest.h>

#include "snmpifaces/snmpifaces.h"
#include "testing/peers.h"

namespace corvane::snmpifaces {
namespace {

using namespace std::chrono_literals;
using MACs = std::vector<std::string>;

TEST(GetInterfaceMACs, SharedAgents) {
  struct Case {
    const char* name;
    const char* ip;
    MACs want;
  };
  const Case cases[] = {
      {"snmpsim: two MACs and an empty loopback", testing::kSnmpsimPrinter,
       MACs{"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4"}},
      // Reached on the ladder's first rung, but serves no interfaces table.
      {"snmpd without interfaces", testing::kSnmpdV2cPublic, MACs{}},
      // Reached only on the last rung (v1/private).
      {"v1-only snmpd without interfaces", testing::kSnmpdV1Private, MACs{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetInterfaceMACs(c.ip, 500ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GetInterfaceMACs, NoRungAnswersGivesNone) { EXPECT_FALSE(GetInterfaceMACs(testing::kSilentPeer, 150ms)); }

}  // namespace
}  // namespace corvane::snmpifaces

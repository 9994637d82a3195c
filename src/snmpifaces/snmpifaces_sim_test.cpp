// Interface MACs from snmpsim serving this package's own data
// (testdata/snmpsim/public.snmprec) on 127.0.0.210, fixture
// snmpifaces_snmpsim.

#include <gtest/gtest.h>

#include "snmpifaces/snmpifaces.h"

namespace corvane::snmpifaces {
namespace {

using namespace std::chrono_literals;

TEST(GetInterfaceMACs, TwoPortsWithOneMACAndAnEmptyLoopbackGiveOneMAC) {
  // Port 1 and port 3 report 00:17:c8:d1:e2:f3 (in different case in the
  // data file), the loopback interface an empty ifPhysAddress.
  auto got = GetInterfaceMACs("127.0.0.210", 500ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"00:17:c8:d1:e2:f3"});
}

}  // namespace
}  // namespace corvane::snmpifaces

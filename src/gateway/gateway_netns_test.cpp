// MAC lookups against a real kernel: each test runs alone in a namespace
// pair built by testing/netns/netns.sh (agent 10.203.0.2, gateway 10.203.0.1
// with MAC 02:00:00:00:00:01, default route through it), so the ARP
// exchanges, the routes and the neighbour rows below are the kernel's own
// and never the host's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "arp/arp.h"
#include "base/json.h"
#include "gateway/gateway.h"
#include "testing/netns.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;

// The namespace the harness made for this test, checked to be the one this
// process runs in, so that the commands below can never change the host.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = corvane::testing::HarnessNetns();
    if (ns_.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    // The harness made that namespace itself, so it is never the host's.
    ASSERT_TRUE(corvane::testing::InsideNetns(ns_, "cvt-arp-"));
    gwIp = corvane::testing::NetnsVar("CORVANE_NETNS_GATEWAY_IP");
    gwMac = corvane::testing::NetnsVar("CORVANE_NETNS_GATEWAY_MAC");
    ASSERT_FALSE(gwIp.empty());
    ASSERT_FALSE(gwMac.empty());
  }

  // A command run in this namespace (the guard above has passed).
  void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  std::string ns_, gwIp, gwMac;
};

TEST_F(Netns, GatewayMACIsResolvedOnceThenInTheNeighbourTable) {
  // A fresh namespace knows nothing about its gateway yet.
  EXPECT_EQ(arp::GetMACForIP(gwIp), "");
  EXPECT_EQ(detail::defaultGatewayIP(Sources{}), gwIp);

  EXPECT_EQ(GetDefaultGatewayMAC(), gwMac);
  EXPECT_EQ(arp::GetMACForIP(gwIp), gwMac);
  EXPECT_EQ(arp::GetMACForIP("::ffff:" + gwIp), gwMac);
  EXPECT_EQ(GetDefaultGatewayMAC(), gwMac);  // now straight from the table
}

TEST_F(Netns, SilentNeighbourLeavesAnIncompleteRowAndNoMAC) {
  Sources s;
  s.resolveWait = 300ms;
  EXPECT_EQ(detail::sendARPForMAC("10.203.0.77", s), "");
  // The kernel is still asking (or gave up): the row is there, unusable.
  auto rows = platform::SystemNeighbourTable().List();
  ASSERT_TRUE(rows) << rows.error();
  bool seen = false;
  for (const auto& n : *rows) {
    if (n.ip == 0x0acb004d) {
      seen = true;
      EXPECT_FALSE(n.Complete());
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(arp::GetMACForIP("10.203.0.77"), "");
}

TEST_F(Netns, DirectlyConnectedDefaultRouteGivesNoGatewayMAC) {
  Run("ip route replace default dev eth0");
  EXPECT_EQ(detail::defaultGatewayIP(Sources{}), "");
  EXPECT_EQ(GetDefaultGatewayMAC(), "");
  Run("ip route del default");
  EXPECT_EQ(GetDefaultGatewayMAC(), "");
}

TEST_F(Netns, TwoHundredRowsOfTheKernelsTableAreReadWhole) {
  std::string batch;
  for (int k = 0; k < 200; ++k) {
    batch += fmt::format("neigh add 10.203.0.{} lladdr 02:00:0a:cb:00:{:02x} dev eth0 nud permanent\n", 10 + k, 10 + k);
  }
  const std::string file = "/tmp/" + ns_ + ".neigh";
  ASSERT_FALSE(base::WriteFileAtomic(file, batch, 0600));
  Run("ip -batch " + file);
  std::remove(file.c_str());

  auto text = base::ReadFile("/proc/net/arp");
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), 4096u * 3);
  auto rows = platform::SystemNeighbourTable().List();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 200u);
  for (int k = 0; k < 200; k += 1) {
    SCOPED_TRACE(k);
    EXPECT_EQ(arp::GetMACForIP(fmt::format("10.203.0.{}", 10 + k)), fmt::format("02:00:0a:cb:00:{:02x}", 10 + k));
  }
}

}  // namespace
}  // namespace corvane::gateway

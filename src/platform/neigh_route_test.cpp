// The neighbour and route tables as /proc prints them: parsing, the choice
// of the best route, and reading whole files (fixtures written here, and the
// machine's own /proc files, which are only read).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "platform/neigh.h"
#include "platform/netif.h"
#include "platform/route.h"

namespace corvane::platform {
namespace {

constexpr uint32_t IP(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/corvane-neigh-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(base::WriteFileAtomic(path, content, 0600));
  return path;
}

const char* kArpHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(ParseProcNetArp, RowsWithTheirFlagsAndAddressesHeaderAndJunkPassedOver) {
  std::string text =
      std::string(kArpHeader) +
      "192.168.1.1      0x1         0x2         00:1a:2B:ff:04:50     *        eth0\n"
      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "10.0.0.9         0x1         0x6         02:00:00:00:00:09     *        br-lan\n"
      "not-an-ip        0x1         0x2         02:00:00:00:00:0a     *        eth0\n"
      "10.0.0.10        0x1         0x2\n"
      "10.0.0.11        0x20        0x2         80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:a1:b2:c3 * ib0\n"
      "10.0.0.12        0x1         0x2         zz:00:00:00:00:0c     *        eth0";  // no final newline
  auto rows = ParseProcNetArp(text);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ip, IP(192, 168, 1, 1));
  EXPECT_EQ(rows[0].hwType, 1u);
  EXPECT_TRUE(rows[0].Complete());
  EXPECT_EQ(FormatHardwareAddr(rows[0].hardwareAddr), "00:1a:2b:ff:04:50");
  EXPECT_EQ(rows[0].device, "eth0");
  EXPECT_FALSE(rows[1].Complete());
  EXPECT_EQ(rows[2].flags, kNeighbourComplete | kNeighbourPermanent);
  EXPECT_EQ(rows[2].device, "br-lan");
  EXPECT_EQ(rows[3].hwType, 0x20u);
  EXPECT_EQ(rows[3].hardwareAddr.size(), 20u);
  EXPECT_EQ(rows[4].ip, IP(10, 0, 0, 12));
  EXPECT_TRUE(rows[4].hardwareAddr.empty());
}

TEST(ProcNeighbourTable, ReadsEveryRowOfALargeFileAndFailsOnAMissingOne) {
  std::string text = kArpHeader;
  for (int k = 0; k < 200; ++k) {
    text += fmt::format("10.1.{}.{:<12} 0x1         0x2         02:00:00:00:{:02x}:{:02x}     *        eth0\n", k / 100,
                        k % 100, k / 256, k % 256);
  }
  ASSERT_GT(text.size(), 4096u * 3);
  std::string path = TempFile(text);
  auto rows = ProcNeighbourTable(path).List();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->back().ip, IP(10, 1, 1, 99));
  EXPECT_EQ(FormatHardwareAddr(rows->back().hardwareAddr), "02:00:00:00:00:c7");
  std::remove(path.c_str());

  auto missing = ProcNeighbourTable(path).List();
  EXPECT_FALSE(missing);
}

TEST(SystemTables, TheMachinesOwnProcFilesParse) {
  // Only read: whatever this machine's tables hold, reading them works.
  auto arp = SystemNeighbourTable().List();
  EXPECT_TRUE(arp) << arp.error();
  auto routes = SystemRouteTable().List();
  ASSERT_TRUE(routes) << routes.error();
}

TEST(ProcNeighbourTable, ResolveSendsOneDatagramWithoutWaiting) {
  // 127.0.0.210 is this package's own loopback address; nothing listens on
  // port 9 there, so the datagram is simply dropped.
  EXPECT_FALSE(SystemNeighbourTable().Resolve(IP(127, 0, 0, 210)));
}

const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(ParseProcNetRoute, AddressesInTheKernelsWordOrderBecomeHostOrder) {
  std::string text = std::string(kRouteHeader) +
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                     "*\t0000000A\t00000000\t0201\t0\t0\t0\t000000FF\t0\t0\t0\n"
                     "garbage line\n";
  auto routes = ParseProcNetRoute(text);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].device, "eth0");
  EXPECT_EQ(routes[0].destination, 0u);
  EXPECT_EQ(routes[0].gateway, IP(192, 168, 1, 1));
  EXPECT_EQ(routes[0].flags, kRouteUp | kRouteGateway);
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].destination, IP(192, 168, 1, 0));
  EXPECT_EQ(routes[1].mask, IP(255, 255, 255, 0));
  EXPECT_EQ(routes[2].destination, IP(10, 0, 0, 0));
  EXPECT_EQ(routes[2].flags & kRouteReject, kRouteReject);
}

TEST(BestRoute, LongestMaskThenLowestMetricThenFirstListed) {
  auto r = [](const char* dev, uint32_t dst, uint32_t mask, uint32_t gw, uint32_t flags, uint32_t metric) {
    return Route{dev, dst, gw, mask, flags, metric};
  };
  const uint32_t up = kRouteUp, upgw = kRouteUp | kRouteGateway;
  struct Case {
    const char* name;
    std::vector<Route> routes;
    uint32_t target;
    const char* want;  // device of the chosen route, nullptr for none
  };
  const Case cases[] = {
      {"default only", {r("eth0", 0, 0, IP(10, 0, 0, 1), upgw, 0)}, IP(1, 1, 1, 1), "eth0"},
      {"lower metric default wins",
       {r("wlan0", 0, 0, IP(10, 0, 1, 1), upgw, 600), r("eth0", 0, 0, IP(10, 0, 0, 1), upgw, 100)},
       IP(1, 1, 1, 1),
       "eth0"},
      {"equal metric: first listed",
       {r("a", 0, 0, IP(10, 0, 1, 1), upgw, 5), r("b", 0, 0, IP(10, 0, 0, 1), upgw, 5)},
       IP(1, 1, 1, 1),
       "a"},
      {"longer prefix beats a lower metric",
       {r("eth0", 0, 0, IP(10, 0, 0, 1), upgw, 0), r("vpn0", IP(1, 0, 0, 0), IP(255, 0, 0, 0), 0, up, 900)},
       IP(1, 1, 1, 1),
       "vpn0"},
      {"a route that is down is passed over",
       {r("eth0", 0, 0, IP(10, 0, 0, 1), kRouteGateway, 0), r("eth1", 0, 0, IP(10, 0, 1, 1), upgw, 50)},
       IP(1, 1, 1, 1),
       "eth1"},
      {"no route holds the target", {r("eth0", IP(10, 0, 0, 0), IP(255, 0, 0, 0), 0, up, 0)}, IP(1, 1, 1, 1), nullptr},
      {"a reject route as best match refuses",
       {r("eth0", 0, 0, IP(10, 0, 0, 1), upgw, 0),
        r("*", IP(1, 1, 1, 0), IP(255, 255, 255, 0), 0, up | kRouteReject, 0)},
       IP(1, 1, 1, 1),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BestRoute(c.routes, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got->device;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->device, c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::platform

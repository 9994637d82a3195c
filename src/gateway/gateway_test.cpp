// The gateway lookup over route fixtures and a scripted neighbour table:
// nothing is sent anywhere (the table's Resolve only records the request).
// The real thing, in a network namespace, is gateway_netns_test.cpp.

#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;

const std::string kData = GATEWAY_TESTDATA;
const char* kHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

// A neighbour table in memory. Resolve plays the kernel: after `answer_after`
// further readings, the row `answer` appears (never when it is empty).
class ScriptedTable : public platform::NeighbourTable {
 public:
  explicit ScriptedTable(std::string rows = "") : text_(kHeader + rows) {}

  base::Result<std::vector<platform::Neighbour>> List() const override {
    std::lock_guard lk(mu_);
    ++lists_;
    if (pending_ && --countdown_ <= 0) {
      text_ += answer_;
      pending_ = false;
    }
    return platform::ParseProcNetArp(text_);
  }
  base::Error Resolve(uint32_t ip) const override {
    std::lock_guard lk(mu_);
    resolved_.push_back(ip);
    if (failResolve_) return base::New("resolve: network is unreachable");
    if (!answer_.empty()) {
      pending_ = true;
      countdown_ = answerAfter_;
    }
    return {};
  }

  void AnswerWith(std::string row, int after) {
    answer_ = std::move(row);
    answerAfter_ = after;
  }
  void FailResolve() { failResolve_ = true; }
  int Lists() const {
    std::lock_guard lk(mu_);
    return lists_;
  }
  std::vector<uint32_t> Resolved() const {
    std::lock_guard lk(mu_);
    return resolved_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::string text_;
  mutable int lists_ = 0;
  mutable bool pending_ = false;
  mutable int countdown_ = 0;
  mutable std::vector<uint32_t> resolved_;
  std::string answer_;
  int answerAfter_ = 0;
  bool failResolve_ = false;
};

constexpr uint32_t kGatewayIP = 0xc0a80101;

Sources With(const platform::RouteTable& routes, const platform::NeighbourTable& table) {
  Sources s;
  s.routes = &routes;
  s.neighbours = &table;
  s.resolveWait = 300ms;
  return s;
}

TEST(DefaultGatewayIP, NextHopOfTheBestRouteTowardsTheTarget) {
  platform::ProcRouteTable via(kData + "/route_via_gateway.txt");
  platform::ProcRouteTable direct(kData + "/route_direct.txt");
  platform::ProcRouteTable none(kData + "/route_no_default.txt");
  platform::ProcRouteTable missing(kData + "/no-such-file");
  ScriptedTable table;
  struct Case {
    const char* name;
    const platform::RouteTable& routes;
    std::string target;
    const char* want;
  };
  const Case cases[] = {
      {"lowest-metric default route", via, kRouteTarget, "192.168.1.1"},
      {"a target on the connected subnet has no next hop", via, "192.168.1.77", ""},
      {"directly connected default route (0.0.0.0 next hop)", direct, kRouteTarget, ""},
      {"no default route", none, kRouteTarget, ""},
      {"unreadable route table", missing, kRouteTarget, ""},
      {"target that is not IPv4", via, "2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s = With(c.routes, table);
    s.routeTarget = c.target;
    EXPECT_EQ(detail::defaultGatewayIP(s), c.want);
  }
  EXPECT_EQ(table.Lists(), 0);
}

TEST(GetDefaultGatewayMAC, FromTheTableWithoutResolvingWhenTheRowIsThere) {
  platform::ProcRouteTable routes(kData + "/route_via_gateway.txt");
  ScriptedTable table("192.168.1.1      0x1         0x2         00:1A:2B:3C:4D:5E     *        eth0\n");
  EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "00:1a:2b:3c:4d:5e");
  EXPECT_TRUE(table.Resolved().empty());
}

TEST(GetDefaultGatewayMAC, ResolvesAMissingGatewayOnceAndWaitsForItsRow) {
  platform::ProcRouteTable routes(kData + "/route_via_gateway.txt");
  // An incomplete row is what the kernel shows while it asks.
  ScriptedTable table("192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n");
  table.AnswerWith("192.168.1.1      0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n", 3);
  EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(table.Resolved(), std::vector<uint32_t>{kGatewayIP});
  EXPECT_EQ(table.Lists(), 4);  // before the request, then until the third reading after it
}

TEST(GetDefaultGatewayMAC, NothingWhenTheGatewayStaysSilentOrCannotBeAsked) {
  platform::ProcRouteTable routes(kData + "/route_via_gateway.txt");
  {
    SCOPED_TRACE("silent gateway: empty once the wait is over");
    ScriptedTable table;
    EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "");
    EXPECT_EQ(table.Resolved().size(), 1u);
    EXPECT_GT(table.Lists(), 2);
  }
  {
    SCOPED_TRACE("the request cannot be sent: empty at once");
    ScriptedTable table;
    table.FailResolve();
    table.AnswerWith("192.168.1.1      0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n", 1);
    EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "");
    EXPECT_EQ(table.Lists(), 1);
  }
  {
    SCOPED_TRACE("the gateway answers with a blank MAC: still nothing");
    ScriptedTable table;
    table.AnswerWith("192.168.1.1      0x1         0x2         ff:ff:ff:ff:ff:ff     *        eth0\n", 1);
    EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "");
  }
}

TEST(GetDefaultGatewayMAC, DirectlyConnectedDefaultRouteNeverTouchesTheTable) {
  platform::ProcRouteTable routes(kData + "/route_direct.txt");
  ScriptedTable table;
  EXPECT_EQ(GetDefaultGatewayMAC(With(routes, table)), "");
  EXPECT_EQ(table.Lists(), 0);
  EXPECT_TRUE(table.Resolved().empty());
}

TEST(SendARPForMAC, OnlyIPv4TargetsAreAsked) {
  platform::ProcRouteTable routes(kData + "/route_via_gateway.txt");
  ScriptedTable table("10.0.0.1         0x1         0x2         02:00:00:00:00:01     *        eth0\n");
  Sources s = With(routes, table);
  EXPECT_EQ(detail::sendARPForMAC("::ffff:10.0.0.1", s), "02:00:00:00:00:01");
  EXPECT_EQ(detail::sendARPForMAC("fe80::1", s), "");
  EXPECT_EQ(detail::sendARPForMAC("gateway.lan", s), "");
  EXPECT_TRUE(table.Resolved().empty());
}

TEST(FormatMAC, SixBytesOrNothing) {
  EXPECT_EQ(detail::formatMAC({0x00, 0x1A, 0x2b, 0xFF, 0x04, 0x50}), "00:1a:2b:ff:04:50");
  EXPECT_EQ(detail::formatMAC({0x00, 0x1A, 0x2b, 0xFF, 0x04, 0x50, 0x99, 0x98}), "00:1a:2b:ff:04:50");
  EXPECT_EQ(detail::formatMAC({0x00, 0x1A, 0x2b, 0xFF, 0x04}), "");
  EXPECT_EQ(detail::formatMAC({}), "");
}

}  // namespace
}  // namespace corvane::gateway

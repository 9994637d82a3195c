// The started agent against the stand-in management server: heartbeats on
// the fake clock's ticks, none while the server refuses connections, the
// dispatcher until the event table exists, and Stop.

#include <gtest/gtest.h>

#include <thread>

#include "svc/mgmt_test_util.h"
#include "testing/peers.h"

namespace corvane::svc {
namespace {

using namespace std::chrono_literals;

class Linked : public MgmtTest {
 protected:
  // Waits (real time) until the server holds `n` live agent sockets and the
  // agent's side of the link agrees.
  bool WaitLive(int n) {
    for (int i = 0; i < 400; ++i) {
      if (server->Live() == n && Access::connected(*bed.agent) == (n > 0)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(Linked, FirstHeartbeatComesOnePeriodAfterStartWithoutStatistics) {
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLive(1));
  ASSERT_TRUE(bed.clock->Settle(1));  // the main loop waits for its first tick

  bed.clock->Advance(29s);
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(1s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 1, 10s));
  ASSERT_TRUE(bed.clock->Settle(1));

  auto beats = server->Events("agent:heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_FALSE(beats[0].ackId.has_value());
  auto hb = beats[0].data;
  hb.erase("buildSha");  // the checkout's revision, when built in one
  EXPECT_EQ(hb, (nlohmann::json{{"instanceId", "inst-1"},
                                {"localIp", "127.0.0.1"},
                                {"agentVersion", "2.4.7"},
                                {"gatewayMAC", "02:00:00:00:00:01"},
                                {"catalogVersion", 0},
                                {"subnets", {"10.1.0.0/24", "10.2.0.0/24"}}}));

  // The log upload shares the period; the next heartbeat comes 30 s later.
  ASSERT_FALSE(server->WaitEvents("agent:log", 1, 10s));
  auto logs = server->Events("agent:log");
  EXPECT_EQ(logs[0].data["instanceId"], "inst-1");
  EXPECT_FALSE(logs[0].data["lines"].empty());
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 2, 10s));
}

TEST_F(Linked, AStepOfTheWallClockNeitherStallsNorHurriesTheLoop) {
  // 09:00 is the only listed hour; the agent starts at 08:00 and the server
  // triggers nothing after the connection.
  bed.cfg.CollectSchedule = config::CollectSchedule{false, {9}};
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLive(1));
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 1, 10s));
  ASSERT_TRUE(bed.clock->Settle(1));

  // Back 10 s: the next heartbeat still comes 30 s after the last.
  bed.clock->StepWall(-10s);
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 2, 10s));
  ASSERT_TRUE(bed.clock->Settle(1));

  // Forward an hour, into 09:00: no tick comes early, the next heartbeat
  // comes on its period.
  bed.clock->StepWall(1h);
  ASSERT_TRUE(bed.clock->Settle(1));
  EXPECT_TRUE(server->WaitEvents("agent:heartbeat", 3, 1s)) << "a tick came with the step";
  bed.clock->Advance(29s);
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(1s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 3, 10s));
  ASSERT_TRUE(bed.clock->Settle(1));

  // The schedule check, a minute apart, reads the hour from the wall clock
  // (09:01:50) and the server's silence from the monotonic one: two
  // minutes since the connection, no round.
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 4, 10s));
  ASSERT_TRUE(bed.clock->Settle(1));
  EXPECT_EQ(CountLines(Access::logs(a), "servidor silencioso"), 0);

  // Half an hour later, still within 09:00, the silence has lasted long
  // enough.
  bed.clock->Advance(30min);
  const char* round = "; coleta local (hour=9 debugMode=false)";
  for (int i = 0; i < 2400 && CountLines(Access::logs(a), round) == 0; ++i) std::this_thread::sleep_for(25ms);
  const auto logs = Access::logs(a);
  EXPECT_EQ(CountLines(logs, round), 1) << ::testing::PrintToString(logs);
  EXPECT_EQ(CountLines(logs, "servidor silencioso há 3"), 1) << "half an hour and a minute or two";
  EXPECT_EQ(CountLines(logs, "coleta local (hour="), 1);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 5, 10s));
  EXPECT_EQ(server->Events("agent:heartbeat").size(), 5u);
}

TEST_F(Linked, NoHeartbeatWhileTheServerRefusesConnections) {
  ASSERT_FALSE(server->Down());
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(bed.clock->Settle(1));
  for (int i = 0; i < 4; ++i) {
    bed.clock->Advance(30s);
    ASSERT_TRUE(bed.clock->Settle(1));
  }
  EXPECT_TRUE(server->Events().empty());

  // Once the server accepts again, the next tick sends one.
  ASSERT_FALSE(server->Up());
  ASSERT_TRUE(WaitLive(1));
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 1, 10s));
}

TEST_F(Linked, AForcedDisconnectIsFollowedByAReconnectAndHeartbeatsGoOn) {
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLive(1));
  ASSERT_FALSE(server->Disconnect());
  // The reconnect may come before a poll sees the agent gone: wait for the
  // second namespace connection instead.
  bool second = false;
  for (int i = 0; i < 400 && !second; ++i) {
    auto st = server->Command({{"cmd", "state"}});
    second = st && (*st)["connects"] == 2;
    if (!second) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitLive(1));
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 1, 10s));
  EXPECT_EQ(server->Events("agent:heartbeat")[0].conn, 2);
}

TEST_F(Linked, ServerEventsAreLoggedAsUnhandledUntilTheyHaveAHandler) {
  // Scripted: the server answers each heartbeat with an event of no handler.
  ASSERT_FALSE(server->Reply("agent:heartbeat",
                             nlohmann::json::array({nlohmann::json{{"emit", "agent:foo"}, {"data", {{"x", 1}}}}})));
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLive(1));
  ASSERT_TRUE(bed.clock->Settle(1));
  bed.clock->Advance(30s);
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 1, 10s));
  for (int i = 0; i < 400 && CountLines(Access::logs(a), "unhandled event from server: agent:foo") == 0; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(CountLines(Access::logs(a), "unhandled event from server: agent:foo"), 1);
}

TEST_F(Linked, StopReturnsAtOnceWhileAnAddedPrinterIsBeingProbed) {
  // A silent SNMP peer: the probe of it waits out every time-out.
  testing::SilentUdpPeer silent("127.0.0.201", 161);
  Agent& a = bed.Make();
  ASSERT_FALSE(a.Start());
  ASSERT_TRUE(WaitLive(1));
  base::Result<api::AddPrinterResult> got = base::New("not run");
  // The request's own deadline lies well past the wait for its probe.
  std::thread request([&] { got = a.AddPrinterByIP(base::Context::WithTimeout({}, 180s), "127.0.0.201"); });
  // Stopped once the probe has begun, however long a loaded machine takes
  // to get there.
  const auto until = base::Clock::now() + 60s;
  bool probing = false;
  while (!(probing = CountLines(Access::logs(a), "add-printer: sondando 127.0.0.201") > 0) &&
         base::Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto t0 = base::Clock::now();
  ASSERT_FALSE(a.Stop());
  const auto took = base::Clock::now() - t0;
  request.join();
  ASSERT_TRUE(probing) << "the probe never began";
  EXPECT_LT(took, 6s);  // the local API's 5 s grace plus one second
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << (got ? got->Message : got.error().Message());
  ASSERT_TRUE(WaitLive(0));
  bed.agent.reset();  // joins the probe task
}

}  // namespace
}  // namespace corvane::svc

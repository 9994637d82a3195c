#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);

  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");

  parent.Cancel();
  Context late = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineEndsOnItsOwnAndWakesWaiters) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  ctx.OnDone([&] { called = true; });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(called);
  EXPECT_EQ(ctx.Remaining(), Duration::zero());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context outer = Context::WithTimeout(Context::Background(), 20ms);
  Context inner = Context::WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.OnDone([] {}), 0u);
}

TEST(Context, OnDoneAfterEndRunsAtOnceAndUnregisterDrops) {
  Context ctx = Context::WithCancel(Context::Background());
  int runs = 0;
  uint64_t id = ctx.OnDone([&] { ++runs; });
  ctx.Unregister(id);
  ctx.Cancel();
  EXPECT_EQ(runs, 0);
  ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Context, SleepCtxReturnsEarlyWithTheReason) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  Error err = SleepCtx(ctx, 10s);
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_FALSE(SleepCtx(Context::Background(), 1ms));
}

}  // namespace
}  // namespace corvane::base

/*
 * Checks Context's cancellation tree. Cancelling a node marks it and each of its descendants done
 * with the Canceled error, while its ancestors stay live. A timeout driven by a ManualClock fires
 * exactly at its deadline and keeps DeadlineExceeded after a later cancel. OnDone handlers run
 * once unless removed, and SleepFor returns false at once on a cancelled context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Err());
}

TEST(ContextTest, CancelSetsCanceledAndCancelsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // Three levels, so cancellation is shown reaching a grandchild through an intermediate node, not
  // only a direct child.
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Context::Canceled()));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  // Cancelling the ancestor comes after the checks, and the second cancel_child then runs on a
  // node that is already cancelled.
  cancel_parent();
  cancel_child();  // idempotent
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceededOnTheClock) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock, std::chrono::seconds(2));
  auto [child, cancel_child] = Context::WithCancel(ctx);
  // 1999 ms of a 2 s timeout is one millisecond short, so the next step shows the deadline firing
  // exactly at 2 s.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err().Is(Context::DeadlineExceeded()));
  // A cancel after expiry keeps the first cause: Err still matches DeadlineExceeded, not Canceled.
  cancel();
  EXPECT_TRUE(ctx.Err().Is(Context::DeadlineExceeded()));
}

TEST(ContextTest, OnDoneRunsOnceAndRemovedHandlersNever) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int ran = 0, removed_ran = 0;
  ctx.OnDone([&] { ++ran; });
  uint64_t id = ctx.OnDone([&] { ++removed_ran; });
  ctx.RemoveOnDone(id);
  cancel();
  // A second cancel must not rerun handlers, so ran stays at 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed_ran, 0);
  int late = 0;
  ctx.OnDone([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(SleepFor(ctx, clock, std::chrono::hours(1)));
  // A cancelled context returns false without registering the hour-long timer on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace ovel::base

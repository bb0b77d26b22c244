// A tick whose frame was dropped for a check that passes later (a page's switch debounce, another
// front window) is captured again on a one-shot timer of the loop, until a frame is saved or the
// next tick comes; the retries never add to a tick's captures what a tick would not have made.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "capture/coordinator.h"
#include "capture/coordinator_fakes.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorHarness;
using testing::waitFor;

// Started with a 1 s interval; t0 is the moment of the start, so the first tick comes at t0 + 1s.
struct RetryHarness : CoordinatorHarness {
  // during: runs inside every capture, on the loop worker.
  explicit RetryHarness(std::function<void(RetryHarness&)> during = {}) {
    if (during) pipeline->onPerform = [this, during] { during(*this); };
    Build();
    t0 = clock.Now();
    StartAndWaitForLoop();
  }
  // Advances the clock and waits until the loop has handled what fell due.
  void Step(base::Duration d) {
    clock.Advance(d);
    Barrier();
  }
  int Timer() { return pipeline->Count("timer"); }
  base::TimePoint t0;
};

TEST(CoordinatorRetryTest, AFrameDroppedForTheDebounceIsCapturedAgainWhenItEnds) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryAt(h.t0 + 1500ms), true});
  h.Step(1s);
  ASSERT_EQ(h.Timer(), 1);
  h.Step(499ms);
  EXPECT_EQ(h.Timer(), 1) << "no retry before the debounce ends";
  h.Step(1ms);
  EXPECT_EQ(h.Timer(), 2);
  h.Step(499ms);
  EXPECT_EQ(h.Timer(), 2) << "a saved frame ends the tick's retries";
  h.Step(1ms);
  EXPECT_EQ(h.Timer(), 3) << "the next tick";
  EXPECT_EQ(h.pipeline->Attempts(), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(h.pipeline->maxInside, 1);
}

TEST(CoordinatorRetryTest, APageThatSwitchedAgainIsWaitedForAgain) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryAt(h.t0 + 1500ms), PerformResult::RetryAt(h.t0 + 1800ms),
                      true});
  h.Step(1500ms);
  EXPECT_EQ(h.Timer(), 2);
  h.Step(299ms);
  EXPECT_EQ(h.Timer(), 2);
  h.Step(1ms);
  EXPECT_EQ(h.Timer(), 3);
  EXPECT_EQ(h.pipeline->Attempts(), (std::vector<int>{1, 2, 3}));
}

TEST(CoordinatorRetryTest, AnotherFrontWindowIsCapturedAtOnce) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryNow(), true});
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.Timer() == 2; })) << "retried without the clock moving";
  h.Barrier();
  EXPECT_EQ(h.Timer(), 2);
  EXPECT_EQ(h.pipeline->Attempts(), (std::vector<int>{1, 2}));
}

TEST(CoordinatorRetryTest, DropsThatCannotPassLaterAreNotRetried) {
  RetryHarness h;
  h.pipeline->Answer({false});
  h.Step(1s);
  h.Step(999ms);
  EXPECT_EQ(h.Timer(), 1);
}

// The first capture takes 600 ms of a 1 s interval: a retry at once would end after the next
// tick came, and so would one whose debounce ends at the next tick.
TEST(CoordinatorRetryTest, ARetryThatWouldRunIntoTheNextTickIsLeftToIt) {
  for (bool now : {true, false}) {
    SCOPED_TRACE(now ? "retry now" : "retry at the next tick");
    bool slow = true;  // the loop worker's only
    RetryHarness h([&](RetryHarness& self) {
      if (slow) self.clock.Advance(600ms);
      slow = false;
    });
    h.pipeline->Answer({now ? PerformResult::RetryNow() : PerformResult::RetryAt(h.t0 + 2s)});
    h.Step(1s);
    EXPECT_EQ(h.Timer(), 1);
    h.Step(399ms);  // the capture took the clock to t0 + 1.6s
    EXPECT_EQ(h.Timer(), 1);
    h.Step(1ms);
    EXPECT_EQ(h.Timer(), 2);
    EXPECT_EQ(h.pipeline->Attempts(), (std::vector<int>{1, 1})) << "the tick's own capture";
  }
}

// An event's capture outlasts both the retry's moment and the next tick: the tick's capture runs,
// the retry does not.
TEST(CoordinatorRetryTest, ATickThatComesWithTheRetryTakesItsPlace) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryAt(h.t0 + 1500ms), false});
  h.Step(1s);
  h.pipeline->Hold();
  h.coordinator->TriggerEventCapture();
  ASSERT_TRUE(h.pipeline->WaitEntered(2));
  h.clock.Advance(1s);
  h.pipeline->Release();
  h.Barrier();
  EXPECT_EQ(h.Timer(), 2);
  EXPECT_EQ(h.pipeline->Attempts(), (std::vector<int>{1, 1, 1}));
}

TEST(CoordinatorRetryTest, APageThatNeverSettlesIsCapturedAtMostTheTicksShare) {
  RetryHarness h;
  h.pipeline->Answer(std::vector<PerformResult>(2 * kMaxTickAttempts, PerformResult::RetryNow()));
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.Timer() == kMaxTickAttempts; }));
  h.Barrier();
  EXPECT_EQ(h.Timer(), kMaxTickAttempts);
  EXPECT_EQ(h.LogCount("Capture not retried: the tick made all its captures"), 1u);
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.Timer() == 2 * kMaxTickAttempts; }));
  EXPECT_EQ(h.pipeline->Attempts()[kMaxTickAttempts], 1) << "the next tick starts over";
}

TEST(CoordinatorRetryTest, AFrameSavedForAnEventServesTheWaitingTick) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryAt(h.t0 + 1500ms), true});
  h.Step(1s);
  h.coordinator->TriggerEventCapture();
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("event") == 1; }));
  h.Step(999ms);
  EXPECT_EQ(h.Timer(), 1);
}

TEST(CoordinatorRetryTest, StopEndsAWaitingRetry) {
  RetryHarness h;
  h.pipeline->Answer({PerformResult::RetryAt(h.t0 + 1500ms)});
  h.Step(1s);
  ASSERT_FALSE(h.coordinator->Stop());
  h.clock.Advance(1s);
  EXPECT_EQ(h.Timer(), 1);
}

}  // namespace
}  // namespace ovel::capture

#include "base/ticker.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

using std::chrono::seconds;

TEST(TickerTest, FirstTickComesAfterOnePeriod) {
  ManualClock clock;
  Ticker t(clock, seconds(3));
  clock.Advance(seconds(2));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  const TimePoint expected = clock.Now() + seconds(1);
  clock.Advance(seconds(1));
  EXPECT_EQ(t.C().TryRecv(), expected);
}

TEST(TickerTest, AtMostOneTickWaitsAndLateTicksAreDropped) {
  ManualClock clock;
  Ticker t(clock, seconds(1));
  clock.Advance(seconds(5));  // five ticks fall due while nobody reads
  EXPECT_TRUE(t.C().TryRecv().has_value());
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  // The schedule stays on its period: the next tick is one period after the last boundary.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(TickerTest, StopEndsTicksAndResetRestartsThePeriod) {
  ManualClock clock;
  Ticker t(clock, seconds(1));
  t.Stop();
  clock.Advance(seconds(3));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  t.Reset(seconds(2));
  clock.Advance(seconds(1));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

}  // namespace
}  // namespace ovel::base

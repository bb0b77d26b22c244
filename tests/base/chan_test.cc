/*
 * Tests single-threaded Chan behaviour and the rules Select uses to pick a case. Buffered channels
 * accept up to their capacity, and TrySend refuses beyond it. A capacity-0 channel hands a value
 * over only while a receiver is waiting. Once closed, a channel still gives up its buffered items
 * and then reports empty. Select returns the index of the case that ran, in the order the cases
 * were added, with Default, After and Done counted as cases.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace ovel::base {
namespace {

// Two slots: the third TrySend is refused until TryRecv takes the oldest item, 1, which frees a
// slot.
TEST(ChanTest, TrySendFillsToCapacityThenRefuses) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(3));
}

// Close refuses new items, but the buffered ones still come out in order before Recv reports
// empty.
TEST(ChanTest, CloseLetsReceiversDrainThenReportsClosed) {
  Chan<int> ch(3);
  ch.TrySend(1);
  ch.TrySend(2);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
}

// With no receiver waiting, a rendezvous TrySend is refused and stores nothing.
TEST(ChanTest, RendezvousTrySendFailsWithoutWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChanTest, RendezvousTrySendSucceedsWhileReceiverWaits) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  // Keep offering until the receiver is parked; each refused offer leaves nothing behind.
  while (!ch.TrySend(7)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChanTest, WaitingReceiverAddsNoRoomToABufferedChannel) {
  Chan<int> ch(1);
  std::jthread receiver([&] {
    Select().Recv(ch, [](std::optional<int>) {}).Wait();
  });
  // Whatever the receiver is doing, a one-slot channel never holds two items.
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += ch.TrySend(i) ? 1 : 0;
  receiver.join();
  EXPECT_LE(accepted, 2);  // one taken by the receiver, at most one left waiting
  EXPECT_LE(ch.Size(), 1u);
}

// A context that is already cancelled makes Recv return empty at once, even though the channel is
// open and merely empty.
TEST(ChanTest, RecvReturnsEmptyWhenContextCancelled) {
  Chan<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(ChanTest, SendFailsOnClosedChannel) {
  Chan<int> ch(1);
  ch.Close();
  EXPECT_FALSE(ch.Send(1));
}

// Both channels are ready, and the case added first (index 0) is the one taken.
TEST(SelectTest, EarlierReadyCaseWins) {
  Chan<int> a(1), b(1);
  a.TrySend(1);
  b.TrySend(2);
  int got = 0;
  size_t idx = Select()
                   .Recv(a, [&](std::optional<int> v) { got = *v; })
                   .Recv(b, [&](std::optional<int> v) { got = *v; })
                   .Wait();
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(got, 1);
}

TEST(SelectTest, DefaultRunsWhenNothingIsReady) {
  Chan<int> a(1);
  bool defaulted = false;
  // Default is added second, so it gets index 1 and runs because a holds nothing.
  size_t idx = Select().Recv(a, [](std::optional<int>) {}).Default([&] { defaulted = true; }).Wait();
  EXPECT_EQ(idx, 1u);
  EXPECT_TRUE(defaulted);
}

// A closed channel counts as ready and hands its callback an empty value.
TEST(SelectTest, ClosedChannelDeliversEmpty) {
  Chan<int> a(1);
  a.Close();
  std::optional<int> got = 5;
  Select().Recv(a, [&](std::optional<int> v) { got = v; }).Wait();
  EXPECT_EQ(got, std::nullopt);
}

// After puts a timer on the manual clock; WaitForTimers(1) makes sure it exists before advancing.
// At 4 s it is still pending, and the fifth second fires it, giving case index 1 and removing the
// timer.
TEST(SelectTest, AfterFiresWhenManualClockAdvances) {
  ManualClock clock;
  Chan<int> a(1);
  size_t idx = 99;
  std::jthread waiter([&] {
    idx = Select().Recv(a, [](std::optional<int>) {}).After(clock, std::chrono::seconds(5), [] {}).Wait();
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Cancelling the context makes the Done case, at index 1, win over the empty channel.
TEST(SelectTest, DoneCaseWakesOnCancel) {
  Chan<int> a(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  size_t idx = 99;
  std::jthread waiter([&, c = ctx] {
    idx = Select().Recv(a, [](std::optional<int>) {}).Done(c, [] {}).Wait();
  });
  cancel();
  waiter.join();
  EXPECT_EQ(idx, 1u);
}

}  // namespace
}  // namespace ovel::base

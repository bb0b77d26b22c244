// Multi-threaded behaviour of the base kit; run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/ticker.h"

namespace ovel::base {
namespace {

// Four producers send the distinct values 0 to 7999 through a four-slot channel to three
// consumers, each of which reads until Recv comes back empty after Close.
TEST(ChanConcurrencyTest, EveryItemArrivesExactlyOnceWithManyProducersAndConsumers) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // Leaving this block joins the producers, so Close runs only after every Send has finished;
      // leaving the outer block then joins the consumers once they have drained the channel.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    ch.Close();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The sum of 0 to n-1 is n(n-1)/2, 31996000 for n = 8000, so a lost or doubled item shows up in
  // either the count or the sum.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// With capacity 0, Send finishes only when a receiver takes the value, so Recv here gets 42
// straight from the sender thread.
TEST(ChanConcurrencyTest, RendezvousSendBlocksUntilReceived) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ContextConcurrencyTest, CancelWakesEveryWait) {
  // One cancel must release five different blocking waits: a Recv on an empty channel, a Signal
  // wait, an hour-long sleep, the context's own Wait, and a Send on a rendezvous channel that no
  // one receives from.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Chan<int> ch(1);
  Signal sig;
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    waiters.emplace_back([&, c = ctx] {
      EXPECT_EQ(ch.Recv(c), std::nullopt);
      ++woke;
    });
    waiters.emplace_back([&, c = ctx] {
      EXPECT_FALSE(sig.Wait(c));
      ++woke;
    });
    waiters.emplace_back([&, c = ctx] {
      EXPECT_FALSE(SleepFor(c, SystemClock(), std::chrono::hours(1)));
      ++woke;
    });
    waiters.emplace_back([&, c = ctx] {
      c.Wait();
      ++woke;
    });
    waiters.emplace_back([&, c = ctx] {
      Chan<int> full(0);
      EXPECT_FALSE(full.Send(1, c));
      ++woke;
    });
    // The pause lets the waiters block before cancel; leaving the block joins all five threads, so
    // woke is read only after each one has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  }
  EXPECT_EQ(woke.load(), 5);
}

// Counts fired timers and lets a test wait, bounded, for a number of them.
class firedCount {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    ++fired_;
    cv_.notify_all();
  }
  // Waits at most 10 s for n fires and returns false on timeout, so a test that goes wrong fails
  // instead of hanging.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return fired_ >= n; });
  }
  int Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fired_ = 0;  // guarded by mu_
};

// A one-hour timer sets the earliest deadline; 200 timers with later deadlines must not wake the
// timer thread, and Stop returns true because none of them has fired.
TEST(TimerThreadTest, WakesOnlyWhenTheEarliestDeadlineMovesEarlier) {
  TimerThread timers;
  firedCount fired;
  TimerHandle first = timers.After(std::chrono::hours(1), [&] { fired.Fire(); });
  const uint64_t before = timers.Wakeups();
  std::vector<TimerHandle> later;
  for (int i = 0; i < 200; ++i) {
    later.push_back(timers.After(std::chrono::hours(2) + std::chrono::seconds(i), [] {}));
    // Time for a woken thread to wait again, so that every needless wake-up would count.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (TimerHandle& h : later) EXPECT_TRUE(h.Stop());
  EXPECT_TRUE(first.Stop());
  // The first timer's own wake-up may land after `before` was read.
  EXPECT_LE(timers.Wakeups() - before, 2u);

  // A 1 ms timer added after a one-hour one moves the earliest deadline earlier, so it must wake
  // the thread and fire alone.
  timers.After(std::chrono::hours(1), [&] { fired.Fire(); });
  timers.After(std::chrono::milliseconds(1), [&] { fired.Fire(); });
  ASSERT_TRUE(fired.WaitFor(1));
  EXPECT_EQ(fired.Fired(), 1);
}

TEST(TimerThreadTest, TimersAddedAndStoppedFromManyThreadsFireExactlyOnceUnlessStopped) {
  TimerThread timers;
  firedCount fired;
  std::atomic<int> stopped{0};
  constexpr int kThreads = 4, kTimers = 200;
  {
    std::vector<std::jthread> adders;
    for (int t = 0; t < kThreads; ++t) {
      // Each adder seeds its own generator with its index, so the delays repeat from run to run;
      // every second timer is stopped at once and counted only when Stop reports that it had not
      // yet fired.
      adders.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t));
        std::uniform_int_distribution<int> micros(0, 20000);
        for (int i = 0; i < kTimers; ++i) {
          TimerHandle h =
              timers.After(std::chrono::microseconds(micros(rng)), [&] { fired.Fire(); });
          if (i % 2 == 0 && h.Stop()) stopped.fetch_add(1);
        }
      });
    }
  }
  // 800 timers were created, so exactly 800 minus those stopped must fire.
  ASSERT_TRUE(fired.WaitFor(kThreads * kTimers - stopped.load()));
  // The longest delay is 20 ms, so after this pause any late fire of a stopped timer would already
  // have been counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past every deadline
  EXPECT_EQ(fired.Fired(), kThreads * kTimers - stopped.load());
}

// A 2 ms ticker on the real clock must deliver two ticks within the 20 s limit.
TEST(TickerConcurrencyTest, RealClockTicksAndStopsCleanly) {
  Ticker t(SystemClock(), std::chrono::milliseconds(2));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), SystemClock(), std::chrono::seconds(20));
  EXPECT_TRUE(t.C().Recv(ctx).has_value());
  EXPECT_TRUE(t.C().Recv(ctx).has_value());
  t.Stop();
  // A tick may already sit in the channel from before Stop; draining it means any tick seen after
  // the 10 ms pause would be a new one.
  t.C().TryRecv();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  cancel();
}

// Four threads log 500 lines each while the main thread swaps the process logger 50 times between
// two counting writers; a total of 2000 means no line is lost or doubled across a swap.
TEST(LogConcurrencyTest, ReplacingTheProcessLoggerWhileOthersLogIsSafe) {
  class Counting : public LogWriter {
   public:
    Error Write(std::string_view) override {
      ++lines;
      return Error();
    }
    std::atomic<int> lines{0};
  };
  auto a = std::make_shared<Counting>();
  auto b = std::make_shared<Counting>();
  // The process logger is saved here and restored afterwards, so other tests keep their logger.
  Logger saved = Log();
  SetLog(Logger({{LogFormat::kJson, a}}));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([] {
        for (int i = 0; i < 500; ++i) Log().Info("line", {{"i", i}});
      });
    }
    for (int i = 0; i < 50; ++i) SetLog(Logger({{LogFormat::kJson, i % 2 ? a : b}}));
  }
  SetLog(saved);
  EXPECT_EQ(a->lines + b->lines, 2000);
}

}  // namespace
}  // namespace ovel::base

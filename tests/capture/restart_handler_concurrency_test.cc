#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "capture/fake_display_geometry.h"
#include "capture/geometry_tracker.h"
#include "capture/log_recorder.h"
#include "capture/restart_handler.h"
#include "capture/stepping_clock.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplayGeometry;
using testing::LogRecorder;

constexpr auto kLimit = std::chrono::seconds(10);

TEST(RestartHandlerConcurrencyTest, RequestArrivingDuringARestartIsDropped) {
  base::ManualClock clock;
  LogRecorder log;
  FakeDisplayGeometry display;
  RestartHandler handler(RestartOptions{}, log.Logger(), display, clock);

  std::promise<void> inTeardown;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> teardowns{0};
  std::atomic<int> reinits{0};
  auto teardown = [&] {
    if (++teardowns == 1) {
      inTeardown.set_value();
      released.wait();
    }
  };
  auto reinit = [&] { ++reinits; };

  std::jthread worker([&] { EXPECT_TRUE(handler.PerformRestart("display_change", teardown, reinit)); });
  ASSERT_TRUE(clock.WaitForTimers(1));  // the quiesce
  clock.Advance(2s);
  ASSERT_EQ(inTeardown.get_future().wait_for(kLimit), std::future_status::ready);

  EXPECT_TRUE(handler.InProgress());
  EXPECT_FALSE(handler.PerformRestart("canvas_mismatch", teardown, reinit));
  auto dropped = log.WithMessage("Restart already in progress; request dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "canvas_mismatch");

  release.set_value();
  worker.join();
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(reinits, 1);
  EXPECT_TRUE(handler.InProgress());
  clock.Advance(300ms);
  EXPECT_FALSE(handler.InProgress());
}

TEST(RestartHandlerConcurrencyTest, SimultaneousRequestsNeverOverlap) {
  testing::SteppingClock clock;
  LogRecorder log;
  FakeDisplayGeometry display;
  RestartHandler handler(RestartOptions{10ms, 0ms, 0ms}, log.Logger(), display, clock);

  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> performed{0};
  auto enter = [&] {
    const int now = ++active;
    int seen = maxActive.load();
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --active;
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&] {
        for (int j = 0; j < 20; ++j) {
          if (handler.PerformRestart("capture_error", enter, enter)) ++performed;
        }
      });
    }
  }
  EXPECT_EQ(maxActive, 1);
  EXPECT_GE(performed, 1);
  EXPECT_EQ(log.WithMessage("Restart end").size(), static_cast<size_t>(performed.load()));
}

TEST(RestartHandlerConcurrencyTest, CancelledQuiesceEndsTheWorkerWithoutTeardown) {
  base::ManualClock clock;
  LogRecorder log;
  FakeDisplayGeometry display;
  RestartHandler handler(RestartOptions{}, log.Logger(), display, clock);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  std::atomic<bool> tornDown{false};
  std::jthread worker([&, ctx = ctx] {
    EXPECT_FALSE(handler.PerformRestart("display_change", [&] { tornDown = true; }, [] {}, ctx));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  worker.join();
  EXPECT_FALSE(tornDown);
  EXPECT_FALSE(handler.InProgress());
}

TEST(GeometryTrackerConcurrencyTest, RestartReReadRacesWithTheLoopsChecks) {
  base::ManualClock clock;
  LogRecorder log;
  FakeDisplayGeometry display;
  GeometryTracker tracker(log.Logger(), display, clock);
  tracker.Initialize();
  {
    std::jthread restartWorker([&] {
      for (int i = 0; i < 500; ++i) {
        display.SetSize(1440 + i % 2, 900);
        tracker.UpdateGeometry();
      }
    });
    int64_t epoch = 0;
    for (int i = 0; i < 500; ++i) {
      tracker.CheckForChanges(epoch);
      tracker.ValidateCanvas(base::Rect{0, 0, 1440, 900}, std::nullopt);
    }
  }
  display.SetSize(1440, 900);
  tracker.UpdateGeometry();
  int64_t epoch = 0;
  EXPECT_FALSE(tracker.CheckForChanges(epoch).Changed);
}

}  // namespace
}  // namespace ovel::capture

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/hooks/darwin_hooks.h"
#include "capture/hooks/hooks_fixture.h"
#include "platform/event_tap.h"

namespace ovel::capture::hooks {
namespace {

using platform::sim::MouseButton;

TEST_F(HooksTest, FullQueueKeepsTheFirstEventsAndDropsTheRest) {
  darwinHooks& hooks = startTapping();
  for (int i = 0; i < 300; ++i) sim_->Click(i, 0, MouseButton::kLeft);
  settle(300);

  ASSERT_EQ(hooks.Events().Size(), kEventQueueSlots);
  for (int i = 0; i < static_cast<int>(kEventQueueSlots); ++i) {
    std::optional<Event> e = hooks.Events().TryRecv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->X, i);
  }
  EXPECT_FALSE(hooks.Events().TryRecv());

  EXPECT_EQ(log_->Count("Dropped input events: queue full"), 0u) << "counted once there is room";

  // Room again: the next event is queued, and the dropped ones are counted.
  sim_->Click(999, 0, MouseButton::kLeft);
  std::optional<Event> e = nextEvent(hooks.Events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->X, 999);
  // Logged on the tap's thread right after the offer.
  ASSERT_TRUE(eventually([&] { return log_->Count("Dropped input events: queue full") == 1; }));
  auto dropped = log_->Lines("Dropped input events: queue full");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["events"], 300 - static_cast<int>(kEventQueueSlots));
  EXPECT_EQ(dropped[0]["queue_slots"], static_cast<int>(kEventQueueSlots));
}

TEST_F(HooksTest, TapDisabledBySystemIsEnabledAgain) {
  darwinHooks& hooks = startTapping();
  int x = 0;
  for (uint32_t why : {platform::kEventTapDisabledByTimeout,
                       platform::kEventTapDisabledByUserInput}) {
    sim_->DisableEventTaps(why);
    ASSERT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; })) << why;
    sim_->Click(++x, 0, MouseButton::kLeft);
    std::optional<Event> e = nextEvent(hooks.Events());
    ASSERT_TRUE(e) << why;
    EXPECT_EQ(e->X, x);
  }
  EXPECT_EQ(sim_->EventTapCount(), 1u);
}

TEST_F(HooksTest, ReaderSeesEventsInTapOrder) {
  darwinHooks& hooks = startTapping();
  constexpr int kClicks = 2000;
  std::vector<int> seen;
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      if (std::optional<Event> e = hooks.Events().TryRecv()) {
        seen.push_back(e->X);
      } else {
        std::this_thread::yield();
      }
    }
    while (std::optional<Event> e = hooks.Events().TryRecv()) seen.push_back(e->X);
  });
  for (int i = 0; i < kClicks; ++i) sim_->Click(i, 0, MouseButton::kLeft);
  settle(kClicks);
  done = true;
  reader.join();

  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), static_cast<size_t>(kClicks));
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "at " << i;
}

TEST_F(HooksTest, StopRightAfterStartLeavesNoTapRunning) {
  startDesktop();
  hooks_ = makeHooks();
  // Many of these stops land while the worker is still setting its tap up.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(hooks_->Start().ok());
    ASSERT_TRUE(hooks_->Stop().ok());
    ASSERT_EQ(sim_->EventTapCount(), 0u) << "round " << i;
  }
}

TEST_F(HooksTest, RacingStartsAndStopsWhileEventsFlow) {
  startDesktop();
  hooks_ = makeHooks();
  std::atomic<bool> clicking{true};
  std::jthread clicker([&] {
    while (clicking.load()) sim_->Click(1, 1, MouseButton::kLeft);
  });
  std::jthread drainer([&](std::stop_token stop) {
    while (!stop.stop_requested()) hooks_->Events().TryRecv();
  });
  {
    std::vector<std::jthread> togglers;
    for (int t = 0; t < 4; ++t) {
      togglers.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          if ((i + t) % 2 == 0) {
            EXPECT_TRUE(hooks_->Start().ok());
          } else {
            EXPECT_TRUE(hooks_->Stop().ok());
          }
        }
      });
    }
  }
  ASSERT_TRUE(hooks_->Stop().ok());
  drainer.request_stop();
  drainer.join();
  EXPECT_EQ(sim_->EventTapCount(), 0u);

  // Once Stop has returned nothing more is queued, and the last Start/Stop pair logged both lines.
  const size_t queued = hooks_->Events().Size();
  sim_->Click(2, 2, MouseButton::kLeft);
  clicking = false;
  clicker.join();
  EXPECT_EQ(hooks_->Events().Size(), queued);
  EXPECT_EQ(log_->Count("Starting hooks"), log_->Count("Hooks stopped"));

  // And the hooks still work afterwards.
  while (hooks_->Events().TryRecv()) {
  }
  ASSERT_TRUE(hooks_->Start().ok());
  ASSERT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));
  sim_->Click(3, 3, MouseButton::kLeft);
  std::optional<Event> e = nextEvent(hooks_->Events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->X, 3);
}

}  // namespace
}  // namespace ovel::capture::hooks

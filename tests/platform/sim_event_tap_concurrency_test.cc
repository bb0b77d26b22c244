// Event-tap callbacks arrive on the thread that runs the tap's run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim_concurrency_fixture.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

// The worker creates the tap, attaches it to its own run loop and runs that loop; callbacks must
// arrive on the worker thread, filtered by the mask, and a timeout disable is reported through the
// same callback.
TEST_F(SimConcurrencyTest, EventTapDeliversOnItsRunLoopThread) {
  struct Tapped {
    uint32_t type;
    Event event;
    std::thread::id thread;
  };
  Inbox<Tapped> tapped;
  std::shared_ptr<EventTap> tap;
  std::shared_ptr<RunLoop> loop;
  Inbox<int> ready;
  std::thread::id tap_thread;
  // tap and loop are written by the worker before ready.Put and read by the test thread only after
  // waiting on ready.
  std::jthread worker([&] {
    tap_thread = std::this_thread::get_id();
    tap = p_.event_taps->CreateTap(
        EventTapLocation::kSession, EventTapPlacement::kHeadInsert, EventTapOptions::kDefault,
        EventMaskBit(kEventLeftMouseUp) | EventMaskBit(kEventKeyDown),
        [&](uint32_t type, const Event& e) { tapped.Put({type, e, std::this_thread::get_id()}); });
    auto source = p_.event_taps->CreateRunLoopSource(tap);
    loop = p_.event_taps->CurrentRunLoop();
    loop->AddSource(source);
    tap->Enable(true);
    ready.Put(1);
    loop->Run();
  });
  ASSERT_TRUE(ready.WaitForSize(1));
  EXPECT_EQ(sim_.EnabledEventTapCount(), 1u);

  sim_.Click(100.7, -3.2, MouseButton::kLeft);
  sim_.Click(5, 5, MouseButton::kRight);  // not in the mask
  sim_.KeyDown(1, kEventFlagMaskCommand);
  // Two entries, not three: the right click is outside the mask, so only the left mouse-up and the
  // key-down arrive.
  ASSERT_TRUE(tapped.WaitForSize(2));
  auto t = tapped.Items();
  EXPECT_EQ(t[0].type, kEventLeftMouseUp);
  EXPECT_EQ(t[0].event.Location, (PointD{100.7, -3.2}));
  EXPECT_EQ(t[0].thread, tap_thread);
  EXPECT_EQ(t[1].type, kEventKeyDown);
  EXPECT_EQ(t[1].event.GetIntegerValueField(kKeyboardEventKeycode), 1);
  EXPECT_EQ(t[1].event.Flags & kEventFlagMaskCommand, kEventFlagMaskCommand);

  // The timeout disable clears IsEnabled and still delivers an event of type
  // kEventTapDisabledByTimeout to the callback, although that type is not in the mask.
  sim_.DisableEventTaps(kEventTapDisabledByTimeout);
  ASSERT_TRUE(tapped.WaitForSize(3));
  EXPECT_EQ(tapped.Items()[2].type, kEventTapDisabledByTimeout);
  EXPECT_FALSE(tap->IsEnabled());
  sim_.Click(1, 1, MouseButton::kLeft);  // a disabled tap hears nothing
  tap->Enable(true);
  sim_.Click(2, 2, MouseButton::kLeft);
  // The click at (1, 1) while disabled must not arrive, so the fourth entry is the click at (2,
  // 2).
  ASSERT_TRUE(tapped.WaitForSize(4));
  EXPECT_EQ(tapped.Items()[3].event.Location, (PointD{2, 2}));

  loop->Stop();
  worker.join();
  EXPECT_EQ(tapped.Size(), 4u);
}

// Tap creation returns null without the input-monitoring permission, and source creation returns
// null while its simulated failure is set; a Stop issued before Run makes the later Run return at
// once, so the join cannot hang.
TEST_F(SimConcurrencyTest, EventTapNeedsInputMonitoringAndAStopBeforeRunIsKept) {
  sim_.SetPermission(Permission::kInputMonitoring, false);
  EXPECT_EQ(p_.event_taps->CreateTap(EventTapLocation::kSession, EventTapPlacement::kHeadInsert,
                                     EventTapOptions::kDefault, ~uint64_t{0}, [](uint32_t, const Event&) {}),
            nullptr);
  sim_.SetPermission(Permission::kInputMonitoring, true);
  auto tap = p_.event_taps->CreateTap(EventTapLocation::kSession, EventTapPlacement::kHeadInsert,
                                      EventTapOptions::kDefault, ~uint64_t{0}, [](uint32_t, const Event&) {});
  ASSERT_TRUE(tap);
  sim_.SetRunLoopSourceFails(true);
  EXPECT_EQ(p_.event_taps->CreateRunLoopSource(tap), nullptr);
  sim_.SetRunLoopSourceFails(false);
  std::jthread worker([&] {
    auto loop = p_.event_taps->CurrentRunLoop();
    loop->AddSource(p_.event_taps->CreateRunLoopSource(tap));
    loop->Stop();  // before Run: the run that follows ends at once
    loop->Run();
  });
  worker.join();
  // With the tap released and its loop's thread finished, the desktop counts no taps.
  tap.reset();
  EXPECT_EQ(sim_.EventTapCount(), 0u);
}

}  // namespace
}  // namespace ovel::platform::sim

/*
 * Drives the window enumerator's display-reconfiguration callback on a simulated desktop while
 * other threads read or change that desktop. A test hook is set before any registration, and it
 * counts or blocks each callback run. One test alternates the display set while a reader thread
 * calls every enumeration and geometry read, then checks the display epoch those changes leave.
 * Another holds a callback open to show that unregistering waits for it. The last races register
 * and unregister calls from four enumerators and expects a single installed callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "capture/windows/enumerator.h"
#include "capture/windows/geometry.h"
#include "capture/windows/overlay.h"
#include "capture/windows/window_enumerator.h"
#include "sim_fixture.h"

namespace ovel::capture::windows {
namespace {

using platform::sim::SceneBuilder;
using platform::sim::SceneDisplay;

// Builds a scene display from an id and a frame, leaving the rest default-constructed.
SceneDisplay display(platform::DisplayID id, platform::RectD frame) {
  SceneDisplay d;
  d.Id = id;
  d.Frame = frame;
  return d;
}

class DisplayCallbackConcurrencyTest : public SimDesktopTest {
 protected:
  // One 1440x900 display and one 800x600 window of pid 501, so enumeration and the foreground read
  // always have a window to return.
  platform::sim::SimDesktop& startDesktop() {
    return start(SceneBuilder()
                     .Display(1, {0, 0, 1440, 900})
                     .App(501, "com.apple.TextEdit", "TextEdit")
                     .Window(simWindow(1, 501, "Notes", {100, 80, 800, 600}))
                     .Build());
  }
};

TEST_F(DisplayCallbackConcurrencyTest, ReconfigurationsDuringEnumeration) {
  auto& sim = startDesktop();
  std::atomic<int> callbacks{0};
  // The count is atomic because the hook runs on the thread that delivers callbacks while the test
  // thread polls it.
  setDisplayCallbackHookForTest([&] { ++callbacks; });
  auto enumerator = NewWindowEnumerator();
  enumerator->RegisterDisplayCallback();

  constexpr int kChanges = 20;
  std::atomic<bool> done{false};
  // Keeps every read path busy for the whole burst of changes. The virtual size and title results
  // are discarded, because only a failed status or a hang would reveal a race.
  std::jthread reader([&] {
    while (!done.load()) {
      auto ws = enumerator->EnumerateWindows();
      EXPECT_TRUE(ws.ok());
      auto fg = enumerator->GetForegroundWindow();
      EXPECT_TRUE(fg.ok());
      EXPECT_TRUE(DetectSystemOverlays().ok());
      GetVirtualSize();
      GetForegroundWindowTitle();
    }
  });
  // Even steps add display 2 at x 1440 and odd steps remove it, so every step really changes the
  // display set.
  for (int i = 0; i < kChanges; ++i) {
    if (i % 2 == 0) {
      sim.SetDisplays({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
    } else {
      sim.SetDisplays({display(1, {0, 0, 1440, 900})});
    }
  }
  // Every change reaches two displays, each with a begin and an end callback.
  ASSERT_TRUE(eventually([&] { return callbacks.load() == 4 * kChanges; }));
  // The reader stops only once all callbacks have arrived, so its reads overlap the entire burst.
  done = true;
  reader.join();

  // Reading the virtual origin takes up the pending reconfigurations. The epoch may rise once for
  // the whole burst or up to once per callback, hence the range from 1 to 80.
  GetVirtualOrigin();
  const int64_t epoch = GetDisplayEpoch();
  EXPECT_GE(epoch, 1);
  EXPECT_LE(epoch, 4 * kChanges);
  GetVirtualOrigin();
  EXPECT_EQ(GetDisplayEpoch(), epoch);  // nothing left to consume
  enumerator->UnregisterDisplayCallback();
}

TEST_F(DisplayCallbackConcurrencyTest, UnregisterWaitsForTheRunningCallback) {
  auto& sim = startDesktop();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<bool> callbackFinished{false};
  // Only the first run blocks until released; the flag makes every later run return at once.
  setDisplayCallbackHookForTest([&, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
    callbackFinished = true;
  });
  auto enumerator = NewWindowEnumerator();
  enumerator->RegisterDisplayCallback();
  sim.SetDisplays({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> unregistered{false};
  std::jthread remover([&] {
    enumerator->UnregisterDisplayCallback();
    unregistered = true;
    // When removal returns, the callback must have finished.
    EXPECT_TRUE(callbackFinished.load());
  });
  // Had removal not waited, it would have returned within these 50 ms. The flag still being false
  // shows it is blocked on the held callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregistered.load());
  release.set_value();
  remover.join();
  EXPECT_TRUE(unregistered.load());
  // With the callback released and removed, the simulator holds no installed callback.
  EXPECT_EQ(sim.ReconfigurationCallbackCount(), 0u);
}

TEST_F(DisplayCallbackConcurrencyTest, RacingRegistrationsInstallOneCallback) {
  auto& sim = startDesktop();
  {
    // The scope ends before the check, so the jthread destructors join all four threads first.
    // Each enumerator ends registered, yet only one callback may be installed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] {
        auto e = NewWindowEnumerator();
        for (int j = 0; j < 50; ++j) {
          e->RegisterDisplayCallback();
          e->UnregisterDisplayCallback();
        }
        e->RegisterDisplayCallback();
      });
    }
  }
  EXPECT_EQ(sim.ReconfigurationCallbackCount(), 1u);
}

}  // namespace
}  // namespace ovel::capture::windows

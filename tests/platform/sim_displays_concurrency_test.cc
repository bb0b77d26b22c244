// Display reconfiguration callbacks arrive on a platform thread, as on the real system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim_concurrency_fixture.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

// The callback and the screen-parameters observer are registered first, then the display set
// changes; the callbacks must come off both the main thread and the test thread, while the
// notification runs only once the main queue is served.
TEST_F(SimConcurrencyTest, ReconfigurationCallbacksBeginAndEndOnAPlatformThreadThenScreenParameters) {
  struct Call {
    DisplayID display;
    uint32_t flags;
    bool on_main;
    std::thread::id thread;
  };
  Inbox<Call> calls;
  auto token = p_.displays->RegisterReconfigurationCallback([&](DisplayID d, uint32_t flags) {
    calls.Put({d, flags, p_.dispatch->IsMainThread(), std::this_thread::get_id()});
  });
  Inbox<bool> params;
  p_.workspace->AddObserver(WorkspaceNotification::kScreenParametersChanged, p_.dispatch->MainQueue(),
                            [&] { params.Put(p_.dispatch->IsMainThread()); });
  EXPECT_EQ(sim_.ReconfigurationCallbackCount(), 1u);

  // Display 2 goes away, display 3 arrives, display 1 changes its mode.
  sim_.SetDisplays({SceneDisplay{1, RectD{0, 0, 1440, 900}, SizeD{2880, 1800}},
                    SceneDisplay{3, RectD{-1920, 0, 1920, 1080}, std::nullopt}});
  // Six calls are expected: three begin-configuration calls first, then one per changed display in
  // id order, with display 1 set-mode, display 2 removed and display 3 added.
  ASSERT_TRUE(calls.WaitForSize(6));
  auto c = calls.Items();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].flags, kDisplayBeginConfigurationFlag);
  EXPECT_EQ(c[3].display, 1u);
  EXPECT_TRUE(c[3].flags & kDisplaySetModeFlag);
  EXPECT_EQ(c[4].display, 2u);
  EXPECT_TRUE(c[4].flags & kDisplayRemoveFlag);
  EXPECT_EQ(c[5].display, 3u);
  EXPECT_TRUE(c[5].flags & kDisplayAddFlag);
  for (auto& call : c) {
    // None ran on the test thread that called SetDisplays, so SetDisplays does not run the
    // callbacks inline.
    EXPECT_FALSE(call.on_main);
    EXPECT_NE(call.thread, std::this_thread::get_id());
  }

  // The screen-parameters notification waits for the main queue.
  for (auto deadline = std::chrono::steady_clock::now() + kLimit;
       params.Size() == 0 && std::chrono::steady_clock::now() < deadline;) {
    // The main queue is served only by RunUntilIdle, so the loop keeps serving it until the
    // notification posted from the platform thread arrives or kLimit passes.
    sim_.RunUntilIdle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(params.Size(), 1u);
  EXPECT_TRUE(params.Items()[0]);

  p_.displays->RemoveReconfigurationCallback(token);
  EXPECT_EQ(sim_.ReconfigurationCallbackCount(), 0u);
}

// The callback blocks until the releaser sets release about 50 ms later;
// RemoveReconfigurationCallback must not return before that call ends, so finished is already true
// when the lock is taken afterwards.
TEST_F(SimConcurrencyTest, RemovingACallbackWaitsForItsRunningCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, finished = false;
  auto token = p_.displays->RegisterReconfigurationCallback([&](DisplayID, uint32_t) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  // A single default display is enough to cause at least one callback call.
  sim_.SetDisplays({SceneDisplay{}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return inside; }));
  }
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  p_.displays->RemoveReconfigurationCallback(token);
  std::lock_guard lock(mu);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace ovel::platform::sim

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "permissions/log_capture.h"
#include "platform/sim/sim_desktop.h"
#include "updater/updater.h"

namespace ovel::updater {
namespace {

using namespace std::chrono_literals;
using platform::sim::Scene;
using platform::sim::SimDesktop;

class CheckWorkerTest : public ::testing::Test {
 protected:
  CheckWorkerTest()
      : desktop_(Scene{}, SimDesktop::Options{&clock_}), platform_(desktop_.GetPlatform()),
        updater_(NewUpdater(testing::LogCapture::LoggerFor(log_, "updater"), 15min,
                            *platform_.updates, *platform_.system_log, clock_)) {}

  int checks() { return desktop_.Updates().State().ChecksRequested; }
  // Waits (generously, in real time) until the worker has asked for n checks.
  bool waitChecks(int n) {
    for (int i = 0; i < 10000 && checks() < n; ++i) std::this_thread::sleep_for(1ms);
    return checks() >= n;
  }

  base::ManualClock clock_;
  SimDesktop desktop_;
  platform::Platform platform_;
  std::shared_ptr<testing::LogCapture> log_ = testing::LogCapture::Make();
  std::unique_ptr<Updater> updater_;
};

TEST_F(CheckWorkerTest, FirstCheckAfterThirtySecondsThenEveryIntervalFromStart) {
  ASSERT_FALSE(updater_->Start());
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the ticker and the worker's initial wait
  clock_.Advance(30s - 1ms);
  EXPECT_EQ(checks(), 0);
  clock_.Advance(1ms);
  ASSERT_TRUE(waitChecks(1));
  ASSERT_TRUE(log_->WaitFor("Performing initial update check"));

  // Ticks count from Start: at 15, 30 and 45 minutes.
  clock_.Advance(15min - 30s - 1ms);
  EXPECT_EQ(checks(), 1);
  for (int n = 2; n <= 4; ++n) {
    clock_.Advance(n == 2 ? 1ms : 15min);
    ASSERT_TRUE(waitChecks(n)) << n;
    ASSERT_TRUE(log_->WaitFor("Performing scheduled update check", n - 1));
  }

  ASSERT_FALSE(updater_->Stop());
  ASSERT_TRUE(log_->WaitFor("Update checker stopped"));
  clock_.Advance(1h);
  EXPECT_EQ(checks(), 4);
  EXPECT_EQ(log_->Lines().front()["message"], "Sparkle updater initialized with 15m0s check interval");
  EXPECT_EQ(log_->Lines().front()["component"], "updater");
}

// Stop ends the first 30 s wait at once, and no check runs after it, neither the worker's nor a
// manual one.
TEST_F(CheckWorkerTest, StopDuringTheInitialWaitEndsItAndNoCheckRunsAfterwards) {
  ASSERT_FALSE(updater_->Start());
  ASSERT_TRUE(clock_.WaitForTimers(2));
  ASSERT_FALSE(updater_->Stop());  // returns without the clock moving: the wait has ended
  EXPECT_THAT(log_->Messages(), ::testing::ElementsAre(
                                    "Sparkle updater initialized with 15m0s check interval",
                                    "Update checker stopped"));
  clock_.Advance(1h);
  updater_->CheckForUpdates();
  EXPECT_EQ(checks(), 0);
  EXPECT_EQ(desktop_.SystemLogLines().back(), "Sparkle Bridge: Cleanup completed");
}

TEST_F(CheckWorkerTest, DestroyingTheCheckerEndsTheInitialWait) {
  ASSERT_FALSE(updater_->Start());
  ASSERT_TRUE(clock_.WaitForTimers(2));
  updater_.reset();  // joins the worker without advancing the clock
  EXPECT_EQ(checks(), 0);
}

}  // namespace
}  // namespace ovel::updater

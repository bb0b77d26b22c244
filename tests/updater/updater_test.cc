/*
 * Tests SparkleBridge and the Updater from NewUpdater against the simulated update framework of a
 * SimDesktop, whose counters and system log lines serve as the evidence. Bridge tests cover
 * repeated initialization, each way initialization can fail, the delegate lines each check outcome
 * writes, and cleanup. Updater tests build on the same fixture through make(), adding a captured
 * logger. They cover a Start whose bridge cannot start and an Updater whose zero interval starts
 * no worker.
 */
#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/log_capture.h"
#include "platform/sim/sim_desktop.h"
#include "updater/sparkle_bridge.h"

namespace ovel::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::sim::Scene;
using platform::sim::SimDesktop;
using platform::sim::SimUpdateOutcome;
using platform::sim::SimUpdates;
using Failure = SimUpdates::ControllerFailure;

// Member order matters: clock_ must be built before desktop_, which takes its address, and
// platform_ and bridge_ are built from desktop_ in turn, since members are initialized in
// declaration order.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : desktop_(Scene{}, SimDesktop::Options{&clock_}), platform_(desktop_.GetPlatform()),
                 bridge_(*platform_.updates, *platform_.system_log) {}
  SimUpdates& updates() { return desktop_.Updates(); }
  std::vector<std::string> logLines() { return desktop_.SystemLogLines(); }

  base::ManualClock clock_;
  SimDesktop desktop_;
  platform::Platform platform_;
  SparkleBridge bridge_;
};

// A second init answers 1 again but reuses the kept controller, so each counter stays at 1 and
// only one "Updater started" line is written.
TEST_F(BridgeTest, InitStartsOneControllerWithAutomaticDownloadsAndKeepsIt) {
  EXPECT_EQ(bridge_.sparkle_init_updater(), 1);
  EXPECT_EQ(bridge_.sparkle_init_updater(), 1);
  auto s = updates().State();
  EXPECT_EQ(s.ControllersCreated, 1);
  EXPECT_EQ(s.UpdatersStarted, 1);
  EXPECT_TRUE(s.AutomaticDownloads);
  EXPECT_THAT(logLines(), ElementsAre("Sparkle Bridge: Updater started"));
}

// One way for initialization to fail: the controller failure mode, an optional error raised by
// starting, and the single log line that failure must write.
struct InitFailureCase {
  std::string name;
  Failure controller;
  std::optional<std::string> start_error;
  std::string want_line;
};

class BridgeInitFailureTest : public BridgeTest,
                              public ::testing::WithParamInterface<InitFailureCase> {};

// After a failed init, a check must still report no updater. Once both failures are cleared, a
// fresh init succeeds and UpdatersStarted reads 1, so the failed attempt counted no started
// updater.
TEST_P(BridgeInitFailureTest, AnswersZeroLogsAndKeepsNothing) {
  updates().SetControllerFailure(GetParam().controller);
  updates().SetStartError(GetParam().start_error);
  EXPECT_EQ(bridge_.sparkle_init_updater(), 0);
  EXPECT_THAT(logLines(), ElementsAre(GetParam().want_line));
  // Nothing half-made is kept: a check still finds no updater, and a later attempt starts afresh.
  bridge_.sparkle_check_for_updates_silently();
  ASSERT_FALSE(logLines().empty());
  EXPECT_EQ(logLines().back(), "Sparkle Bridge: Cannot check for updates - updater not initialized");
  updates().SetControllerFailure(Failure::kNone);
  updates().SetStartError(std::nullopt);
  EXPECT_EQ(bridge_.sparkle_init_updater(), 1);
  EXPECT_EQ(updates().State().UpdatersStarted, 1);
}

// The last argument names each instance after its case, as in
// Cases/BridgeInitFailureTest.AnswersZeroLogsAndKeepsNothing/NoController.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeInitFailureTest,
    ::testing::Values(
        InitFailureCase{"NoController", Failure::kNull, std::nullopt,
                        "Sparkle Bridge: Failed to create updater controller"},
        InitFailureCase{"ControllerRaises", Failure::kError, std::nullopt,
                        "Sparkle Bridge: Exception during initialization: updater controller "
                        "could not be created"},
        InitFailureCase{"NoUpdater", Failure::kNoUpdater, std::nullopt,
                        "Sparkle Bridge: Failed to get updater from controller"},
        InitFailureCase{"StartRaises", Failure::kNone, "bad feed",
                        "Sparkle Bridge: Exception during initialization: bad feed"}),
    [](const auto& info) { return info.param.name; });

// Four checks run in turn. One update is not installed at once, one is installed immediately and
// one fails with an error. In the last, the check call itself raises "busy". Flush delivers the
// simulated answers of each check before the next outcome is set.
TEST_F(BridgeTest, CheckReportsEachOutcomeThroughTheDelegate) {
  ASSERT_EQ(bridge_.sparkle_init_updater(), 1);
  // The third field decides the install-now answer. With false for 2.0.1 the delegate declines,
  // and with true for 2.0.2 it writes the immediate-install and relaunch lines.
  updates().SetOutcome(SimUpdateOutcome{std::nullopt, "2.0.1", false});
  bridge_.sparkle_check_for_updates_silently();
  updates().Flush();
  updates().SetOutcome(SimUpdateOutcome{std::nullopt, "2.0.2", true});
  bridge_.sparkle_check_for_updates_silently();
  updates().Flush();
  updates().SetOutcome(SimUpdateOutcome{"feed unreachable", std::nullopt, false});
  bridge_.sparkle_check_for_updates_silently();
  updates().Flush();
  updates().SetCheckError("busy");
  bridge_.sparkle_check_for_updates_silently();

  // "initiated" is written by the caller while the framework already answers on its own thread,
  // so it is counted apart from the delegate's lines, whose order is fixed.
  std::vector<std::string> delegateLines;
  int initiated = 0;
  for (const auto& l : logLines()) {
    if (l == "Sparkle Bridge: Update check initiated") {
      ++initiated;
    } else {
      delegateLines.push_back(l);
    }
  }
  // Three, not four: the check that raises "busy" writes the exception line instead of
  // "initiated".
  EXPECT_EQ(initiated, 3);
  EXPECT_THAT(delegateLines,
              ElementsAre("Sparkle Bridge: Updater started",
                          "Sparkle Bridge: Update check started",
                          "Sparkle Bridge: Update found - version: 2.0.1",
                          "Sparkle Bridge: Update ready to install - version: 2.0.1",
                          "Sparkle Bridge: Update check completed",
                          "Sparkle Bridge: Update check started",
                          "Sparkle Bridge: Update found - version: 2.0.2",
                          "Sparkle Bridge: Update ready to install - version: 2.0.2",
                          "Sparkle Bridge: Installing update immediately",
                          "Sparkle Bridge: Application will relaunch after update",
                          "Sparkle Bridge: Update check completed",
                          "Sparkle Bridge: Update check started",
                          "Sparkle Bridge: Update check failed: feed unreachable",
                          "Sparkle Bridge: Update check completed",
                          "Sparkle Bridge: Exception during update check: busy"));
  auto s = updates().State();
  EXPECT_EQ(s.WillInstallAnsweredNo, 1);   // no install-now block: the delegate declines
  EXPECT_EQ(s.WillInstallAnsweredYes, 1);
  EXPECT_EQ(s.ImmediateInstalls, 1);
}

// Cleanup before any init writes nothing. After an init, cleanup forgets the controller, so the
// following check finds no updater.
TEST_F(BridgeTest, CleanupForgetsTheControllerAndLogsOnlyWhenThereWasOne) {
  bridge_.sparkle_cleanup();
  EXPECT_THAT(logLines(), IsEmpty());
  ASSERT_EQ(bridge_.sparkle_init_updater(), 1);
  bridge_.sparkle_cleanup();
  bridge_.sparkle_check_for_updates_silently();
  EXPECT_THAT(logLines(), ElementsAre("Sparkle Bridge: Updater started",
                                      "Sparkle Bridge: Cleanup completed",
                                      "Sparkle Bridge: Cannot check for updates - updater not "
                                      "initialized"));
}

// make() builds an Updater over the same simulated updates, system log and manual clock as the
// bridge fixture, with its own log lines captured under the "updater" component.
class UpdaterTest : public BridgeTest {
 protected:
  std::shared_ptr<testing::LogCapture> log_ = testing::LogCapture::Make();
  std::unique_ptr<Updater> make(base::Duration interval) {
    return NewUpdater(testing::LogCapture::LoggerFor(log_, "updater"), interval, *platform_.updates,
                      *platform_.system_log, clock_);
  }
};

// With no controller the bridge cannot start, so Start returns an error, writes no updater line
// and leaves no timer for a ticker or worker.
TEST_F(UpdaterTest, StartFailsWhenTheBridgeCannotStart) {
  updates().SetControllerFailure(Failure::kNull);
  auto u = make(std::chrono::minutes(15));
  base::Error err = u->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to initialize Sparkle updater");
  EXPECT_THAT(log_->Messages(), IsEmpty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // no ticker, no worker
}

// A zero interval still initializes the bridge and logs "0s", but no timer is set. CheckForUpdates
// still reaches the bridge directly, as ChecksRequested shows.
TEST_F(UpdaterTest, ZeroIntervalStartsNoWorkerAndStopOnlyCleansTheBridge) {
  auto u = make(base::Duration::zero());
  ASSERT_FALSE(u->Start());
  EXPECT_THAT(log_->Messages(), ElementsAre("Sparkle updater initialized with 0s check interval"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  u->CheckForUpdates();
  EXPECT_EQ(updates().State().ChecksRequested, 1);
  // Delivers the pending answer of that check before Stop cleans up the bridge.
  updates().Flush();
  EXPECT_FALSE(u->Stop());
  EXPECT_EQ(logLines().back(), "Sparkle Bridge: Cleanup completed");
  EXPECT_EQ(log_->Messages().size(), 1u);  // CheckForUpdates and Stop write no line of their own
}

}  // namespace
}  // namespace ovel::updater

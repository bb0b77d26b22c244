#include "capture/hooks/darwin_hooks.h"

#include <gtest/gtest.h>

#include "capture/hooks/event_hooks.h"
#include "capture/hooks/hooks_fixture.h"
#include "platform/event_tap.h"

namespace ovel::capture::hooks {
namespace {

using platform::sim::MouseButton;
using platform::sim::ScenePermissions;

constexpr ScenePermissions kNoInputMonitoring{true, true, false};

TEST_F(HooksTest, ClicksArriveAsMouseUpEventsStampedWithWallTime) {
  darwinHooks& hooks = startTapping();
  sim_->Click(100.7, -3.2, MouseButton::kLeft);
  sim_->Click(5, 6, MouseButton::kRight);
  sim_->Click(7.9, 8.1, MouseButton::kOther);

  struct Want {
    const char* button;
    int x, y;
  } wants[] = {{"Left", 100, -3}, {"Right", 5, 6}, {"Other", 7, 8}};
  for (const Want& w : wants) {
    std::optional<Event> e = nextEvent(hooks.Events());
    ASSERT_TRUE(e) << w.button;
    Event want;
    want.Type = "MouseUp";
    want.TimeUTC = clock_.WallNow();
    want.Button = w.button;
    want.X = w.x;
    want.Y = w.y;
    EXPECT_EQ(*e, want);
  }
}

TEST_F(HooksTest, KeysWithoutCommandAreDroppedExceptTheEditingKeys) {
  darwinHooks& hooks = startTapping();
  sim_->KeyDown(1, 0);                                  // S: dropped
  sim_->KeyDown(1, platform::kEventFlagMaskCommand | platform::kEventFlagMaskShift);
  sim_->KeyDown(53, 0);                                 // Escape: dropped
  sim_->KeyDown(36, 0);
  sim_->KeyDown(11, platform::kEventFlagMaskCommand);

  for (const char* combo : {"Cmd+S", "Return", "Cmd+Keycode11"}) {
    std::optional<Event> e = nextEvent(hooks.Events());
    ASSERT_TRUE(e) << combo;
    EXPECT_EQ(e->Type, "CommandKey");
    EXPECT_EQ(e->Combo, combo);
  }
  settle(5);
  EXPECT_EQ(hooks.Events().Size(), 0u);
}

TEST_F(HooksTest, TimelineClicksAndKeysGoThroughTheTap) {
  platform::sim::SimDesktop::Options options;
  options.Clock = &clock_;
  platform::sim::TimelineAction click;
  click.AtMs = 100;
  click.Do = platform::sim::TimelineAction::Kind::kClick;
  click.X = 300;
  click.Y = 200;
  platform::sim::TimelineAction key;
  key.AtMs = 200;
  key.Do = platform::sim::TimelineAction::Kind::kKey;
  key.Keycode = 9;
  key.Command = true;
  sim_ = std::make_unique<platform::sim::SimDesktop>(
      platform::sim::SceneBuilder().Action(click).Action(key).Build(), options);
  hooks_ = makeHooks();
  ASSERT_TRUE(hooks_->Start().ok());
  ASSERT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));

  sim_->StartTimeline();
  clock_.Advance(std::chrono::milliseconds(250));
  sim_->FlushTimeline();

  std::optional<Event> first = nextEvent(hooks_->Events());
  std::optional<Event> second = nextEvent(hooks_->Events());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "MouseUp");
  EXPECT_EQ(first->X, 300);
  EXPECT_EQ(first->Y, 200);
  EXPECT_EQ(second->Combo, "Cmd+V");
}

TEST_F(HooksTest, StartTwiceRunsOneTapAndSaysSo) {
  darwinHooks& hooks = startTapping();
  EXPECT_TRUE(hooks.Start().ok());

  EXPECT_EQ(sim_->EventTapCount(), 1u);
  EXPECT_EQ(log_->Count("Starting hooks"), 1u);
  EXPECT_EQ(log_->Count("Hooks already running"), 1u);
}

TEST_F(HooksTest, StopWithoutStartDoesNothing) {
  startDesktop();
  hooks_ = makeHooks();
  EXPECT_TRUE(hooks_->Stop().ok());
  EXPECT_TRUE(hooks_->Stop().ok());
  EXPECT_TRUE(log_->Messages().empty());
}

TEST_F(HooksTest, StopReleasesTheTapAndIsIdempotent) {
  darwinHooks& hooks = startTapping();
  EXPECT_TRUE(hooks.Stop().ok());

  EXPECT_EQ(sim_->EventTapCount(), 0u);
  sim_->Click(1, 1, MouseButton::kLeft);
  EXPECT_TRUE(hooks.Stop().ok());
  EXPECT_EQ(hooks.Events().Size(), 0u);
  EXPECT_EQ((std::vector<std::string>{"Starting hooks", "Stopping hooks", "Hooks stopped"}),
            log_->Messages());
}

TEST_F(HooksTest, RestartTapsAgainAndKeepsUndeliveredEvents) {
  darwinHooks& hooks = startTapping();
  sim_->Click(1, 1, MouseButton::kLeft);
  settle(1);
  ASSERT_TRUE(hooks.Stop().ok());

  ASSERT_TRUE(hooks.Start().ok());
  ASSERT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));
  sim_->Click(2, 2, MouseButton::kLeft);

  std::optional<Event> kept = nextEvent(hooks.Events());
  std::optional<Event> fresh = nextEvent(hooks.Events());
  ASSERT_TRUE(kept && fresh);
  EXPECT_EQ(kept->X, 1);
  EXPECT_EQ(fresh->X, 2);
  EXPECT_EQ(sim_->EventTapCount(), 1u);
}

TEST_F(HooksTest, WithoutATapTheHooksWarnAreNotRunningAndALaterStartTriesAgain) {
  startDesktop(kNoInputMonitoring);
  hooks_ = makeHooks();
  ASSERT_TRUE(hooks_->Start().ok());
  const char* kWarning = "Event tap could not be created; hooks are not running";
  ASSERT_TRUE(eventually([&] { return log_->Count(kWarning) == 1; }));
  EXPECT_EQ(sim_->EventTapCount(), 0u);

  // Not running: the next start tries again instead of saying it already runs.
  ASSERT_TRUE(hooks_->Start().ok());
  ASSERT_TRUE(eventually([&] { return log_->Count(kWarning) == 2; }));
  EXPECT_EQ(log_->Count("Starting hooks"), 2u);
  EXPECT_EQ(log_->Count("Hooks already running"), 0u);

  sim_->SetPermission(platform::sim::Permission::kInputMonitoring, true);
  ASSERT_TRUE(hooks_->Start().ok());
  ASSERT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));
  sim_->Click(1, 2, MouseButton::kLeft);
  std::optional<Event> click = nextEvent(hooks_->Events());
  ASSERT_TRUE(click);
  EXPECT_EQ(click->Y, 2);
  ASSERT_TRUE(hooks_->Stop().ok());
  EXPECT_EQ(sim_->EventTapCount(), 0u);
}

TEST_F(HooksTest, StopIsSafeWhenTheRunLoopSourceCannotBeMade) {
  startDesktop();
  sim_->SetRunLoopSourceFails(true);
  hooks_ = makeHooks();
  ASSERT_TRUE(hooks_->Start().ok());
  ASSERT_TRUE(eventually(
      [&] { return log_->Count("Event tap could not be created; hooks are not running") == 1; }));
  ASSERT_TRUE(hooks_->Stop().ok());
  EXPECT_EQ(sim_->EventTapCount(), 0u);

  // Nothing stale is left behind: the next start taps.
  sim_->SetRunLoopSourceFails(false);
  ASSERT_TRUE(hooks_->Start().ok());
  EXPECT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));
}

TEST_F(HooksTest, CheckPermissionsFollowsInputMonitoringAndLeavesNoTap) {
  for (bool granted : {true, false}) {
    startDesktop(ScenePermissions{true, true, granted});
    hooks_ = makeHooks();
    base::Result<bool> check = hooks_->CheckPermissions();
    base::Result<bool> request = hooks_->RequestPermissions();
    ASSERT_TRUE(check.ok() && request.ok());
    EXPECT_EQ(*check, granted);
    EXPECT_EQ(*request, granted);
    EXPECT_EQ(sim_->EventTapCount(), 0u);
    hooks_.reset();
  }
}

TEST_F(HooksTest, AnotherHooksObjectCannotStopTheRunningTap) {
  darwinHooks& first = startTapping();
  std::shared_ptr<darwinHooks> second = makeHooks();
  ASSERT_TRUE(second->Start().ok());  // finds the tap taken and gets none
  ASSERT_TRUE(second->Stop().ok());

  sim_->Click(4, 4, MouseButton::kLeft);
  std::optional<Event> e = nextEvent(first.Events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->X, 4);
  EXPECT_EQ(second->Events().Size(), 0u);
}

TEST_F(HooksTest, EventsForUnknownHandlesAreDropped) {
  darwinHooks& hooks = startTapping();
  // A callback carrying the permission probe's handle, or a handle never given out.
  for (uint64_t handle : {uint64_t{0}, uint64_t{1} << 60}) {
    platform::Event click{platform::kEventLeftMouseUp, {3, 3}, 0, 0};
    tapCallback(platform::kEventLeftMouseUp, click, handle);
  }
  EXPECT_EQ(hooks.Events().Size(), 0u);
}

}  // namespace
}  // namespace ovel::capture::hooks

/*
 * Checks how a capture-strategy setting string picks between the active-window and fullscreen
 * strategies, and what each strategy then reports. For each strategy it checks the capture
 * request, shifted by the fake display's origin, and the expected frame bounds. It also checks
 * whether all windows are enumerated and redacted, the metadata geometry, and the answer to a
 * moved foreground window. A shared foreground() window and a FakeDisplayGeometry whose origin
 * lies left of zero feed every strategy, and LogRecorder collects the structured lines the
 * movement check writes.
 */
#include "capture/capture_strategy.h"

#include <gtest/gtest.h>

#include "capture/fake_display_geometry.h"
#include "capture/log_recorder.h"

namespace ovel::capture {
namespace {

using testing::FakeDisplayGeometry;
using testing::LogRecorder;

// Bounds are min and max corners, so this window sits at 100,50 and is 800 by 600, which the
// expected bounds and metadata below depend on.
windows::Window foreground() {
  windows::Window w;
  w.ID = 4242;
  w.OwnerPID = 501;
  w.BundleID = "com.apple.TextEdit";
  w.Bounds = base::Rect{100, 50, 900, 650};
  return w;
}

struct NameCase {
  const char* setting;
  const char* chosen;
};

class StrategyChoiceTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(StrategyChoiceTest, OnlyActiveWindowChoosesTheWindowStrategy) {
  EXPECT_EQ(NewCaptureStrategy(GetParam().setting)->Name(), GetParam().chosen);
}

// Only the exact, case-sensitive "active_window" selects the window strategy; other spellings, the
// empty string and a different case all fall back to fullscreen.
INSTANTIATE_TEST_SUITE_P(Names, StrategyChoiceTest,
                         ::testing::Values(NameCase{"active_window", "active_window"},
                                           NameCase{"fullscreen", "fullscreen"},
                                           NameCase{"window", "fullscreen"},
                                           NameCase{"full", "fullscreen"},
                                           NameCase{"", "fullscreen"},
                                           NameCase{"Active_Window", "fullscreen"}));

TEST(ActiveWindowStrategyTest, RequestsTheWindowInGlobalPoints) {
  FakeDisplayGeometry display;
  display.SetOrigin(-1440, 0);
  ActiveWindowStrategy s;

  CaptureStrategyConfig want;
  want.Strategy = "active_window";
  want.WindowID = 4242;
  // Window bounds moved by the display origin: 100 + (-1440) = -1340 and 900 + (-1440) = -540, y
  // unchanged because the origin's y is 0.
  want.Bounds = base::Rect{-1340, 50, -540, 650};
  // The desktop it was asked in, so a frame taken in another arrangement is dropped; never the
  // canvas of a window's capture.
  want.VirtualRect = base::Rect{-1440, 0, 0, 900};
  EXPECT_EQ(s.BuildCaptureConfig(foreground(), display), want);
  // Expected bounds are the window's size placed at 0,0, not its position.
  EXPECT_EQ(s.GetExpectedBounds(foreground()), (base::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(s.ShouldEnumerateAll());
  EXPECT_FALSE(s.ShouldRedact());
}

TEST(ActiveWindowStrategyTest, MetadataDescribesTheWindow) {
  FakeDisplayGeometry display;
  display.SetOrigin(-1440, 0);
  // Unlike the capture request, the metadata keeps the window's unshifted bounds and uses their
  // top-left corner as the offset.
  MetadataGeometry g = ActiveWindowStrategy().GetMetadataGeometry(
      foreground(), base::Rect{0, 0, 800, 600}, display);
  EXPECT_EQ(g.Canvas, (base::Rect{100, 50, 900, 650}));
  EXPECT_EQ(g.Offset.X, 100);
  EXPECT_EQ(g.Offset.Y, 50);
  EXPECT_EQ(g.VirtualSize.Width, 800);
  EXPECT_EQ(g.VirtualSize.Height, 600);
}

TEST(FullscreenStrategyTest, RequestsTheVirtualDesktop) {
  FakeDisplayGeometry display;
  display.SetSize(3360, 1050);
  display.SetOrigin(-1440, 0);
  FullscreenStrategy s;

  CaptureStrategyConfig want;
  want.Strategy = "fullscreen";
  want.UseVirtualRect = true;
  // Origin plus size: -1440 + 3360 = 1920 and 0 + 1050 = 1050.
  want.VirtualRect = base::Rect{-1440, 0, 1920, 1050};
  EXPECT_EQ(s.BuildCaptureConfig(foreground(), display), want);
  EXPECT_EQ(s.GetExpectedBounds(foreground()), std::nullopt);
  EXPECT_TRUE(s.ShouldEnumerateAll());
  EXPECT_TRUE(s.ShouldRedact());
}

TEST(FullscreenStrategyTest, UnknownVirtualSizeLeavesTheRectangleUnset) {
  FakeDisplayGeometry display;
  display.SetSize(0, 1050);
  display.SetOrigin(-1440, 0);
  CaptureStrategyConfig want;
  want.Strategy = "fullscreen";
  // With a zero width the rectangle stays default and UseVirtualRect stays false instead of
  // requesting an empty area.
  EXPECT_EQ(FullscreenStrategy().BuildCaptureConfig(foreground(), display), want);
}

TEST(FullscreenStrategyTest, MetadataDescribesTheCapturedCanvas) {
  FakeDisplayGeometry display;
  display.SetSize(3360, 1050);
  display.SetOrigin(-1440, 0);
  MetadataGeometry g = FullscreenStrategy().GetMetadataGeometry(
      foreground(), base::Rect{0, 0, 3360, 1050}, display);
  // Canvas is the captured image's own rectangle; offset and virtual size come from the display
  // geometry.
  EXPECT_EQ(g.Canvas, (base::Rect{0, 0, 3360, 1050}));
  EXPECT_EQ(g.Offset.X, -1440);
  EXPECT_EQ(g.Offset.Y, 0);
  EXPECT_EQ(g.VirtualSize.Width, 3360);
  EXPECT_EQ(g.VirtualSize.Height, 1050);
}

TEST(CaptureStrategyTest, MovingWindowRestartsOnlyInActiveWindowMode) {
  LogRecorder log;
  // By the logged keys below, these are tolerance 4 px, dx 12, dy -3, dw 0 and dh 20.
  const WindowMovement moved{4, 12, -3, 0, 20};

  GeometryChangeAnswer active =
      ActiveWindowStrategy().ShouldSkipOnGeometryChange(log.Logger(), foreground(), moved);
  EXPECT_TRUE(active.Skip);
  EXPECT_EQ(active.RestartReason, "active_window_geometry");

  GeometryChangeAnswer full =
      FullscreenStrategy().ShouldSkipOnGeometryChange(log.Logger(), foreground(), moved);
  // Fullscreen drops the frame too but gives no restart reason, so only active-window mode asks
  // for a restart.
  EXPECT_TRUE(full.Skip);
  EXPECT_EQ(full.RestartReason, "");

  auto lines = log.WithMessage("Dropping frame due to foreground window movement/resize");
  // Each strategy call logs one drop line; the first, from the active-window call, carries the
  // window identity and the movement.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["window_id"], 4242);
  EXPECT_EQ(lines[0]["bundle"], "com.apple.TextEdit");
  EXPECT_EQ(lines[0]["pid"], 501);
  EXPECT_EQ(lines[0]["tol_px"], 4);
  EXPECT_EQ(lines[0]["dx"], 12);
  EXPECT_EQ(lines[0]["dy"], -3);
  EXPECT_EQ(lines[0]["dw"], 0);
  EXPECT_EQ(lines[0]["dh"], 20);
}

}  // namespace
}  // namespace ovel::capture

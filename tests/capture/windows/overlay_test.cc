#include "capture/windows/overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "sim_fixture.h"

namespace ovel::capture::windows {
namespace {

using base::Rect;
using platform::RectD;
using platform::WindowID;
using platform::WindowInfoList;
using platform::sim::SceneBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kSpotlight = 10;
constexpr int kScreenshot = 11;
constexpr int kDock = 12;
constexpr int kNotifications = 13;
constexpr int kControlCenter = 14;
constexpr int kQuickLook = 15;
constexpr int kQlManage = 16;
constexpr int kEditor = 17;
constexpr int kNotifOwner = 18;

SceneBuilder desktop() {
  SceneBuilder b;
  b.Display(1, {0, 0, 1920, 1080})
      .App(kSpotlight, "com.apple.Spotlight", "Spotlight")
      .App(kScreenshot, "com.apple.screencaptureui", "screencaptureui")
      .App(kDock, "com.apple.dock", "Dock")
      .App(kNotifications, "com.apple.notificationcenterui", "NotificationCenter")
      .App(kControlCenter, "com.apple.controlcenter", "Control Centre")
      .App(kQuickLook, "com.apple.quicklook.QuickLookUIService", "QuickLookUIService")
      .App(kQlManage, std::nullopt, "qlmanage")
      .App(kEditor, "com.apple.TextEdit", "TextEdit")
      .App(kNotifOwner, std::nullopt, "Notification Center");
  return b;
}

class OverlayTest : public SimDesktopTest {
 protected:
  void TearDown() override {
    unsetenv("OVEL_REDACT_NOTIFICATIONS");
    SimDesktopTest::TearDown();
  }

  // Keeps these windows out of the window list; Accessibility still sees them.
  void hideFromWindowList(std::set<WindowID> ids) {
    sim_->SetWindowListHook([ids](std::optional<WindowInfoList> list) {
      if (!list) return list;
      std::erase_if(*list, [&](const auto& e) {
        return e && e->Number && ids.count(static_cast<WindowID>(*e->Number)) > 0;
      });
      return list;
    });
  }

  uint32_t quickFlags() {
    auto flags = DetectSystemOverlays();
    EXPECT_TRUE(flags.ok());
    return flags.ok() ? *flags : 0xFFFFFFFFu;
  }

  OverlayDetection detailed() {
    auto d = DetectSystemOverlaysDetailed();
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : OverlayDetection{};
  }
};

struct QuickScanCase {
  const char* name;
  std::vector<platform::sim::SceneWindow> windows;
  uint32_t flags;
};

class QuickScanTest : public OverlayTest, public ::testing::WithParamInterface<QuickScanCase> {};

TEST_P(QuickScanTest, SetsTheFlagsOfTheFirstOverlay) {
  SceneBuilder b = desktop();
  for (const auto& w : GetParam().windows) b.Window(w);
  start(b.Build());
  EXPECT_EQ(quickFlags(), GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuickScanTest,
    ::testing::Values(
        QuickScanCase{"spotlight", {simWindow(1, kSpotlight, "", {660, 200, 600, 60}, 25)}, 1},
        QuickScanCase{"spotlight_narrow", {simWindow(1, kSpotlight, "", {660, 200, 319, 60}, 25)}, 0},
        QuickScanCase{"spotlight_wide", {simWindow(1, kSpotlight, "", {460, 200, 1001, 60}, 25)}, 0},
        QuickScanCase{"spotlight_flat", {simWindow(1, kSpotlight, "", {660, 200, 600, 29}, 25)}, 0},
        QuickScanCase{"spotlight_tall", {simWindow(1, kSpotlight, "", {660, 200, 600, 221}, 25)}, 0},
        QuickScanCase{"toolbar", {simWindow(1, kScreenshot, "", {700, 900, 51, 31}, 25)}, 2},
        QuickScanCase{"toolbar_small", {simWindow(1, kScreenshot, "", {700, 900, 50, 31}, 25)}, 0},
        QuickScanCase{"spotlight_before_toolbar",
                      {simWindow(1, kSpotlight, "", {660, 200, 600, 60}, 25),
                       simWindow(2, kScreenshot, "", {700, 900, 400, 60}, 25)},
                      1},
        QuickScanCase{"app_switcher", {simWindow(1, kDock, "App Switcher", {600, 400, 700, 200}, 20)}, 4},
        QuickScanCase{"dock_halves",
                      {simWindow(1, kDock, "", {0, 0, 672, 1080}, 20),
                       simWindow(2, kDock, "", {672, 0, 672, 1080}, 20)},
                      8},
        QuickScanCase{"dock_itself", {simWindow(1, kDock, "DOCK", {0, 0, 1920, 1080}, 20)}, 0},
        QuickScanCase{"ordinary", {simWindow(1, kEditor, "Notes", {0, 0, 1920, 1080})}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayTest, NoWindowListIsAnErrorForBothScans) {
  start(desktop().Build());
  sim_->SetWindowListNull(true);
  auto flags = DetectSystemOverlays();
  ASSERT_FALSE(flags.ok());
  EXPECT_EQ(flags.error().Message(), "failed to get window list from CGWindowListCopyWindowInfo");
  auto d = DetectSystemOverlaysDetailed();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "failed to get window list from CGWindowListCopyWindowInfo");
}

TEST_F(OverlayTest, DockUnionCoverageSetsMissionControl) {
  start(desktop()
            .Window(simWindow(1, kDock, "", {0, 0, 672, 1080}, 20))
            .Window(simWindow(2, kDock, "", {672, 0, 672, 1080}, 20))
            .Build());
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlayMissionControl);
  EXPECT_EQ(d.CoveragePct, 70);
  EXPECT_THAT(d.RedactRects, IsEmpty());
}

TEST_F(OverlayTest, PartialDockCoverageIsRedactedAsOneRectangle) {
  start(desktop().Window(simWindow(1, kDock, "", {0, 540, 960, 540}, 20)).Build());
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, 0u);
  EXPECT_EQ(d.CoveragePct, 25);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{0, 0, 960, 540}));
  EXPECT_THAT(d.RedactKinds, ElementsAre(OverlayMissionControl));
}

struct NotificationCase {
  const char* name;
  RectD frame;
  std::vector<Rect> rects;
};

class NotificationTest : public OverlayTest,
                         public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(NotificationTest, RedactsTheBannerCornerAndSmallWindows) {
  start(desktop().Window(simWindow(1, kNotifications, "", GetParam().frame, 23)).Build());
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlayNotification);
  EXPECT_EQ(d.RedactRects, GetParam().rects);
  EXPECT_EQ(d.RedactKinds, std::vector<uint32_t>(GetParam().rects.size(), OverlayNotification));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationTest,
    ::testing::Values(
        NotificationCase{"banner", {1560, 30, 350, 90}, {{1560, 960, 1910, 1050}, {1560, 960, 1910, 1050}}},
        NotificationCase{"panel", {1400, 30, 500, 300}, {{1480, 750, 1900, 860}, {1400, 750, 1900, 1050}}},
        NotificationCase{"covering", {300, 100, 1600, 900}, {{1480, 80, 1900, 190}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayTest, NotificationRedactionCanBeSwitchedOff) {
  setenv("OVEL_REDACT_NOTIFICATIONS", " Off ", 1);
  start(desktop().Window(simWindow(1, kNotifications, "", {1560, 30, 350, 90}, 23)).Build());
  EXPECT_EQ(detailed(), OverlayDetection{});
}

TEST_F(OverlayTest, LayerZeroWindowsCountOnlyForQuickLook) {
  start(desktop()
            .Window(simWindow(1, kNotifOwner, "", {1560, 30, 350, 90}))
            .Window(simWindow(2, kQlManage, "", {100, 100, 400, 300}))
            .Build());
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlayQuickLook);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{100, 680, 500, 980}));
  EXPECT_THAT(d.RedactKinds, ElementsAre(OverlayQuickLook));
}

TEST_F(OverlayTest, ControlCenterPanelMatchesOnlyWithoutItsMenuTitle) {
  auto& sim = start(
      desktop().Window(simWindow(1, kControlCenter, "Control Center", {1620, 30, 300, 400}, 25)).Build());
  // The menu-bar item is no panel; the last-resort look-up still finds the window through
  // Accessibility, without a kind.
  EXPECT_EQ(detailed().Flags & OverlayControlCenter, OverlayControlCenter);
  EXPECT_THAT(detailed().RedactKinds, IsEmpty());

  sim.SetWindowTitle(1, "");
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlayControlCenter);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{1620, 650, 1920, 1050}));
  EXPECT_THAT(d.RedactKinds, ElementsAre(OverlayControlCenter));
}

TEST_F(OverlayTest, QuickLookFoundInTheListSkipsTheAccessibilityLookUps) {
  start(desktop().Window(simWindow(1, kQuickLook, "Preview", {100, 100, 400, 300}, 3)).Build());
  const OverlayDetection listed = detailed();
  EXPECT_EQ(listed.Flags, OverlayQuickLook);
  EXPECT_EQ(listed.RedactRects.size(), 1u);

  hideFromWindowList({1});
  const OverlayDetection viaAX = detailed();
  EXPECT_EQ(viaAX.Flags, OverlayQuickLook);
  EXPECT_THAT(viaAX.RedactRects, ElementsAre(Rect{100, 680, 500, 980}));
  EXPECT_THAT(viaAX.RedactKinds, ElementsAre(OverlayQuickLook));
}

TEST_F(OverlayTest, SpotlightOnlyThroughAccessibilitySetsTheFlagWithoutARectangle) {
  start(desktop()
            .Window(simWindow(1, kSpotlight, "", {660, 200, 600, 60}, 25))
            .Window(simWindow(2, kNotifications, "", {1560, 30, 350, 90}, 23))
            .Build());
  hideFromWindowList({1});
  EXPECT_EQ(quickFlags(), 0u);
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlaySpotlight | OverlayNotification);
  EXPECT_EQ(d.RedactRects.size(), 2u);
  EXPECT_EQ(d.RedactKinds.size(), 2u);
}

TEST_F(OverlayTest, LastResortControlCenterRectangleHasNoKind) {
  start(desktop().Window(simWindow(1, kControlCenter, "", {1620, 30, 300, 400}, 25)).Build());
  hideFromWindowList({1});
  const OverlayDetection d = detailed();
  EXPECT_EQ(d.Flags, OverlayControlCenter);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{1620, 650, 1920, 1050}));
  EXPECT_THAT(d.RedactKinds, IsEmpty());
}

TEST_F(OverlayTest, InjectedSourcesReplaceThePlatform) {
  start(desktop().Window(simWindow(1, kSpotlight, "", {660, 200, 600, 60}, 25)).Build());
  OverlaySources sources;
  sources.origin = Point{-100, 0};
  sources.size = Size{1000, 1000};
  sources.windowSource = [] {
    return std::vector<OverlayWindowEntry>{
        {"com.apple.screencaptureui", "screencaptureui", "", 25, Rect{0, 0, 60, 40}}};
  };
  auto flags = DetectSystemOverlays(sources);
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, OverlayScreenshotToolbar);

  // An injected source with nothing to say falls back to the platform list.
  sources.windowSource = [] { return std::vector<OverlayWindowEntry>{}; };
  sources.size = Size{1920, 1080};
  EXPECT_EQ(*DetectSystemOverlays(sources), OverlaySpotlight);
}

}  // namespace
}  // namespace ovel::capture::windows

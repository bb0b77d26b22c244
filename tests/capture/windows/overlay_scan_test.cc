/*
 * Checks the overlay detectors that decide which system overlay windows are on screen and which
 * rectangles to redact. Each detector takes a context from makeDetectContext (the desktop size and
 * the notification switch) plus window facts. It returns a flag bit and rectangles flipped into
 * image space by toImageSpace. scanOverlayFlags returns the flags of the first window that sets
 * any. scanOverlaysDetailed also collects redaction rectangles with their kinds, sums Dock windows
 * into a Mission Control coverage, and calls the accessibility lookups only for overlays the
 * window list did not already find.
 */
#include "capture/windows/overlay_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ovel::capture::windows {
namespace {

using base::Rect;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Desktop used by most cases; 1080 is the height that every flipped rectangle below is measured
// against.
constexpr Size kDesktop{1920, 1080};

overlayEntry entry(std::string bundle, std::string owner, std::string title, int layer,
                   platformRect bounds) {
  return overlayEntry{std::move(bundle), std::move(owner), std::move(title), layer, bounds};
}

// Lookups with no functions set, so the accessibility fallbacks add nothing.
axLookups noLookups() { return {}; }

// Bit values are 1 Spotlight, 2 ScreenshotToolbar, 4 AppSwitcher, 8 MissionControl, 16 Siri, 32
// Notification, 64 ControlCenter and 128 QuickLook. 33 is 1+32, and 256 lies past the named bits,
// so it gives no names.
TEST(OverlayFlagNames, NamesSetBitsLowestFirst) {
  EXPECT_THAT(OverlayFlagNames(0), IsEmpty());
  EXPECT_THAT(OverlayFlagNames(33), ElementsAre("Spotlight", "Notification"));
  EXPECT_THAT(OverlayFlagNames(255),
              ElementsAre("Spotlight", "ScreenshotToolbar", "AppSwitcher", "MissionControl",
                          "Siri", "Notification", "ControlCenter", "QuickLook"));
  EXPECT_THAT(OverlayFlagNames(256), IsEmpty());
}

// Top and bottom become height minus bottom and height minus top: 1080-220 = 860 and 1080-20 =
// 1060. A negative height acts like 0.
TEST(ToImageSpace, FlipsAgainstTheHeight) {
  EXPECT_EQ(toImageSpace({10, 20, 110, 220}, 1080), (Rect{10, 860, 110, 1060}));
  EXPECT_EQ(toImageSpace({10, 20, 110, 220}, 0), (Rect{10, -220, 110, -20}));
  EXPECT_EQ(toImageSpace({10, 20, 110, 220}, -5), (Rect{10, -220, 110, -20}));
}

struct SpotlightCase {
  int w, h, vw, vh;
  bool match;
};

class SpotlightSize : public ::testing::TestWithParam<SpotlightCase> {};

TEST_P(SpotlightSize, UsesTheDesktopRelativeBounds) {
  const SpotlightCase& c = GetParam();
  EXPECT_EQ(spotlightSizeMatches(c.w, c.h, c.vw, c.vh), c.match)
      << c.w << "x" << c.h << " on " << c.vw << "x" << c.vh;
}

// On 1920 by 1080, the width must lie in 320..1000 and the height in 30..220, ends included. On
// 6000 by 4000 the lower width bound has risen, so 999 fails while 1000 passes. A zero desktop
// width never matches.
INSTANTIATE_TEST_SUITE_P(Cases, SpotlightSize,
                         ::testing::Values(SpotlightCase{600, 60, 1920, 1080, true},
                                           SpotlightCase{320, 30, 1920, 1080, true},
                                           SpotlightCase{319, 60, 1920, 1080, false},
                                           SpotlightCase{1000, 220, 1920, 1080, true},
                                           SpotlightCase{1001, 60, 1920, 1080, false},
                                           SpotlightCase{600, 29, 1920, 1080, false},
                                           SpotlightCase{600, 221, 1920, 1080, false},
                                           SpotlightCase{1000, 60, 6000, 4000, true},
                                           SpotlightCase{999, 60, 6000, 4000, false},
                                           SpotlightCase{600, 60, 0, 1080, false}));

// Matches the QuickLook service bundle, the qlmanage owner, or a title containing quick look in
// any case. The matched rectangle is flipped to 1080-200 = 880 through 1080-100 = 980.
TEST(DetectQuickLook, MatchesBundleOwnerOrTitleIgnoringCase) {
  const overlayDetectContext ctx = makeDetectContext(kDesktop, true);
  const Rect r{100, 100, 300, 200};
  EXPECT_EQ(detectQuickLook(ctx, "com.apple.QuickLook.QuickLookUIService", "", "", r).Flag, 128u);
  EXPECT_EQ(detectQuickLook(ctx, "", "qlmanage", "", r).Flag, 128u);
  EXPECT_EQ(detectQuickLook(ctx, "", "", "Foo – QUICK LOOK", r).Flag, 128u);
  EXPECT_EQ(detectQuickLook(ctx, "com.apple.finder", "Finder", "Documents", r).Flag, 0u);
  EXPECT_THAT(detectQuickLook(ctx, "", "qlmanage", "", r).Rects,
              ElementsAre(Rect{100, 880, 300, 980}));
}

struct ScanCase {
  const char* name;
  Rect r;
  std::vector<Rect> rects;
};

class DetectNotification : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DetectNotification, ReturnsTheBannerCornerAndSmallWindows) {
  const overlayDetectContext ctx = makeDetectContext(kDesktop, true);
  const overlayMatch m = detectNotification(ctx, "com.apple.notificationcenterui", "", GetParam().r);
  EXPECT_EQ(m.Flag, 32u);
  EXPECT_EQ(m.Rects, GetParam().rects);
}

// The expected rectangles are first a corner at most 420 by 110, at the window's right edge and
// image-space top and clipped to the window, then the whole window unless it covers too much of
// the desktop. The banner is smaller than the corner, so both equal the flipped banner. The
// covering window gives only its corner, 1480..1900 by 80..190.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectNotification,
    ::testing::Values(
        ScanCase{"banner", {1560, 30, 1910, 120}, {{1560, 960, 1910, 1050}, {1560, 960, 1910, 1050}}},
        ScanCase{"large", {1400, 30, 1900, 330}, {{1480, 750, 1900, 860}, {1400, 750, 1900, 1050}}},
        ScanCase{"covering", {300, 100, 1900, 1000}, {{1480, 80, 1900, 190}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the switch off nothing matches, and the owner text must be exactly Notification Center.
TEST(DetectNotification, NeedsTheSwitchAndAnExactOwnerText) {
  const Rect r{1560, 30, 1910, 120};
  EXPECT_EQ(detectNotification(makeDetectContext(kDesktop, false), "com.apple.notificationcenterui",
                               "", r).Flag,
            0u);
  const overlayDetectContext ctx = makeDetectContext(kDesktop, true);
  EXPECT_EQ(detectNotification(ctx, "", "Notification Center", r).Flag, 32u);
  EXPECT_EQ(detectNotification(ctx, "", "notification center", r).Flag, 0u);
  // With the desktop size unknown the whole window always follows the corner.
  EXPECT_EQ(detectNotification(makeDetectContext({0, 0}, true), "com.apple.notificationcenterui",
                               "", Rect{0, 0, 1900, 1000})
                .Rects.size(),
            2u);
}

struct ControlCenterCase {
  const char* name;
  std::string bundle, owner, title;
  Rect r;
  bool match;
};

class DetectControlCenter : public ::testing::TestWithParam<ControlCenterCase> {};

TEST_P(DetectControlCenter, AppliesEveryRule) {
  const ControlCenterCase& c = GetParam();
  const overlayMatch m =
      detectControlCenter(makeDetectContext(kDesktop, true), c.bundle, c.owner, c.title, c.r);
  EXPECT_EQ(m.Flag, c.match ? 64u : 0u);
  if (c.match) {
    EXPECT_THAT(m.Rects, ElementsAre(toImageSpace(c.r, 1080)));
  }
}

const Rect kPanel{1620, 30, 1920, 430};  // 300 x 400 at the right edge

// Matches the controlcenter bundle or the systemuiserver owner, except for a title of control
// center or Screen Recording or the ScreenCaptureAgent owner. A 119-wide panel fails and a 920 by
// 500 one is too big. A 300 by 400 panel matches at the top right or top left, but not 400 points
// down.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectControlCenter,
    ::testing::Values(
        ControlCenterCase{"panel", "com.apple.controlcenter", "Control Centre", "", kPanel, true},
        ControlCenterCase{"titled", "com.apple.controlcenter", "", " control center ", kPanel, false},
        ControlCenterCase{"systemui", "", "systemuiserver", "", kPanel, true},
        ControlCenterCase{"other_owner", "com.apple.finder", "Finder", "", kPanel, false},
        ControlCenterCase{"recording", "com.apple.controlcenter", "", "Screen Recording", kPanel, false},
        ControlCenterCase{"capture_owner", "com.apple.controlcenter", "ScreenCaptureAgent", "", kPanel, false},
        ControlCenterCase{"too_narrow", "com.apple.controlcenter", "", "", {1800, 30, 1919, 430}, false},
        ControlCenterCase{"too_big", "com.apple.controlcenter", "", "", {1000, 0, 1920, 500}, false},
        ControlCenterCase{"left_top", "com.apple.controlcenter", "", "", {0, 0, 300, 400}, true},
        ControlCenterCase{"left_low", "com.apple.controlcenter", "", "", {0, 400, 300, 800}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 1344 by 1080 is 70% of 1920 by 1080, enough for flag 8 with no rectangle. 960 by 540 is 25%,
// below that, so the area is redacted instead, flipped to 540..1080. A 10 by 10 area rounds to 0%
// and gives no rectangle, and an unknown desktop gives 0.
TEST(FinalizeMissionControl, ReportsCoverageFlagOrRectangle) {
  const overlayDetectContext ctx = makeDetectContext(kDesktop, true);
  const missionControlResult full = finalizeMissionControl(ctx, {0, 0, 1344, 1080}, true);
  EXPECT_EQ(full.Flag, 8u);
  EXPECT_EQ(full.Coverage, 70);
  EXPECT_THAT(full.Rects, IsEmpty());

  const missionControlResult part = finalizeMissionControl(ctx, {0, 0, 960, 540}, true);
  EXPECT_EQ(part.Flag, 0u);
  EXPECT_EQ(part.Coverage, 25);
  EXPECT_THAT(part.Rects, ElementsAre(Rect{0, 540, 960, 1080}));

  EXPECT_EQ(finalizeMissionControl(ctx, {0, 0, 10, 10}, true).Coverage, 0);
  EXPECT_THAT(finalizeMissionControl(ctx, {0, 0, 10, 10}, true).Rects, IsEmpty());
  EXPECT_EQ(finalizeMissionControl(makeDetectContext({0, 0}, true), {0, 0, 10, 10}, true).Coverage, 0);
}

// The 600 by 60 Spotlight window sets bit 1, and the result stays 1 without the toolbar's 2 from
// the window after it.
TEST(ScanOverlayFlags, StopsAtTheFirstWindowThatSetsAFlag) {
  const std::vector<overlayEntry> entries = {
      entry("com.apple.Spotlight", "Spotlight", "", 25, {600, 200, 600, 60}),
      entry("com.apple.screencaptureui", "screencaptureui", "", 25, {0, 0, 400, 50}),
  };
  EXPECT_EQ(scanOverlayFlags(entries, {0, 0}, kDesktop), 1u);
}

// Both sides must exceed the limits: 51 by 31 passes, 50 by 31 does not.
TEST(ScanOverlayFlags, ScreenshotToolbarNeedsMoreThan50By30) {
  EXPECT_EQ(scanOverlayFlags({entry("com.apple.screencaptureui", "", "", 25, {0, 0, 51, 31})},
                             {0, 0}, kDesktop),
            2u);
  EXPECT_EQ(scanOverlayFlags({entry("com.apple.screencaptureui", "", "", 25, {0, 0, 50, 31})},
                             {0, 0}, kDesktop),
            0u);
}

TEST(ScanOverlayFlags, AppSwitcherTitleIsCaseSensitive) {
  EXPECT_EQ(scanOverlayFlags({entry("com.apple.dock", "Dock", "Application Switcher", 20,
                                    {0, 0, 10, 10})},
                             {0, 0}, kDesktop),
            4u);
  EXPECT_EQ(scanOverlayFlags({entry("com.apple.dock", "Dock", "app switcher", 20, {0, 0, 10, 10})},
                             {0, 0}, kDesktop),
            0u);
}

// Each half is 672 by 1080, or 35% of the desktop; together, 1344 wide, they reach 70% and flag 8.
// A full-screen window titled Dock in capitals is still skipped, and an unknown desktop size gives
// no coverage.
TEST(ScanOverlayFlags, DockWindowsTogetherMakeMissionControl) {
  const std::vector<overlayEntry> halves = {
      entry("com.apple.dock", "Dock", "", 20, {0, 0, 672, 1080}),
      entry("com.apple.dock", "Dock", "", 20, {672, 0, 672, 1080}),
  };
  EXPECT_EQ(scanOverlayFlags(halves, {0, 0}, kDesktop), 8u);
  EXPECT_EQ(scanOverlayFlags({halves[0]}, {0, 0}, kDesktop), 0u);
  // The Dock itself, in any letter case, is no overlay window.
  EXPECT_EQ(scanOverlayFlags({entry("com.apple.dock", "Dock", "DOCK", 20, {0, 0, 1920, 1080})},
                             {0, 0}, kDesktop),
            0u);
  EXPECT_EQ(scanOverlayFlags(halves, {0, 0}, {0, 0}), 0u);
}

TEST(ScanOverlaysDetailed, CombinesDockCoverageWithoutARectangle) {
  const std::vector<overlayEntry> halves = {
      entry("com.apple.dock", "Dock", "", 20, {0, 0, 672, 1080}),
      entry("com.apple.dock", "Dock", "", 20, {672, 0, 672, 1080}),
  };
  const OverlayDetection d = scanOverlaysDetailed(halves, {0, 0}, kDesktop, true, noLookups());
  EXPECT_EQ(d.Flags, 8u);
  EXPECT_EQ(d.CoveragePct, 70);
  EXPECT_THAT(d.RedactRects, IsEmpty());
}

// qlmanage at layer 0 flags 128 with its rectangle flipped to 780..1080; the notification window
// listed after it adds neither a flag nor a rectangle. RedactKinds runs parallel to RedactRects.
TEST(ScanOverlaysDetailed, LayerZeroEndsAfterQuickLook) {
  const std::vector<overlayEntry> entries = {
      entry("", "qlmanage", "", 0, {0, 0, 400, 300}),
      entry("com.apple.notificationcenterui", "Notification Center", "", 0, {1500, 0, 400, 100}),
  };
  const OverlayDetection d = scanOverlaysDetailed(entries, {0, 0}, kDesktop, true, noLookups());
  EXPECT_EQ(d.Flags, 128u);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{0, 780, 400, 1080}));
  EXPECT_THAT(d.RedactKinds, ElementsAre(128u));
}

// At x 2000 the window lies right of the 1920-wide canvas, so the result equals an empty
// detection.
TEST(ScanOverlaysDetailed, WindowsOffTheCanvasAreSkipped) {
  const std::vector<overlayEntry> entries = {
      entry("", "qlmanage", "", 0, {2000, 0, 400, 300}),
  };
  EXPECT_EQ(scanOverlaysDetailed(entries, {0, 0}, kDesktop, true, noLookups()), OverlayDetection{});
}

TEST(ScanOverlaysDetailed, AccessibilityFallbacksRunOnlyForWhatTheListMissed) {
  int qlCalls = 0;
  axLookups ax;
  ax.qlServices = [&](int max) {
    ++qlCalls;
    EXPECT_EQ(max, 4);
    return std::vector<Rect>{{0, 0, 0, 10}, {5000, 0, 5100, 10}, {10, 10, 110, 60}};
  };
  ax.finderQuickLook = [&](int max) {
    EXPECT_EQ(max, 6);
    return std::vector<Rect>{};
  };
  ax.spotlight = [](int) { return std::vector<Rect>{{700, 200, 1300, 260}}; };
  const OverlayDetection d = scanOverlaysDetailed({}, {0, 0}, kDesktop, true, ax);
  EXPECT_EQ(d.Flags, 128u | 1u);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{10, 1020, 110, 1070}));  // Spotlight adds none
  EXPECT_THAT(d.RedactKinds, ElementsAre(128u));

  const OverlayDetection listed = scanOverlaysDetailed(
      {entry("", "qlmanage", "", 0, {0, 0, 400, 300})}, {0, 0}, kDesktop, true, ax);
  EXPECT_EQ(qlCalls, 1);
  EXPECT_EQ(listed.Flags, 128u | 1u);
}

// A 100 by 20 Spotlight rectangle fails the size test on a known desktop; with a 0 by 0 desktop
// the size is not checked and bit 1 is set.
TEST(ScanOverlaysDetailed, SpotlightFallbackChecksTheSizeOnceTheDesktopIsKnown) {
  axLookups ax;
  ax.spotlight = [](int) { return std::vector<Rect>{{0, 0, 100, 20}}; };
  EXPECT_EQ(scanOverlaysDetailed({}, {0, 0}, kDesktop, true, ax).Flags, 0u);
  EXPECT_EQ(scanOverlaysDetailed({}, {0, 0}, {0, 0}, true, ax).Flags, 1u);
}

// forBundle is asked for at most 4. The right-edge panel is kept and flipped to 650..1050, and the
// one 600 points down on the left is dropped. These rectangles add no kinds, so RedactKinds can be
// shorter than RedactRects.
TEST(ScanOverlaysDetailed, LastResortRectanglesCarryNoKinds) {
  axLookups ax;
  ax.forBundle = [](std::string_view bundle, int max) {
    EXPECT_EQ(max, 4);
    if (bundle == "com.apple.controlcenter") {
      return std::vector<Rect>{{1620, 30, 1920, 430}, {0, 600, 300, 1000}};
    }
    return std::vector<Rect>{};
  };
  const OverlayDetection d = scanOverlaysDetailed({}, {0, 0}, kDesktop, true, ax);
  EXPECT_EQ(d.Flags, 64u);
  EXPECT_THAT(d.RedactRects, ElementsAre(Rect{1620, 650, 1920, 1050}));
  EXPECT_THAT(d.RedactKinds, IsEmpty());
}

// The listed QuickLook window already supplies a rectangle, so forBundle is never called.
TEST(ScanOverlaysDetailed, LastResortRunsOnlyWithoutOtherRectangles) {
  bool asked = false;
  axLookups ax;
  ax.forBundle = [&](std::string_view, int) {
    asked = true;
    return std::vector<Rect>{};
  };
  scanOverlaysDetailed({entry("", "qlmanage", "", 0, {0, 0, 400, 300})}, {0, 0}, kDesktop, true, ax);
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace ovel::capture::windows

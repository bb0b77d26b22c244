/*
 * Checks the pure window-filtering helpers against fixed inputs. It covers turning fractional
 * platform rectangles into integer rectangles relative to the desktop origin, the include and
 * capturable rules for listed windows, and the foreground verdict with its first failing reason.
 * It also covers the environment switches that turn those filters on and off. The bounds tests set
 * three rounding modes side by side (truncate, widen outwards, narrow inwards), so a change to one
 * shows up against the others. The switch tests write real environment variables, so each case
 * unsets what it set, and the loading test relies on ResetSwitchesForTest to drop values read
 * earlier.
 */
#include "capture/windows/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "capture/windows/switches.h"

namespace ovel::capture::windows {
namespace {

using base::Rect;

// The two helpers round at different steps. rawWindowRect truncates the sums x+width
// (10.5+100.6=111.1 gives 111) and y+height (71.15 gives 71). relativeBounds truncates each value
// first, so right is 10+100=110 and bottom is 20+50=70.
TEST(BoundsConversion, FilterMeasuresTruncatedSumsWhileListedBoundsTruncateEachValue) {
  const platformRect b{10.5, 20.25, 100.6, 50.9};
  EXPECT_EQ(rawWindowRect(b), (Rect{10, 20, 111, 71}));  // width 101, height 51
  EXPECT_EQ(relativeBounds(b, 0, 0), (Rect{10, 20, 110, 70}));  // width 100, height 50
}

TEST(BoundsConversion, TruncatesTowardZeroAndOrdersCorners) {
  // Truncation goes toward zero, not down: -10.7 becomes -10 and the width 20.9 becomes 20, so
  // right is -10+20=10 and bottom is -5+10=5.
  EXPECT_EQ(relativeBounds({-10.7, -5.2, 20.9, 10.9}, 0, 0), (Rect{-10, -5, 10, 5}));
  // A negative width and height put the far corner first, and the result is reordered to left 50,
  // top 60, right 100, bottom 100.
  EXPECT_EQ(relativeBounds({100, 100, -50, -40}, 0, 0), (Rect{50, 60, 100, 100}));
  // A display left of the main display moves every window to the right.
  EXPECT_EQ(relativeBounds({0, 0, 800, 600}, -1920, 0), (Rect{1920, 0, 2720, 600}));
}

// One parameter row for coveringBounds: a platform rectangle, the desktop origin it is measured
// from, and the expected whole-point rectangle; name labels the generated test.
struct CoveringCase {
  const char* name;
  platformRect bounds;
  int originX, originY;
  Rect want;
};

class CoveringBounds : public ::testing::TestWithParam<CoveringCase> {};

// What a window covers is never less than the window: fractions widen outwards.
TEST_P(CoveringBounds, HoldTheWholeWindow) {
  const CoveringCase& c = GetParam();
  EXPECT_EQ(coveringBounds(c.bounds, c.originX, c.originY), c.want);
}

// Fractions widen: left and top go down, right and bottom go up. {10.5, 20.25, 100.6, 50.9} gives
// 10, 20, ceil(111.1)=112 and ceil(71.15)=72, and the negative case floors -10.7 to -11 and ceils
// -10.3 to -10.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoveringBounds,
    ::testing::Values(CoveringCase{"Whole", {10, 20, 100, 50}, 0, 0, Rect{10, 20, 110, 70}},
                      CoveringCase{"Fractions", {10.5, 20.25, 100.6, 50.9}, 0, 0,
                                   Rect{10, 20, 112, 72}},
                      CoveringCase{"NegativeFractions", {-10.7, -5.2, 0.4, 0.1}, 0, 0,
                                   Rect{-11, -6, -10, -5}},
                      CoveringCase{"OriginLeftOfMain", {0, 0, 800, 600}, -1920, 0,
                                   Rect{1920, 0, 2720, 600}},
                      CoveringCase{"Sliver", {300, 100, 11, 400}, 0, 0, Rect{300, 100, 311, 500}}),
    [](const auto& info) { return std::string(info.param.name); });

// What an allowed window may uncover is never more than the window: fractions narrow inwards.
TEST(InteriorBounds, HoldOnlyWholePointsInsideTheWindow) {
  // whole says whether every platform value is already an integer, which hasWholeBounds must
  // report.
  struct Case {
    const char* name;
    platformRect bounds;
    int originX;
    Rect want;
    bool whole;
  };
  // Narrowing rounds left and top up and right and bottom down: -10.7 becomes -10 and -7.3 becomes
  // -8. A window 0.7 wide at 10.2 gives left 11 and right 10, so the expected result is the empty
  // Rect.
  for (const Case& c : std::vector<Case>{
           {"Whole", {10, 20, 100, 50}, 0, Rect{10, 20, 110, 70}, true},
           {"Fractions", {10.5, 20.25, 100.6, 50.9}, 0, Rect{11, 21, 111, 71}, false},
           {"NegativeFractions", {-10.7, -5.2, 3.4, 4.1}, 0, Rect{-10, -5, -8, -2}, false},
           {"OriginLeftOfMain", {0.5, 0, 800, 600}, -1920, Rect{1921, 0, 2720, 600}, false},
           {"NarrowerThanAPoint", {10.2, 0, 0.7, 50}, 0, Rect{}, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interiorBounds(c.bounds, c.originX, 0), c.want);
    EXPECT_EQ(hasWholeBounds(c.bounds), c.whole);
    // The interior must fit inside the covering rectangle of the same window; an empty interior is
    // exempt because it holds no point.
    const Rect covering = coveringBounds(c.bounds, c.originX, 0);
    EXPECT_TRUE(c.want.Empty() || covering.Intersect(c.want) == c.want);
  }
}

// In these cases only an off-screen window or an alpha of exactly zero fails to cover, so a NaN
// alpha is treated as painted.
TEST(CoversOthers, EveryVisibleWindowCoversWhateverItsAlpha) {
  EXPECT_TRUE(coversOthers(true, 1.0));
  EXPECT_TRUE(coversOthers(true, 0.005));  // below the listing threshold, still painted
  EXPECT_TRUE(coversOthers(true, std::nan("")));
  EXPECT_FALSE(coversOthers(true, 0.0));
  EXPECT_FALSE(coversOthers(false, 1.0));
}

// truncToInt saturates at the int limits instead of overflowing, and it maps NaN to 0.
TEST(BoundsConversion, HugeAndInvalidValuesStayInRange) {
  EXPECT_EQ(truncToInt(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(truncToInt(-1e300), std::numeric_limits<int>::min());
  EXPECT_EQ(truncToInt(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Inputs to shouldIncludeWindow in call order: layer, on-screen flag, alpha, the window rectangle
// in corner form, then the desktop origin and the desktop width and height.
struct IncludeCase {
  const char* name;
  int layer;
  bool onScreen;
  double alpha;
  Rect raw;
  int ox, oy, vw, vh;
  bool included;
};

class ShouldIncludeWindow : public ::testing::TestWithParam<IncludeCase> {};

TEST_P(ShouldIncludeWindow, AppliesEveryRule) {
  const IncludeCase& c = GetParam();
  EXPECT_EQ(shouldIncludeWindow(c.layer, c.onScreen, c.alpha, c.raw, c.ox, c.oy, c.vw, c.vh),
            c.included);
}

// The cases set each threshold: layer 0 only, alpha of at least 0.01, width and height of at least
// 12, and a non-empty rectangle that overlaps the desktop. A window starting at x 1440 on a
// 1440-wide desktop only touches it and is excluded. A 0 by 0 desktop skips the overlap check. The
// left_display window, shifted by origin -1920, lands at x 20 to 920, inside the 3360-wide
// desktop.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldIncludeWindow,
    ::testing::Values(
        IncludeCase{"plain", 0, true, 1.0, {0, 0, 100, 100}, 0, 0, 1440, 900, true},
        IncludeCase{"layer", 3, true, 1.0, {0, 0, 100, 100}, 0, 0, 1440, 900, false},
        IncludeCase{"offscreen", 0, false, 1.0, {0, 0, 100, 100}, 0, 0, 1440, 900, false},
        IncludeCase{"alpha_edge", 0, true, 0.01, {0, 0, 100, 100}, 0, 0, 1440, 900, true},
        IncludeCase{"alpha_below", 0, true, 0.0099, {0, 0, 100, 100}, 0, 0, 1440, 900, false},
        IncludeCase{"twelve", 0, true, 1.0, {0, 0, 12, 12}, 0, 0, 1440, 900, true},
        IncludeCase{"eleven_wide", 0, true, 1.0, {0, 0, 11, 12}, 0, 0, 1440, 900, false},
        IncludeCase{"eleven_high", 0, true, 1.0, {0, 0, 12, 11}, 0, 0, 1440, 900, false},
        IncludeCase{"empty", 0, true, 1.0, {5, 5, 5, 50}, 0, 0, 1440, 900, false},
        IncludeCase{"outside", 0, true, 1.0, {1500, 0, 1600, 100}, 0, 0, 1440, 900, false},
        IncludeCase{"touching_edge", 0, true, 1.0, {1440, 0, 1540, 100}, 0, 0, 1440, 900, false},
        IncludeCase{"outside_size_unknown", 0, true, 1.0, {1500, 0, 1600, 100}, 0, 0, 0, 0, true},
        IncludeCase{"left_display", 0, true, 1.0, {-1900, 0, -1000, 500}, -1920, 0, 3360, 1080,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// facts lists layer, alpha, width, height, owner and title, judging by which values the cases
// vary.
struct CapturableCase {
  const char* name;
  capturableFacts facts;
  bool capturable;
};

class IsCapturable : public ::testing::TestWithParam<CapturableCase> {};

TEST_P(IsCapturable, AppliesTheNativeForegroundTest) {
  EXPECT_EQ(isCapturable(GetParam().facts), GetParam().capturable);
}

// The minimum size is 100 by 80, so 99.5 and 79.9 fail. A non-zero layer, alpha 0.005 and the
// screencaptureui and Screenshot owners are refused. Safari, Google Chrome and Microsoft Edge are
// refused when the title is empty or Window. Owner matching is case-sensitive, so a lower-case
// safari with no title passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsCapturable,
    ::testing::Values(
        CapturableCase{"plain", {0, 1.0, 800, 600, "TextEdit", "Notes"}, true},
        CapturableCase{"minimum", {0, 1.0, 100, 80, "TextEdit", ""}, true},
        CapturableCase{"narrow", {0, 1.0, 99.5, 600, "TextEdit", "Notes"}, false},
        CapturableCase{"low", {0, 1.0, 800, 79.9, "TextEdit", "Notes"}, false},
        CapturableCase{"layer", {25, 1.0, 800, 600, "TextEdit", "Notes"}, false},
        CapturableCase{"transparent", {0, 0.005, 800, 600, "TextEdit", "Notes"}, false},
        CapturableCase{"screencaptureui", {0, 1.0, 800, 600, "screencaptureui", "x"}, false},
        CapturableCase{"screenshot", {0, 1.0, 800, 600, "Screenshot", "x"}, false},
        CapturableCase{"safari_titled", {0, 1.0, 800, 600, "Safari", "Docs"}, true},
        CapturableCase{"safari_window", {0, 1.0, 800, 600, "Safari", "Window"}, false},
        CapturableCase{"chrome_untitled", {0, 1.0, 800, 600, "Google Chrome", ""}, false},
        CapturableCase{"edge_untitled", {0, 1.0, 800, 600, "Microsoft Edge", ""}, false},
        CapturableCase{"owner_case_matters", {0, 1.0, 800, 600, "safari", ""}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a listed window with the fixed ID 7 and, unless given, an 800 by 600 rectangle in corner
// form.
Window windowOf(std::string owner, std::string title, Rect bounds = {0, 0, 800, 600}) {
  Window w;
  w.ID = 7;
  w.ProcessName = std::move(owner);
  w.Title = std::move(title);
  w.Bounds = bounds;
  return w;
}

// settings is given as requireOwner, then the generic browser title filter, as the empty_owner and
// browser cases show.
struct AcceptCase {
  const char* name;
  Window window;
  fgFilterSettings settings;
  std::string_view reason;  // empty: accepted
};

class ShouldAcceptForeground : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ShouldAcceptForeground, GivesTheFirstFailingReason) {
  const AcceptCase& c = GetParam();
  const fgVerdict v = shouldAcceptForeground(&c.window, c.settings);
  EXPECT_EQ(v.Accepted, c.reason.empty());
  EXPECT_EQ(v.Reason, c.reason);
}

// The size check runs first and ignores the settings: 99 wide fails with both filters on, and 79
// high fails with both off. Owner and title are trimmed before comparing, so a tab-and-space owner
// counts as empty and a padded Google Chrome is still a browser. With the browser filter off, an
// untitled Safari passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldAcceptForeground,
    ::testing::Values(
        AcceptCase{"plain", windowOf("TextEdit", "Notes"), {}, ""},
        AcceptCase{"too_small", windowOf("TextEdit", "Notes", {0, 0, 99, 600}), {true, true},
                   "too_small"},
        AcceptCase{"too_low", windowOf("TextEdit", "Notes", {0, 0, 600, 79}), {}, "too_small"},
        AcceptCase{"empty_owner_allowed", windowOf("", "Notes"), {}, ""},
        AcceptCase{"empty_owner", windowOf("  \t", "Notes"), {true, false}, "empty_owner"},
        AcceptCase{"browser_blank", windowOf("Safari", "  "), {false, true},
                   "generic_browser_title"},
        AcceptCase{"browser_window", windowOf(" Google Chrome ", "Window"), {false, true},
                   "generic_browser_title"},
        AcceptCase{"browser_filter_off", windowOf("Safari", ""), {}, ""},
        AcceptCase{"browser_titled", windowOf("Safari", "Docs"), {false, true}, ""},
        AcceptCase{"not_browser", windowOf("TextEdit", ""), {false, true}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A null window is refused with its own reason, whatever the settings.
TEST(ShouldAcceptForegroundNil, RejectsNoWindow) {
  EXPECT_EQ(shouldAcceptForeground(nullptr, {}).Reason, "nil_window");
}

// isTrue is the expected envBoolTrue result and notOff the expected envBoolNotOff result for the
// same value.
struct EnvCase {
  const char* value;  // null: unset
  bool isTrue;
  bool notOff;
};

class EnvironmentSwitches : public ::testing::TestWithParam<EnvCase> {
 protected:
  // Unsets the variable after each case so no value leaks into the next case or into other tests
  // in the process.
  void TearDown() override { unsetenv("OVEL_TEST_SWITCH"); }
};

TEST_P(EnvironmentSwitches, ParseTrimmedLowerCasedValues) {
  const EnvCase& c = GetParam();
  if (c.value) {
    setenv("OVEL_TEST_SWITCH", c.value, 1);
  } else {
    unsetenv("OVEL_TEST_SWITCH");
  }
  EXPECT_EQ(envBoolTrue("OVEL_TEST_SWITCH"), c.isTrue);
  EXPECT_EQ(envBoolNotOff("OVEL_TEST_SWITCH"), c.notOff);
}

// After trimming and lower-casing, only 1, yes, on and true count as true, and only 0, off, no and
// false count as off. Unset, empty and any other text, such as 2 or yes please, are neither, so
// envBoolNotOff returns true for them.
INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentSwitches,
                         ::testing::Values(EnvCase{nullptr, false, true}, EnvCase{"", false, true},
                                           EnvCase{"1", true, true}, EnvCase{" Yes ", true, true},
                                           EnvCase{"ON", true, true}, EnvCase{"TRUE", true, true},
                                           EnvCase{"2", false, true}, EnvCase{"yes please", false, true},
                                           EnvCase{"0", false, false},
                                           EnvCase{" Off ", false, false},
                                           EnvCase{"No", false, false},
                                           EnvCase{"FALSE", false, false}));

// Switches are read from the environment once and then cached, so after both variables are unset
// the earlier values remain. ResetSwitchesForTest drops the cache, so the last reads see the unset
// defaults: owner not required and notification redaction enabled.
TEST(SwitchLoading, ReadsTheEnvironmentOnceUntilReset) {
  ResetSwitchesForTest();
  setenv("OVEL_FG_REQUIRE_OWNER", "on", 1);
  setenv("OVEL_REDACT_NOTIFICATIONS", "off", 1);
  EXPECT_TRUE(loadFgFilterSettings().requireOwner);
  EXPECT_FALSE(redactNotificationsEnabled());

  unsetenv("OVEL_FG_REQUIRE_OWNER");
  unsetenv("OVEL_REDACT_NOTIFICATIONS");
  EXPECT_TRUE(loadFgFilterSettings().requireOwner);
  EXPECT_FALSE(redactNotificationsEnabled());

  ResetSwitchesForTest();
  EXPECT_FALSE(loadFgFilterSettings().requireOwner);
  EXPECT_TRUE(redactNotificationsEnabled());
}

}  // namespace
}  // namespace ovel::capture::windows

/*
 * Checks how the window enumerator turns the platform window list into Window records on a
 * simulated desktop. Each test builds a scene with SceneBuilder, starts it, and reads through a
 * fresh enumerator, sometimes rewriting the raw list with a hook first. The tests cover the
 * listing filter and the list positions it keeps, and the snapshot that pairs listed windows with
 * every window covering others. They also cover rounding of fractional bounds, defaults for
 * missing keys, bundle identifier readability, twin marking, the shift by the virtual origin,
 * errors for a missing list, byte limits on names, the foreground choice and its environment
 * switches, and the shared display callback.
 */
#include "capture/windows/enumerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "capture/windows/geometry.h"
#include "capture/windows/window_enumerator.h"
#include "sim_fixture.h"

namespace ovel::capture::windows {
namespace {

using base::Rect;
using platform::RectD;
using platform::WindowInfo;
using platform::WindowInfoList;
using platform::sim::SceneBuilder;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Pids of the three applications in the base scene; kNoBundlePid's application has no bundle
// identifier.
constexpr int kEditorPid = 501;
constexpr int kSafariPid = 502;
constexpr int kNoBundlePid = 503;

// Returned by value, so each test chains its own windows onto a fresh builder holding one 1440x900
// display and the three applications.
SceneBuilder baseScene() {
  SceneBuilder b;
  b.Display(1, {0, 0, 1440, 900})
      .App(kEditorPid, "com.apple.TextEdit", "TextEdit")
      .App(kSafariPid, "com.apple.Safari", "Safari")
      .App(kNoBundlePid, std::nullopt, "Tool");
  return b;
}

std::vector<int> zOrders(const std::vector<Window>& ws) {
  std::vector<int> z;
  for (const Window& w : ws) z.push_back(w.ZOrder);
  return z;
}

class EnumerateWindowsTest : public SimDesktopTest {
 protected:
  // Window id and twin mark of each listed window, each covering window and the foreground one.
  struct twinMarks {
    std::vector<std::pair<uint32_t, bool>> listed, covering;
    std::pair<uint32_t, bool> foreground;
  };
  // Snapshot and foreground come from one enumerator. A failed read is recorded as a test failure
  // and leaves the matching fields empty instead of dereferencing an error.
  static twinMarks readTwinMarks() {
    auto enumerator = NewWindowEnumerator();
    twinMarks marks;
    auto snap = enumerator->EnumerateWindowSnapshot();
    EXPECT_TRUE(snap.ok());
    if (!snap.ok()) return marks;
    for (const Window& w : snap->Listed) marks.listed.emplace_back(w.ID, w.Twinned);
    for (const Window& w : snap->OnScreen) marks.covering.emplace_back(w.ID, w.Twinned);
    auto fg = enumerator->GetForegroundWindow();
    EXPECT_TRUE(fg.ok());
    if (fg.ok()) marks.foreground = {fg->ID, fg->Twinned};
    return marks;
  }
};

TEST_F(EnumerateWindowsTest, ListsFrontToBackWithSkippedEntriesCounted) {
  start(baseScene()
            .Window(simWindow(1, kEditorPid, "panel", {0, 0, 300, 300}, /*layer=*/25))
            .Window(simWindow(2, kEditorPid, "dot", {10, 10, 1, 1}))
            .Window(simWindow(3, kEditorPid, "off canvas", {2000, 0, 300, 300}))
            .Window(simWindow(4, kEditorPid, "Notes.txt", {100, 80, 800, 600}))
            .Window(simWindow(5, kSafariPid, "Docs", {200, 100, 700, 500}))
            .Build());
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  ASSERT_EQ(ws->size(), 2u);
  // Window 1 sits on layer 25, window 2 is 1x1 and window 3 starts at x 2000, past the 1440-wide
  // desktop, so all three are dropped. ZOrder keeps the raw list position, so the survivors carry
  // 3 and 4 rather than 0 and 1.
  EXPECT_EQ(zOrders(*ws), (std::vector<int>{3, 4}));
  const Window& front = (*ws)[0];
  EXPECT_EQ(front.ID, 4u);
  EXPECT_EQ(front.OwnerPID, kEditorPid);
  EXPECT_EQ(front.BundleID, "com.apple.TextEdit");
  EXPECT_EQ(front.ProcessName, "TextEdit");
  EXPECT_EQ(front.Title, "Notes.txt");
  // Rect holds edges, not sizes: the right edge is 100 + 800 and the bottom is 80 + 600.
  EXPECT_EQ(front.Bounds, (Rect{100, 80, 900, 680}));
}

// The mask needs every window that hides what lies behind it, of any layer and size; the listed
// windows stay those the filter passes. Both come from one read of the list.
TEST_F(EnumerateWindowsTest, TheSnapshotAlsoHoldsEveryWindowThatCoversOthers) {
  platform::sim::SceneWindow clear = simWindow(5, kEditorPid, "clear", {0, 0, 300, 300});
  clear.Alpha = 0.0;
  platform::sim::SceneWindow hidden = simWindow(6, kEditorPid, "hidden", {0, 0, 300, 300});
  hidden.Onscreen = false;
  platform::sim::SceneWindow faint = simWindow(7, kEditorPid, "faint", {400, 0, 100, 100});
  faint.Alpha = 0.005;
  start(baseScene()
            .Window(simWindow(1, kNoBundlePid, "panel", {250.5, 200, 300, 200.2}, /*layer=*/3))
            .Window(simWindow(2, kSafariPid, "sliver", {300, 100, 11, 400}))
            .Window(simWindow(3, kEditorPid, "dot", {10, 10, 1, 1}, /*layer=*/25))
            .Window(clear)
            .Window(hidden)
            .Window(faint)
            .Window(simWindow(4, kEditorPid, "Notes.txt", {100, 80, 800, 600}))
            .Build());
  auto snap = NewWindowEnumerator()->EnumerateWindowSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->Listed.size(), 1u);
  EXPECT_EQ(snap->Listed[0].ID, 4u);
  // Listed matches a separate EnumerateWindows call on the same scene.
  EXPECT_EQ(snap->Listed, *NewWindowEnumerator()->EnumerateWindows());

  std::vector<uint32_t> ids;
  for (const Window& w : snap->OnScreen) ids.push_back(w.ID);
  // Alpha 0 drops clear, while faint at 0.005 still covers. The panel on layer 3, the 11-wide
  // sliver and the 1x1 dot on layer 25 all cover, although the filter keeps them out of Listed.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 7, 4}));
  // The list read holds the windows out of sight too (for their twins): the hidden one takes its
  // place in the order, and is neither listed nor covering.
  EXPECT_EQ(zOrders(snap->OnScreen), (std::vector<int>{0, 1, 2, 5, 6}));
  // The panel's right edge is 250.5 + 300 = 550.5 and its bottom is 200 + 200.2 = 400.2. The
  // outward box therefore ends at 551 and 401, and the inward one at 550 and 400.
  const Window& panel = snap->OnScreen[0];
  EXPECT_EQ(panel.Bounds, (Rect{250, 200, 551, 401}));  // widened to whole points
  EXPECT_EQ(panel.Interior, (Rect{251, 200, 550, 400}));  // narrowed to whole points
  EXPECT_EQ(snap->OnScreen[1].Interior, std::nullopt);     // whole bounds are exact
  // The panel belongs to kNoBundlePid, so it has a process name but an empty bundle identifier.
  EXPECT_EQ(panel.BundleID, "");
  EXPECT_EQ(panel.ProcessName, "Tool");
  EXPECT_EQ(panel.Title, "panel");
  EXPECT_EQ(snap->OnScreen[1].BundleID, "com.apple.Safari");
  // A window that is both listed and covering yields equal records in the two sets.
  EXPECT_EQ(snap->OnScreen[4], snap->Listed[0]);
}

TEST_F(EnumerateWindowsTest, NoPlatformListFailsTheSnapshotToo) {
  auto& sim = start(baseScene().Window(simWindow(1, kEditorPid, "a", {0, 0, 300, 300})).Build());
  // Returning an empty optional makes the platform give no list at all. The snapshot then fails
  // with ErrWindowList instead of returning two empty sets.
  sim.SetWindowListHook([](std::optional<WindowInfoList>) { return std::optional<WindowInfoList>(); });
  auto snap = NewWindowEnumerator()->EnumerateWindowSnapshot();
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(snap.error().Is(ErrWindowList()));
}

TEST_F(EnumerateWindowsTest, OnlyNonZeroLayersGiveAnEmptyListAndNoError) {
  start(baseScene().Window(simWindow(1, kEditorPid, "menu", {0, 0, 300, 300}, 24)).Build());
  // A list that the filter empties is still a success, unlike a list that is missing.
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  EXPECT_THAT(*ws, IsEmpty());
}

TEST_F(EnumerateWindowsTest, FractionalBoundsTruncateAndTheFilterMeasuresTheRawRectangle) {
  start(baseScene()
            .Window(simWindow(1, kEditorPid, "a", {10.5, 20, 100.6, 50}))
            // Listed width trunc(11.6) = 11, but the filter measures trunc(12.1) - 0 = 12.
            .Window(simWindow(2, kEditorPid, "b", {0.5, 200, 11.6, 40}))
            .Window(simWindow(3, kEditorPid, "c", {0, 300, 11.9, 40}))
            .Build());
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->size(), 2u);
  // a truncates origin and size separately, to 10 and 100, so its right edge is 110 rather than
  // trunc(111.1) = 111.
  EXPECT_EQ((*ws)[0].Bounds, (Rect{10, 20, 110, 70}));
  EXPECT_EQ((*ws)[1].Bounds, (Rect{0, 200, 11, 240}));
}

TEST_F(EnumerateWindowsTest, MissingKeysTakeTheirDefaultsAndNullEntriesAreSkipped) {
  auto& sim = start(baseScene().Build());
  WindowInfo full;
  full.Number = 9;
  full.OwnerPID = kEditorPid;
  full.Layer = 0;
  full.Alpha = 1.0;
  full.Bounds = RectD{0, 0, 400, 300};
  full.IsOnscreen = true;
  full.OwnerName = "TextEdit";
  full.Name = "Notes";

  WindowInfo noAlphaNoNames = full;  // opaque, unnamed
  noAlphaNoNames.Number = 10;
  noAlphaNoNames.Alpha.reset();
  noAlphaNoNames.OwnerName.reset();
  noAlphaNoNames.Name.reset();
  noAlphaNoNames.Layer.reset();
  WindowInfo noOnscreen = full;
  noOnscreen.Number = 11;
  noOnscreen.IsOnscreen.reset();
  WindowInfo noBounds = full;
  noBounds.Number = 12;
  noBounds.Bounds.reset();
  WindowInfo noPid = full;
  noPid.Number = 13;
  noPid.OwnerPID.reset();

  // The null record is skipped yet still takes position 0, so every later record's ZOrder counts
  // it.
  sim.SetWindowListHook([=](std::optional<WindowInfoList>) {
    return WindowInfoList{std::nullopt, noAlphaNoNames, noOnscreen, noBounds, noPid, full};
  });
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  // Records missing IsOnscreen or Bounds are dropped. Missing alpha, layer and names fall back to
  // values that pass, and a missing pid becomes 0 with no application behind it.
  ASSERT_EQ(ws->size(), 3u);
  EXPECT_EQ((*ws)[0].ID, 10u);
  EXPECT_EQ((*ws)[0].ZOrder, 1);
  EXPECT_EQ((*ws)[0].ProcessName, "");
  EXPECT_EQ((*ws)[0].Title, "");
  EXPECT_EQ((*ws)[1].ID, 13u);
  EXPECT_EQ((*ws)[1].OwnerPID, 0);
  EXPECT_EQ((*ws)[1].BundleID, "");
  EXPECT_EQ((*ws)[2].ID, 9u);
  EXPECT_EQ((*ws)[2].ZOrder, 5);
}

TEST_F(EnumerateWindowsTest, AppsWithoutBundleIdentifierOrWithoutAppGiveAnEmptyBundleID) {
  start(baseScene()
            .Window(simWindow(1, kNoBundlePid, "tool", {0, 0, 400, 300}))
            .Window(simWindow(2, 999, "orphan", {0, 0, 400, 300}))
            .Build());
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  // Pid 999 has no application in the scene at all. Both windows get an empty BundleID, while the
  // tool still gets its application's name.
  EXPECT_THAT(*ws, ElementsAre(Field(&Window::BundleID, ""), Field(&Window::BundleID, "")));
  EXPECT_EQ((*ws)[0].ProcessName, "Tool");
}

// The name of an application stands in only when it has no identifier at all: one that cannot be
// read whole (longer than the read limit, cut at a NUL, empty) marks its windows refused.
TEST_F(EnumerateWindowsTest, AnIdentifierThatCannotBeReadWholeMarksTheWindow) {
  struct Case {
    std::string name;
    std::optional<std::string> bundle;
    bool noApp;
    std::string listed;
    bool unreadable;
  };
  const std::string longest(511, 'a');
  // Passing the length 24 keeps the bytes after the embedded NUL, which the constructor taking
  // only a character pointer would stop at. A 511-byte identifier is read whole; one more byte
  // makes it unreadable.
  const std::vector<Case> cases = {
      {"read whole", "com.apple.TextEdit", false, "com.apple.TextEdit", false},
      {"at the limit", longest, false, longest, false},
      {"over the limit", longest + "b", false, "", true},
      {"cut at a NUL", std::string("com.apple.TextEdit\0.evil", 24), false, "", true},
      {"empty", std::string(), false, "", true},
      {"no identifier", std::nullopt, false, "", false},
      {"no application", std::nullopt, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneBuilder b;
    b.Display(1, {0, 0, 1440, 900});
    // In the no-application case no app is added, so pid 501 owns a window with nothing behind it.
    if (!c.noApp) b.App(kEditorPid, c.bundle, "TextEdit");
    start(b.Window(simWindow(1, kEditorPid, "Notes.txt", {100, 80, 800, 600})).Build());
    auto enumerator = NewWindowEnumerator();
    auto snap = enumerator->EnumerateWindowSnapshot();
    ASSERT_TRUE(snap.ok());
    ASSERT_EQ(snap->Listed.size(), 1u);
    ASSERT_EQ(snap->OnScreen.size(), 1u);
    auto fg = enumerator->GetForegroundWindow();
    ASSERT_TRUE(fg.ok());
    // The same verdict must reach the listed copy, the covering copy and the foreground record.
    for (const Window& w : {snap->Listed[0], snap->OnScreen[0], *fg}) {
      EXPECT_EQ(w.BundleID, c.listed);
      EXPECT_EQ(w.BundleIDUnreadable, c.unreadable);
      EXPECT_EQ(w.ProcessName, c.noApp ? "" : "TextEdit");
    }
    // Tears down by hand so that the next case's start() begins from a fresh simulator.
    TearDown();
  }
}

// Two windows of one application alike in title and bounds (a couple of points apart at most) in
// one read of the list are twins: an address found by title and bounds could be either's.
TEST_F(EnumerateWindowsTest, WindowsOfOneApplicationAlikeInTitleAndBoundsAreTwins) {
  platform::sim::SceneWindow hidden = simWindow(1, kSafariPid, "Inbox", {100, 100, 500, 400});
  hidden.Ax = false;
  start(baseScene()
            .Window(hidden)
            .Window(simWindow(2, kSafariPid, "Inbox", {101.5, 98, 502, 400.5}))
            .Window(simWindow(3, kSafariPid, "Inbox", {600, 100, 500, 400}))
            .Window(simWindow(4, kSafariPid, "Inbox (3)", {600, 100, 500, 400}))
            .Window(simWindow(5, kEditorPid, "Inbox", {600.5, 100, 500, 400}))
            .Window(simWindow(6, kSafariPid, "Docs", {0, 0, 300, 300}))
            .Window(simWindow(7, kSafariPid, "Docs", {0, 2.5, 300, 300}))
            .Build());
  // Windows 1 and 2 differ by at most 2 points in each of x, y, width and height. Window 3 shares
  // 4's bounds but not its title, and shares 5's bounds within half a point but not its
  // application. Windows 6 and 7 are 2.5 apart in y, past the tolerance. Window 1 is hidden from
  // Accessibility yet still marked.
  const twinMarks marks = readTwinMarks();
  EXPECT_THAT(marks.listed,
              ElementsAre(std::pair{1u, true}, std::pair{2u, true}, std::pair{3u, false},
                          std::pair{4u, false}, std::pair{5u, false}, std::pair{6u, false},
                          std::pair{7u, false}));
  EXPECT_EQ(marks.covering, marks.listed);
  EXPECT_EQ(marks.foreground, (std::pair{1u, true}));
}

// A twin out of sight (minimised, hidden or on another Space) is still one: the Accessibility
// lookup sees it, and would give its address to the page on screen. A window out of sight is
// never listed itself, nor the foreground window even listed first, and one of another
// application is no twin.
TEST_F(EnumerateWindowsTest, AWindowOutOfSightIsATwinToo) {
  platform::sim::SceneWindow hidden = simWindow(1, kSafariPid, "Inbox", {100, 100, 500, 400});
  hidden.Ax = false;
  platform::sim::SceneWindow minimised = simWindow(2, kSafariPid, "Inbox", {100, 100, 500, 400});
  minimised.Onscreen = false;
  platform::sim::SceneWindow other = simWindow(4, kEditorPid, "Docs", {600, 100, 500, 400});
  other.Onscreen = false;
  start(baseScene()
            .Window(other)
            .Window(hidden)
            .Window(minimised)
            .Window(simWindow(3, kSafariPid, "Docs", {600, 100, 500, 400}))
            .Build());
  // Window 1 is twinned only through window 2, which is off screen and so absent from both lists.
  const twinMarks marks = readTwinMarks();
  EXPECT_THAT(marks.listed, ElementsAre(std::pair{1u, true}, std::pair{3u, false}));
  EXPECT_EQ(marks.covering, marks.listed);
  EXPECT_EQ(marks.foreground, (std::pair{1u, true}));
  // The title read picks the same foreground window, so it also passes over the off-screen window
  // 4.
  EXPECT_EQ(GetForegroundWindowTitle(), "Inbox");
}

// The whole list's twins are found at once by sorting; on random crowded lists (few owners and
// names, positions a point or two apart, null records, missing and not-a-number bounds) they are
// exactly the records that have a twin one by one.
TEST(MarkTwinsTest, AgreesWithCountingEachRecordsTwins) {
  // A fixed seed makes every run draw the same 200 lists.
  std::mt19937 rng(26);
  std::uniform_int_distribution<int> pick(0, 3), pos(0, 12), kind(0, 19);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  size_t twinned = 0, single = 0;
  for (int round = 0; round < 200; ++round) {
    WindowInfoList list;
    for (int i = 0; i < 60; ++i) {
      // kind draws 0 to 19: 0 makes a null record, 1 a record without bounds, 2 a not-a-number x
      // and 3 a not-a-number width; the rest are whole records.
      const int k = kind(rng);
      if (k == 0) {
        list.emplace_back(std::nullopt);
        continue;
      }
      WindowInfo w;
      // Two owners and two names, with positions in steps of 0.75 and widths in steps of 0.5, put
      // some pairs within a couple of points of each other and some just beyond.
      w.OwnerPID = 500 + pick(rng) % 2;
      w.Name = pick(rng) == 0 ? "B" : "A";
      if (k != 1) {
        w.Bounds = RectD{pos(rng) * 0.75, pos(rng) * 0.75, 100 + pos(rng) * 0.5, 80};
        if (k == 2) w.Bounds->X = nan;
        if (k == 3) w.Bounds->Width = nan;
      }
      list.emplace_back(std::move(w));
    }
    const std::vector<bool> marked = win_markTwins(list);
    ASSERT_EQ(marked.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // win_countTwins checks one record against the whole list; it is the reference the sorted
      // marking must match.
      ASSERT_EQ(marked[i], win_countTwins(list, i) > 0) << "record " << i << " of round " << round;
      ++(marked[i] ? twinned : single);
    }
  }
  // Each outcome must occur over 1000 times across the 12000 records, so agreement cannot come
  // from marking everything alike.
  EXPECT_GT(twinned, 1000u);
  EXPECT_GT(single, 1000u);
}

TEST_F(EnumerateWindowsTest, DisplayLeftOfTheMainDisplayShiftsBoundsRight) {
  start(SceneBuilder()
            .Display(1, {0, 0, 1440, 900})
            .Display(2, {-1920, 0, 1920, 1080})
            .App(kEditorPid, "com.apple.TextEdit", "TextEdit")
            .Window(simWindow(1, kEditorPid, "main", {100, 100, 400, 300}))
            .Window(simWindow(2, kEditorPid, "left", {-1800, 50, 400, 300}))
            .Build());
  // Display 2 spans -1920 to 0, so the virtual desktop starts at -1920 and is 1920 + 1440 = 3360
  // wide.
  EXPECT_EQ(GetVirtualOrigin().X, -1920);
  EXPECT_EQ(GetVirtualSize().Width, 3360);
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->size(), 2u);
  // Bounds are shifted by 1920 so that the desktop's left edge is 0: 100 becomes 2020 and -1800
  // becomes 120.
  EXPECT_EQ((*ws)[0].Bounds, (Rect{2020, 100, 2420, 400}));
  EXPECT_EQ((*ws)[1].Bounds, (Rect{120, 50, 520, 350}));
}

TEST_F(EnumerateWindowsTest, UnknownDesktopSizeSkipsTheCanvasTest) {
  auto& sim = start(baseScene().Window(simWindow(1, kEditorPid, "far", {5000, 0, 400, 300})).Build());
  // With shareable content failing, the desktop size is unknown (width 0), so the window at x 5000
  // is kept instead of being judged off canvas.
  sim.SetShareableContentBehavior(platform::sim::AsyncBehavior::Failing("no content"));
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(GetVirtualSize().Width, 0);
  EXPECT_EQ(ws->size(), 1u);
}

TEST_F(EnumerateWindowsTest, NoPlatformListIsAnError) {
  auto& sim = start(baseScene().Window(simWindow(1, kEditorPid, "a", {0, 0, 400, 300})).Build());
  sim.SetWindowListNull(true);
  auto enumerator = NewWindowEnumerator();
  auto ws = enumerator->EnumerateWindows();
  ASSERT_FALSE(ws.ok());
  // The error message names the platform call that gave nothing.
  EXPECT_EQ(ws.error().Message(), "failed to get window list from CGWindowListCopyWindowInfo");
  EXPECT_TRUE(ws.error().Is(ErrWindowList()));
  auto fg = enumerator->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  // The foreground read reports only that no window was found, not the list failure behind it.
  EXPECT_EQ(fg.error().Message(), "no foreground window found");
  EXPECT_EQ(GetForegroundWindowTitle(), "");
}

TEST_F(EnumerateWindowsTest, LongNamesAreCutAtACharacterBoundary) {
  std::string title;
  while (title.size() < 2046) title += "a";
  title += "\xC3\xA9\xC3\xA9";  // bytes 2046-2049: the cut at 2047 falls inside the first é
  start(baseScene().Window(simWindow(1, kEditorPid, title, {0, 0, 400, 300})).Build());
  auto ws = NewWindowEnumerator()->EnumerateWindows();
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->size(), 1u);
  // Cutting at 2047 bytes would keep only the lead byte of the first é, so the cut backs off to
  // 2046 bytes and keeps no part of it.
  EXPECT_EQ((*ws)[0].Title, title.substr(0, 2046));
}

class ForegroundWindowTest : public SimDesktopTest {
 protected:
  // Both switches live in the process environment, so they are unset here to keep one test's
  // setting from reaching the next.
  void TearDown() override {
    unsetenv("OVEL_FG_REQUIRE_OWNER");
    unsetenv("OVEL_FG_FILTER_BROWSER_TITLE");
    SimDesktopTest::TearDown();
  }
};

TEST_F(ForegroundWindowTest, SkipsUtilityWindowsAndTheScreenshotToolbar) {
  start(baseScene()
            .App(600, "com.apple.screencaptureui", "screencaptureui")
            .Window(simWindow(1, kEditorPid, "", {10, 10, 1, 1}))
            .Window(simWindow(2, 600, "", {300, 800, 500, 90}))
            .Window(simWindow(3, kSafariPid, "Window", {0, 0, 800, 600}))
            .Window(simWindow(4, kEditorPid, "Notes.txt", {100.7, 80.2, 800.9, 600.5}))
            .Build());
  auto fg = NewWindowEnumerator()->GetForegroundWindow();
  ASSERT_TRUE(fg.ok()) << fg.error().Message();
  EXPECT_EQ(fg->ID, 4u);
  // The foreground record carries ZOrder 0 even though its window is fourth in the list.
  EXPECT_EQ(fg->ZOrder, 0);
  EXPECT_EQ(fg->BundleID, "com.apple.TextEdit");
  EXPECT_EQ(fg->ProcessName, "TextEdit");
  // Each field truncates on its own: 100.7, 80.2, 800.9 and 600.5 give 100, 80, 800 and 600, so
  // the right edge is 900 and the bottom is 680.
  EXPECT_EQ(fg->Bounds, (Rect{100, 80, 900, 680}));
  EXPECT_EQ(GetForegroundWindowTitle(), "Notes.txt");
}

TEST_F(ForegroundWindowTest, NoCapturableWindowIsAnError) {
  // The only window is 99 wide, which the foreground read does not accept, so there is no
  // foreground window.
  start(baseScene().Window(simWindow(1, kEditorPid, "tiny", {0, 0, 99, 600})).Build());
  auto fg = NewWindowEnumerator()->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  EXPECT_TRUE(fg.error().Is(ErrNoForegroundWindow()));
  EXPECT_EQ(GetForegroundWindowTitle(), "");
}

TEST_F(ForegroundWindowTest, GenericBrowserTitleIsRejectedWhenTheSwitchIsOn) {
  // Surrounding spaces and capitals still turn the switch on. A whitespace-only title from the
  // kSafariPid application then counts as a generic browser title.
  setenv("OVEL_FG_FILTER_BROWSER_TITLE", " Yes ", 1);
  auto& sim = start(baseScene().Window(simWindow(1, kSafariPid, "  ", {0, 0, 800, 600})).Build());
  auto fg = NewWindowEnumerator()->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  EXPECT_EQ(fg.error().Message(), "foreground window rejected: generic_browser_title");

  // The switch was read once: turning it off now changes nothing.
  unsetenv("OVEL_FG_FILTER_BROWSER_TITLE");
  sim.SetWindowTitle(1, " ");
  EXPECT_FALSE(NewWindowEnumerator()->GetForegroundWindow().ok());
}

TEST_F(ForegroundWindowTest, EmptyOwnerIsRejectedOnlyWhenRequired) {
  auto& sim = start(baseScene().Window(simWindow(1, 999, "Untitled", {0, 0, 800, 600})).Build());
  sim.SetWindowListHook([](std::optional<WindowInfoList> list) {
    // Clears the owner name on every record the platform returns.
    for (auto& e : *list) {
      if (e) e->OwnerName.reset();
    }
    return list;
  });
  EXPECT_TRUE(NewWindowEnumerator()->GetForegroundWindow().ok());

  SetPlatformForTest(sim.GetPlatform());  // forgets the switches read so far
  // The switch is set after the reset, so the next call is the first to read it.
  setenv("OVEL_FG_REQUIRE_OWNER", "on", 1);
  auto fg = NewWindowEnumerator()->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  EXPECT_EQ(fg.error().Message(), "foreground window rejected: empty_owner");
}

TEST_F(ForegroundWindowTest, LongTitlesAreCutTo511BytesAtACharacterBoundary) {
  const std::string ascii(600, 't');
  auto& sim = start(baseScene().Window(simWindow(1, kEditorPid, ascii, {0, 0, 800, 600})).Build());
  auto enumerator = NewWindowEnumerator();
  EXPECT_EQ(enumerator->GetForegroundWindow()->Title, ascii.substr(0, 511));
  EXPECT_EQ(GetForegroundWindowTitle(), ascii.substr(0, 511));

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // 600 bytes; byte 511 starts no character
  // Changing the title reaches the same enumerator, so titles are read on each call rather than
  // kept.
  sim.SetWindowTitle(1, wide);
  EXPECT_EQ(enumerator->GetForegroundWindow()->Title, wide.substr(0, 510));
  EXPECT_EQ(GetForegroundWindowTitle(), wide.substr(0, 510));
}

TEST_F(ForegroundWindowTest, RejectionDoesNotFallBackToTheNextWindow) {
  setenv("OVEL_FG_FILTER_BROWSER_TITLE", "1", 1);
  start(baseScene()
            .Window(simWindow(1, kSafariPid, " Window ", {0, 0, 800, 600}))
            .Window(simWindow(2, kEditorPid, "Notes", {0, 0, 800, 600}))
            .Build());
  // The front window has the generic title. Window 2 would pass, but the call fails instead of
  // trying it.
  auto fg = NewWindowEnumerator()->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  EXPECT_EQ(fg.error().Message(), "foreground window rejected: generic_browser_title");
}

// A window whose display went away, or parked off-screen, has no pixels to capture.
TEST_F(ForegroundWindowTest, AWindowOnNoDisplayIsRejected) {
  auto& sim = start(baseScene()
                        .Display(2, {1440, 0, 1280, 800})
                        .Window(simWindow(1, kEditorPid, "Notes.txt", {1600, 100, 600, 400}))
                        .Build());
  auto enumerator = NewWindowEnumerator();
  EXPECT_TRUE(enumerator->GetForegroundWindow().ok());
  // Removing display 2 leaves the window, which spans 1600 to 2200, on no display.
  sim.SetDisplays({platform::sim::SceneDisplay{1, {0, 0, 1440, 900}}});
  auto fg = enumerator->GetForegroundWindow();
  ASSERT_FALSE(fg.ok());
  EXPECT_EQ(fg.error().Message(), "foreground window rejected: no_display");

  // Partly on a display is on a display.
  sim.MoveWindow(1, {1400, 100, 600, 400});
  EXPECT_TRUE(enumerator->GetForegroundWindow().ok());
  sim.MoveWindow(1, {-700, 100, 600, 400});
  EXPECT_FALSE(enumerator->GetForegroundWindow().ok());
}

class DisplayCallbackTest : public SimDesktopTest {};

TEST_F(DisplayCallbackTest, RegistersOnceAndUnregistersOnce) {
  auto& sim = start(baseScene().Build());
  auto a = NewWindowEnumerator();
  auto b = NewWindowEnumerator();
  b->UnregisterDisplayCallback();  // nothing installed: nothing happens
  a->RegisterDisplayCallback();
  b->RegisterDisplayCallback();
  EXPECT_EQ(sim.ReconfigurationCallbackCount(), 1u);
  // One registration is shared by every enumerator: unregistering through b also removes the
  // callback that a registered.
  b->UnregisterDisplayCallback();
  EXPECT_EQ(sim.ReconfigurationCallbackCount(), 0u);
  // a's unregister then finds nothing installed, and its next registration installs the callback
  // again.
  a->UnregisterDisplayCallback();
  a->RegisterDisplayCallback();
  EXPECT_EQ(sim.ReconfigurationCallbackCount(), 1u);
}

}  // namespace
}  // namespace ovel::capture::windows

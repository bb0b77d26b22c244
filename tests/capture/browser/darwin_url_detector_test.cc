#include "capture/browser/darwin_url_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "sim_fixture.h"

namespace ovel::capture::browser {
namespace {

using platform::RectD;
using platform::sim::Permission;
using platform::sim::SceneBuilder;
using std::chrono::seconds;
using testing::browserWindow;

constexpr int kBrowserPid = 500;
constexpr int kEditorPid = 600;

class DetectorTest : public testing::SimDetectorTest {
 protected:
  // A browser with two windows (the first is its main window) and a text editor.
  void startDesktop() {
    start(SceneBuilder()
              .App(kBrowserPid, "com.apple.Safari", "Safari")
              .App(kEditorPid, "com.apple.TextEdit", "TextEdit")
              .Window(browserWindow(1, kBrowserPid, "Docs", {0, 0, 800, 600},
                                    "https://docs.example.com/a"))
              .Window(browserWindow(2, kBrowserPid, "News", {50, 50, 800, 600},
                                    "https://news.example.com/"))
              .Window(browserWindow(3, kEditorPid, "Notes.txt", {0, 0, 400, 300}, std::nullopt))
              .Build());
  }
};

TEST_F(DetectorTest, ReadsTheAddressFieldOfTheMainWindowNotThePageText) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  EXPECT_EQ(url(kEditorPid), "");
  EXPECT_EQ(url(12345), "");
}

TEST_F(DetectorTest, AnswersEmptyWithoutErrorWhenAccessibilityIsDenied) {
  startDesktop();
  sim_->SetPermission(Permission::kAccessibility, false);
  EXPECT_EQ(url(kBrowserPid), "");
  base::Result<std::string> w = windowDetector().GetURLForWindow(
      kBrowserPid, "", "Docs", base::Rect::FromXYWH(0, 0, 800, 600));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "");
}

TEST_F(DetectorTest, ReusesTheFieldFoundForAProcessForFiveMinutes) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  EXPECT_EQ(searches_, 1);

  // The cached field still shows what the page shows now.
  sim_->SetWindowUrl(1, "https://docs.example.com/b");
  clock_.Advance(seconds(299));
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/b");
  EXPECT_EQ(searches_, 1);

  // Reading it did not refresh its age.
  clock_.Advance(seconds(1));
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/b");
  EXPECT_EQ(searches_, 2);
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/b");
  EXPECT_EQ(searches_, 2);
}

TEST_F(DetectorTest, CachedEmptyValueIsAnAnswer) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  sim_->SetWindowUrl(1, "");
  EXPECT_EQ(url(kBrowserPid), "");
  EXPECT_EQ(searches_, 1);
}

TEST_F(DetectorTest, SearchesAgainWhenTheCachedFieldIsGone) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  sim_->CloseWindow(1);
  EXPECT_EQ(url(kBrowserPid), "https://news.example.com/");
  EXPECT_EQ(searches_, 2);
}

TEST_F(DetectorTest, KeepsAnInvalidEntryWhenTheNewSearchFindsNothing) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  // The page leaves the window: its address field is gone and a search finds none.
  sim_->SetWindowUrl(1, std::nullopt);
  EXPECT_EQ(url(kBrowserPid), "");
  EXPECT_EQ(searches_, 2);
  // The kept entry serves again as soon as its element is readable.
  sim_->SetWindowUrl(1, "https://docs.example.com/back");
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/back");
  EXPECT_EQ(searches_, 2);
}

TEST_F(DetectorTest, ResetDropsEveryCachedField) {
  startDesktop();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  resettable().Reset();
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  EXPECT_EQ(searches_, 2);
  resettable().Reset();
  resettable().Reset();  // on an empty cache too
}

TEST_F(DetectorTest, WindowLookupNeitherUsesNorFillsTheCache) {
  startDesktop();
  const base::Rect news = base::Rect::FromXYWH(50, 50, 800, 600);
  EXPECT_EQ(*windowDetector().GetURLForWindow(kBrowserPid, "", "News", news),
            "https://news.example.com/");
  EXPECT_EQ(*windowDetector().GetURLForWindow(kBrowserPid, "", "News", news),
            "https://news.example.com/");
  EXPECT_EQ(searches_, 2);
  EXPECT_EQ(url(kBrowserPid), "https://docs.example.com/a");
  EXPECT_EQ(searches_, 3);
}

struct PermissionCase {
  bool Trusted;
  int PromptsAfterRequest;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
  *os << (c.Trusted ? "trusted" : "not trusted");
}

class PermissionTest : public testing::SimDetectorTest,
                       public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, PromptsOnlyWhenNotTrusted) {
  start(SceneBuilder().Permissions({true, GetParam().Trusted, true}).Build());
  base::Result<bool> checked = detector_->CheckPermissions();
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(*checked, GetParam().Trusted);
  EXPECT_EQ(sim_->AccessibilityPrompts(), 0);

  base::Result<bool> requested = detector_->RequestPermissions();
  ASSERT_TRUE(requested.ok());
  EXPECT_EQ(*requested, GetParam().Trusted);
  EXPECT_EQ(sim_->AccessibilityPrompts(), GetParam().PromptsAfterRequest);
}

INSTANTIATE_TEST_SUITE_P(Trust, PermissionTest,
                         ::testing::Values(PermissionCase{true, 0}, PermissionCase{false, 1}));

struct TitledWindow {
  std::string Title;
  RectD Frame;
};

struct WindowMatchCase {
  std::string Label;
  std::vector<TitledWindow> Windows;  // window i shows "https://w<i>.example/"
  std::string Title;
  base::Rect Bounds;
  std::string Expected;
};

void PrintTo(const WindowMatchCase& c, std::ostream* os) { *os << c.Label; }

class WindowMatchTest : public testing::SimDetectorTest,
                        public ::testing::WithParamInterface<WindowMatchCase> {};

// Only the window of equal title and bounds (global points on both sides) may answer: an address
// read from a look-alike would decide for a page it does not belong to.
TEST_P(WindowMatchTest, TakesOnlyTheWindowOfEqualTitleAndBounds) {
  SceneBuilder scene;
  scene.App(kBrowserPid, "org.mozilla.firefox", "Firefox");
  const std::vector<TitledWindow>& windows = GetParam().Windows;
  for (size_t i = 0; i < windows.size(); ++i) {
    scene.Window(browserWindow(platform::WindowID(i + 1), kBrowserPid, windows[i].Title,
                               windows[i].Frame, "https://w" + std::to_string(i) + ".example/"));
  }
  start(scene.Build());
  base::Result<std::string> r =
      windowDetector().GetURLForWindow(kBrowserPid, "", GetParam().Title, GetParam().Bounds);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, GetParam().Expected);
}

const base::Rect kAsked = base::Rect::FromXYWH(100, 100, 800, 600);

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowMatchTest,
    ::testing::Values(
        WindowMatchCase{"ExactMatch", {{"Docs", {100, 100, 800, 600}}}, "Docs", kAsked,
                        "https://w0.example/"},
        WindowMatchCase{"TheRightOneAmongSameTitles",
                        {{"Docs", {900, 100, 800, 600}}, {"Docs", {100, 100, 800, 600}}},
                        "Docs",
                        kAsked,
                        "https://w1.example/"},
        WindowMatchCase{"WithinAPointOfTheTruncatedBounds",
                        {{"Docs", {100.5, 100.9, 800.6, 600.4}}},
                        "Docs",
                        kAsked,
                        "https://w0.example/"},
        WindowMatchCase{"ATitleHoldingTheAskedOneIsAnother",
                        {{"Inbox (3)", {100, 100, 800, 600}}},
                        "Inbox",
                        kAsked,
                        ""},
        WindowMatchCase{"ATitleHeldInTheAskedOneIsAnother",
                        {{"Inbox", {100, 100, 800, 600}}},
                        "Inbox (3)",
                        kAsked,
                        ""},
        // The same title 1280 points away: a page on another display.
        WindowMatchCase{"SameTitleElsewhereIsAnother",
                        {{"Inbox", {1380, 100, 800, 600}}},
                        "Inbox",
                        kAsked,
                        ""},
        WindowMatchCase{"SameTitleOtherSizeIsAnother",
                        {{"Docs", {100, 100, 802, 600}}},
                        "Docs",
                        kAsked,
                        ""},
        WindowMatchCase{"TwoAlikeCannotBeToldApart",
                        {{"Docs", {100, 100, 800, 600}}, {"Docs", {100, 100, 800, 600}}},
                        "Docs",
                        kAsked,
                        ""},
        WindowMatchCase{"AnEmptyTitleFindsNothing", {{"", {100, 100, 800, 600}}}, "", kAsked, ""},
        WindowMatchCase{"ATitleTheWindowListCutMatchesItsWhole",
                        {{std::string(600, 'a'), {100, 100, 800, 600}}},
                        std::string(511, 'a'),
                        kAsked,
                        "https://w0.example/"},
        WindowMatchCase{"AShortTitleIsNoCut",
                        {{std::string(600, 'a'), {100, 100, 800, 600}}},
                        std::string(300, 'a'),
                        kAsked,
                        ""},
        WindowMatchCase{
            "TitleIsCaseSensitive", {{"Docs", {100, 100, 800, 600}}}, "docs", kAsked, ""},
        WindowMatchCase{"NoWindows", {}, "Docs", kAsked, ""}),
    [](const ::testing::TestParamInfo<WindowMatchCase>& info) { return info.param.Label; });

}  // namespace
}  // namespace ovel::capture::browser

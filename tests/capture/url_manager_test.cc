#include "capture/url_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "fake_url_detector.h"
#include "log_recorder.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using base::Rect;
using testing::ScriptedWindowURLDetector;
using windows::Window;

const Rect kCanvas{0, 0, 1440, 900};

Window browser(uint32_t id, int pid, std::string title, Rect bounds = Rect{0, 0, 800, 600}) {
  Window w;
  w.ID = id;
  w.OwnerPID = pid;
  w.BundleID = "com.google.chrome";
  w.ProcessName = "Google Chrome";
  w.Title = std::move(title);
  w.Bounds = bounds;
  return w;
}

base::Error timeoutError() { return ErrURLDetectTimeout().Wrap("ax search"); }

class URLManagerTest : public ::testing::Test {
 protected:
  URLManagerTest()
      : detector_(std::make_shared<ScriptedWindowURLDetector>()), log_(&clock_) {
    Make({});
  }
  void Make(URLManagerSettings settings) {
    manager_ = NewURLManager(detector_, settings, log_.Logger(), &clock_);
  }
  URLDetection Detect(const Window& fg, const std::string& trigger = "timer") {
    return manager_->DetectURLForWindow(fg, kCanvas, budget_, trigger);
  }
  size_t Lines(std::string_view message) const { return log_.WithMessage(message).size(); }

  base::ManualClock clock_;
  std::shared_ptr<ScriptedWindowURLDetector> detector_;
  testing::LogRecorder log_;
  base::Duration budget_left_ = 2s;
  BudgetFunc budget_ = [this] { return budget_left_; };
  std::unique_ptr<URLManager> manager_;
};

TEST_F(URLManagerTest, NonBrowserWindowsGetNothing) {
  Window notes = browser(1, 10, "Notes");
  notes.BundleID = "com.apple.Notes";
  notes.ProcessName = "Notes";
  const URLDetection got = Detect(notes);
  EXPECT_EQ(got.URL, "");
  EXPECT_FALSE(got.NewWindow);
  EXPECT_EQ(got.Lookups, 0);
  EXPECT_TRUE(detector_->Calls().empty());
}

TEST_F(URLManagerTest, EveryFrameReadsTheAddressAndTheSwitchFlagLasts500ms) {
  detector_->SetDefault(std::string("https://ok.com/a"));
  const Window w = browser(1, 10, "Docs");
  URLDetection first = Detect(w);
  EXPECT_EQ(first.URL, "https://ok.com/a");
  EXPECT_TRUE(first.NewWindow);
  EXPECT_EQ(first.Lookups, 1);
  ASSERT_EQ(detector_->Calls().size(), 1u);
  EXPECT_EQ(detector_->Calls()[0].title, "Docs");

  clock_.Advance(500ms);
  URLDetection second = Detect(w);
  EXPECT_EQ(second.URL, "https://ok.com/a");
  EXPECT_TRUE(second.NewWindow);
  EXPECT_EQ(second.Lookups, 1);

  clock_.Advance(1ms);
  EXPECT_FALSE(Detect(w).NewWindow);
  EXPECT_EQ(detector_->Calls().size(), 3u);
}

// A page moves to another address under the same title: the cached address of a moment ago must
// not decide this frame, and the page counts as just switched, since its title and content may
// still be the last page's.
TEST_F(URLManagerTest, AnAddressChangedUnderTheSameTitleIsReadAtOnceAndCountsAsASwitch) {
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string("https://ok.com/a"));
  detector_->SetDefault(std::string("https://refused.com/b"));
  const Window w = browser(1, 10, "Docs");
  Detect(w);
  clock_.Advance(1s);
  EXPECT_FALSE(Detect(w).NewWindow);
  clock_.Advance(1s);
  URLDetection got = Detect(w);
  EXPECT_EQ(got.URL, "https://refused.com/b");
  EXPECT_EQ(got.Lookups, 1);
  EXPECT_TRUE(got.NewWindow);
  EXPECT_TRUE(manager_->Switching(w));
  clock_.Advance(500ms);
  EXPECT_TRUE(Detect(w).NewWindow);
  clock_.Advance(1ms);
  EXPECT_FALSE(Detect(w).NewWindow);
  EXPECT_FALSE(manager_->Switching(w));
}

// A read after the snapshot that finds another address marks the window switching at once.
TEST_F(URLManagerTest, ARereadThatFindsAnotherAddressMarksTheWindowSwitching) {
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string());
  detector_->Push(std::string("https://ok.com/b"));
  const Window w = browser(1, 10, "Docs");
  manager_->ReadURL(w, budget_);
  manager_->ReadURL(w, budget_);
  EXPECT_FALSE(manager_->Switching(w));
  manager_->ReadURL(w, budget_);  // nothing read: nothing learnt
  EXPECT_FALSE(manager_->Switching(w));
  manager_->ReadURL(w, budget_);
  EXPECT_TRUE(manager_->Switching(w));
  clock_.Advance(501ms);
  EXPECT_FALSE(manager_->Switching(w));
}

// Another window of the application with the same title and bounds: a lookup by title and bounds
// could answer either's address, so none is asked for.
TEST_F(URLManagerTest, AWindowWithATwinGetsNoLookup) {
  detector_->SetDefault(std::string("https://ok.com/a"));
  Window twin = browser(1, 10, "Inbox");
  twin.Twinned = true;
  const URLDetection got = Detect(twin);
  EXPECT_EQ(got.URL, "");
  EXPECT_EQ(got.Lookups, 0);
  EXPECT_EQ(manager_->ReadURL(twin, budget_).Lookups, 0);
  redact::BrowserContext ctx;
  EXPECT_EQ(manager_->WarmVisibleBrowserCache({twin}, kCanvas, budget_, "timer", ctx), 0);
  EXPECT_TRUE(ctx.URLs.empty());
  EXPECT_TRUE(detector_->Calls().empty());
}

TEST_F(URLManagerTest, ReadURLAsksTheDetectorEveryTimeForBrowsersOnly) {
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string("https://ok.com/b"));
  detector_->Push(timeoutError());
  const Window w = browser(1, 10, "Docs");
  EXPECT_EQ(manager_->ReadURL(w, budget_).URL, "https://ok.com/a");
  URLRead second = manager_->ReadURL(w, budget_);
  EXPECT_EQ(second.URL, "https://ok.com/b");
  EXPECT_EQ(second.Lookups, 1);
  EXPECT_EQ(manager_->ReadURL(w, budget_).URL, "");  // a failed read has no address

  Window notes = w;
  notes.BundleID = "com.apple.Notes";
  notes.ProcessName = "Notes";
  EXPECT_EQ(manager_->ReadURL(notes, budget_).Lookups, 0);
  budget_left_ = 0s;
  EXPECT_EQ(manager_->ReadURL(w, budget_).Lookups, 0);
  EXPECT_EQ(detector_->Calls().size(), 3u);
}

// An application whose process is named like a browser but that has a bundle id of its own is
// no browser: no lookup, no debounce.
TEST_F(URLManagerTest, AnImpostorNamedLikeABrowserGetsNoLookup) {
  Window impostor = browser(1, 10, "Docs");
  impostor.BundleID = "com.example.impostor";
  EXPECT_EQ(Detect(impostor).Lookups, 0);
  EXPECT_EQ(manager_->ReadURL(impostor, budget_).Lookups, 0);
  EXPECT_TRUE(detector_->Calls().empty());
}

// Window bounds are relative to the virtual desktop; the Accessibility interface reports global
// points. With a display left of the main one the two differ by the origin.
TEST_F(URLManagerTest, LookupsAskForTheWindowInGlobalPoints) {
  URLManagerSettings settings;
  settings.VirtualOrigin = [] { return windows::Point{-1280, -100}; };
  Make(settings);
  detector_->SetDefault(std::string("https://ok.com/a"));
  const Window w = browser(1, 10, "Inbox", Rect{1380, 150, 2180, 750});
  Detect(w);
  manager_->ReadURL(w, budget_);
  redact::BrowserContext ctx;
  manager_->WarmVisibleBrowserCache({browser(2, 10, "Other", Rect{0, 0, 100, 100})}, kCanvas,
                                    budget_, "timer", ctx);
  const std::vector<testing::URLCall> calls = detector_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bounds, (Rect{100, 50, 900, 650}));
  EXPECT_EQ(calls[1].bounds, (Rect{100, 50, 900, 650}));
  EXPECT_EQ(calls[2].bounds, (Rect{-1280, -100, -1180, 0}));
}

TEST_F(URLManagerTest, ATitleChangeDropsTheCachedURLAndFlagsANewWindow) {
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string("https://ok.com/b"));
  Detect(browser(1, 10, "A"));
  clock_.Advance(10s);
  URLDetection got = Detect(browser(1, 10, "B"));
  EXPECT_TRUE(got.NewWindow);
  EXPECT_EQ(got.Lookups, 1);
  EXPECT_EQ(got.URL, "https://ok.com/b");
}

TEST_F(URLManagerTest, AnotherWindowOfTheSameProcessDoesNotReuseItsURL) {
  detector_->Push(std::string("https://ok.com/a"));
  detector_->Push(std::string("https://ok.com/b"));
  Detect(browser(1, 10, "A"));
  URLDetection other = Detect(browser(2, 10, "A"));
  EXPECT_EQ(other.Lookups, 1);
  EXPECT_EQ(other.URL, "https://ok.com/b");
}

TEST_F(URLManagerTest, StartPagesGiveTheSkipMarkerAndLoseTheirCacheEntries) {
  detector_->Push(std::string("https://ok.com/a"));
  const Window w = browser(1, 10, "A");
  Detect(w);
  URLDetection skipped = Detect(browser(1, 10, "Welcome - Start Page"));
  EXPECT_EQ(skipped.URL, "skip_title");
  EXPECT_EQ(skipped.Lookups, 0);
  EXPECT_TRUE(manager_->BuildBrowserContextFromCache({w}, w, "").Context.URLs.empty());
  EXPECT_EQ(Detect(browser(2, 11, "New Tab")).URL, "skip_title");
  EXPECT_EQ(detector_->Calls().size(), 1u);
}

TEST_F(URLManagerTest, InvisibleWindowsAndSpentBudgetsAreNotLookedUp) {
  URLDetection off = manager_->DetectURLForWindow(browser(1, 10, "A"), Rect{}, budget_, "timer");
  EXPECT_EQ(off.Lookups, 0);
  budget_left_ = 0s;
  URLDetection spent = Detect(browser(1, 10, "A"));
  EXPECT_EQ(spent.Lookups, 0);
  EXPECT_TRUE(detector_->Calls().empty());
}

// The manager takes only a detector that reads the window asked for and can be reset: one that
// could answer only the process's front window (maybe another page) cannot be wired in.
static_assert(!std::is_convertible_v<std::shared_ptr<URLDetector>,
                                     std::shared_ptr<ResettableWindowURLDetector>>);
static_assert(std::is_constructible_v<URLManager, std::shared_ptr<ResettableWindowURLDetector>,
                                      URLManagerSettings, base::Logger, base::Clock*>);
static_assert(!std::is_constructible_v<URLManager, std::shared_ptr<URLDetector>,
                                       URLManagerSettings, base::Logger, base::Clock*>);

TEST_F(URLManagerTest, RepeatedTimeoutsEnterSafeModeForTheBackoff) {
  detector_->SetDefault(timeoutError());
  const Window w = browser(1, 10, "A");
  for (int i = 0; i < 4; ++i) Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 0u);
  Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 1u);
  EXPECT_EQ(detector_->Calls().size(), 5u);

  clock_.Advance(119s);
  URLDetection skipped = Detect(w);
  EXPECT_EQ(skipped.Lookups, 0);
  EXPECT_EQ(Lines("Skipping URL detection due to safe mode backoff"), 1u);
  redact::BrowserContext ctx;
  manager_->WarmVisibleBrowserCache({w}, kCanvas, budget_, "timer", ctx);
  EXPECT_EQ(detector_->Calls().size(), 5u);

  clock_.Advance(1s);
  EXPECT_EQ(Detect(w).Lookups, 1);
}

TEST_F(URLManagerTest, AFoundURLEndsARunOfTimeoutsOtherFailuresDoNot) {
  const Window w = browser(1, 10, "A");
  for (int i = 0; i < 4; ++i) detector_->Push(timeoutError());
  detector_->Push(std::string("https://ok.com/a"));
  for (int i = 0; i < 5; ++i) Detect(w);
  clock_.Advance(301s);  // let the found URL expire

  for (int i = 0; i < 4; ++i) detector_->Push(timeoutError());
  detector_->Push(base::Error::New("no address field"));
  detector_->Push(std::string());
  for (int i = 0; i < 6; ++i) Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 0u);

  detector_->Push(timeoutError());
  Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 1u);
}

// A time-out is the lookup's own error, recognised as that error, never by words in a message:
// a detector failure that merely says "timeout" does not push the manager towards safe mode.
TEST_F(URLManagerTest, OnlyTheTimeoutErrorCountsTowardsSafeMode) {
  const Window w = browser(1, 10, "A");
  for (int i = 0; i < 10; ++i) detector_->Push(base::Error::New("ax: operation timeout"));
  for (int i = 0; i < 10; ++i) Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 0u);
  for (int i = 0; i < 5; ++i) detector_->Push(base::Error::WithCause("ax search: gave up", ErrURLDetectTimeout()));
  for (int i = 0; i < 5; ++i) Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 1u);
}

TEST_F(URLManagerTest, SettingsChangeThresholdAndBackoff) {
  URLManagerSettings s;
  s.URLBackoffThreshold = 2;
  s.URLBackoffMin = 10s;
  Make(s);
  detector_->SetDefault(timeoutError());
  const Window w = browser(1, 10, "A");
  Detect(w);
  Detect(w);
  EXPECT_EQ(Lines("Entering URL-detection safe mode due to repeated timeouts"), 1u);
  clock_.Advance(9s);
  EXPECT_EQ(Detect(w).Lookups, 0);
  clock_.Advance(1s);
  EXPECT_EQ(Detect(w).Lookups, 1);
}

TEST_F(URLManagerTest, ResetLeavesSafeModeAndEmptiesCachesButKeepsTheSwitchTime) {
  detector_->Push(std::string("https://ok.com/a"));
  const Window cached = browser(2, 20, "Cached");
  Detect(cached);
  detector_->SetDefault(timeoutError());
  const Window w = browser(1, 10, "A");
  for (int i = 0; i < 5; ++i) Detect(w);
  ASSERT_EQ(Detect(w).Lookups, 0);  // in safe mode

  manager_->Reset();
  EXPECT_EQ(detector_->resets, 1);
  EXPECT_TRUE(manager_->BuildBrowserContextFromCache({cached}, w, "").Context.URLs.empty());
  detector_->SetDefault(std::string("https://ok.com/b"));
  clock_.Advance(100ms);
  const Window switched = browser(3, 30, "New");
  Detect(switched);  // the switch happens here
  manager_->Reset();
  clock_.Advance(400ms);
  URLDetection after = Detect(switched);
  EXPECT_TRUE(after.NewWindow);
  EXPECT_EQ(after.Lookups, 1);  // its cached URL went with the reset
}

TEST_F(URLManagerTest, BrowserContextHoldsOnlyAddressesReadForThisFrame) {
  detector_->Push(std::string("https://ok.com/old"));
  detector_->Push(std::string("https://ok.com/fresh"));
  const Window old_window = browser(1, 10, "Old");
  const Window fresh_window = browser(2, 11, "Fresh", Rect{900, 0, 1400, 600});
  Window notes = browser(3, 12, "Notes", Rect{0, 700, 100, 800});
  notes.BundleID = "com.apple.Notes";
  notes.ProcessName = "Notes";
  Detect(old_window);
  clock_.Advance(1s);
  Detect(fresh_window);
  clock_.Advance(1s);

  const Window fg = notes;
  auto ctx = manager_->BuildBrowserContextFromCache({notes, fresh_window, old_window}, fg,
                                                     "https://fg.com");
  EXPECT_EQ(ctx.Context.URLs, (std::map<int64_t, std::string>{{3, "https://fg.com"}}));
  // Warming reads every visible browser window again for this frame, cached or not; a page
  // whose address changed since its last read is read, but not yet trusted.
  detector_->Push(std::string("https://refused.com/now"));
  detector_->Push(std::string("https://ok.com/old"));
  EXPECT_EQ(manager_->WarmVisibleBrowserCache({notes, fresh_window, old_window}, kCanvas, budget_,
                                              "timer", ctx.Context),
            2);
  EXPECT_EQ(ctx.Context.URLs, (std::map<int64_t, std::string>{{1, "https://ok.com/old"},
                                                               {3, "https://fg.com"}}));
  EXPECT_TRUE(manager_->Switching(fresh_window));
}

// A page behind the front one whose title changed may show the last page's address for a
// moment, and one whose address changed the last page's title (a loading page's title follows
// later): it is not trusted until the app-switch debounce has passed.
TEST_F(URLManagerTest, ABackgroundPageWhoseTitleOrAddressJustChangedStaysOutOfTheContext) {
  struct Case {
    std::string name;
    std::string title, url;  // after the change
  };
  for (const Case& c : std::vector<Case>{{"title", "SECRET-MAIL Inbox", "https://ok.com/a"},
                                         {"address", "Docs", "https://ok.com/b"}}) {
    SCOPED_TRACE(c.name);
    Make({});
    detector_->SetDefault(std::string("https://ok.com/a"));
    const Window before = browser(2, 20, "Docs", Rect{900, 0, 1400, 600});
    Window after = before;
    after.Title = c.title;
    auto warm = [&](const Window& w) {
      redact::BrowserContext ctx;
      manager_->WarmVisibleBrowserCache({w}, kCanvas, budget_, "timer", ctx);
      return ctx.URLs.contains(2);
    };
    EXPECT_TRUE(warm(before));
    detector_->SetDefault(c.url);
    clock_.Advance(1s);
    EXPECT_FALSE(warm(after));
    clock_.Advance(500ms);
    EXPECT_FALSE(warm(after));
    clock_.Advance(1ms);
    EXPECT_TRUE(warm(after));
  }
}

TEST_F(URLManagerTest, WarmingSkipsWindowsAlreadyReadAndBoundsItsLookups) {
  std::vector<Window> list;
  for (uint32_t id = 1; id <= 10; ++id) {
    const int x = static_cast<int>(id) * 100;
    list.push_back(browser(id, 10, "W" + std::to_string(id), Rect{x, 0, x + 90, 90}));
  }
  detector_->SetDefault(std::string());  // every lookup finds nothing
  redact::BrowserContext ctx;
  ctx.URLs[1] = "https://ok.com/fg";  // the foreground window, read already
  EXPECT_EQ(manager_->WarmVisibleBrowserCache(list, kCanvas, budget_, "timer", ctx), 6);
  std::vector<std::string> asked;
  for (const auto& c : detector_->Calls()) asked.push_back(c.title);
  EXPECT_THAT(asked, ::testing::ElementsAre("W2", "W3", "W4", "W5", "W6", "W7"));
}

TEST_F(URLManagerTest, BrowserContextInSafeModeHoldsOnlyTheForegroundURL) {
  detector_->Push(std::string("https://ok.com/a"));
  const Window cached = browser(2, 20, "Cached");
  Detect(cached);
  detector_->SetDefault(timeoutError());
  const Window w = browser(1, 10, "A");
  for (int i = 0; i < 5; ++i) Detect(w);
  EXPECT_TRUE(manager_->BuildBrowserContextFromCache({cached, w}, w, "").Context.URLs.empty());
  EXPECT_EQ(manager_->BuildBrowserContextFromCache({cached, w}, w, "u").Context.URLs,
            (std::map<int64_t, std::string>{{1, "u"}}));
}

TEST_F(URLManagerTest, WarmingStopsAfterThreeURLsAndSkipsWhatItNeedNotAsk) {
  std::vector<Window> list;
  Window notes = browser(9, 90, "Notes", Rect{0, 0, 10, 10});
  notes.BundleID = "com.apple.Notes";
  notes.ProcessName = "Notes";
  list.push_back(notes);                                          // not a browser
  list.push_back(browser(1, 10, "A", Rect{0, 0, 100, 100}));      // lookup fails
  list.push_back(browser(2, 10, "Start Page", Rect{200, 0, 300, 100}));  // skip title
  list.push_back(browser(3, 10, "Hidden", Rect{10, 10, 20, 20}));  // behind window 1
  list.push_back(browser(4, 10, "B", Rect{300, 0, 400, 100}));
  list.push_back(browser(5, 10, "C", Rect{400, 0, 500, 100}));
  list.push_back(browser(6, 10, "D", Rect{500, 0, 600, 100}));
  list.push_back(browser(7, 10, "E", Rect{600, 0, 700, 100}));
  detector_->Push(timeoutError());
  detector_->SetDefault(std::string("https://ok.com/w"));

  redact::BrowserContext ctx;
  manager_->WarmVisibleBrowserCache(list, kCanvas, budget_, "event", ctx);
  EXPECT_TRUE(detector_->Calls().empty());
  manager_->WarmVisibleBrowserCache(list, kCanvas, budget_, "timer", ctx);
  std::vector<std::string> asked;
  for (const auto& c : detector_->Calls()) asked.push_back(c.title);
  EXPECT_THAT(asked, ::testing::ElementsAre("A", "B", "C", "D"));
  EXPECT_EQ(ctx.URLs, (std::map<int64_t, std::string>{
                          {4, "https://ok.com/w"}, {5, "https://ok.com/w"}, {6, "https://ok.com/w"}}));
  // Warming time-outs do not count towards safe mode.
  EXPECT_EQ(Detect(list[1]).Lookups, 1);
}

TEST_F(URLManagerTest, WarmingStopsWhenTheBudgetRunsOut) {
  int calls = 0;
  BudgetFunc shrinking = [&] { return ++calls <= 3 ? 1s : 0s; };
  redact::BrowserContext ctx;
  manager_->WarmVisibleBrowserCache(
      {browser(1, 10, "A", Rect{0, 0, 10, 10}), browser(2, 10, "B", Rect{20, 0, 30, 10})}, kCanvas,
      shrinking, "timer", ctx);
  EXPECT_EQ(detector_->Calls().size(), 1u);
}

}  // namespace
}  // namespace ovel::capture

/*
 * Exercises the persistent screen capturer's C entry points against a simulated capture platform:
 * creation and its failure codes, composing each display's stream onto one canvas, active-window
 * capture, pause and resume, display rebuilds, sleep, snapshot waits and proofs, and release. Each
 * test builds a scene of displays and coloured windows, starts the simulator through the fixture's
 * start, creates a handle, then reads snapshot pixels and inspects the streams, observers and log
 * lines the simulator recorded. Time comes from a manual clock, which the fixture's polling
 * helpers step, and tests of exact deadlines run the blocking call on another thread while
 * stepping the clock to the nanosecond. Tests looping over cases end the Engine in an inner block
 * or a loop body, then reset sim_ so the next start begins from a fresh simulator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <string>

#include "capture/screen/screen_fixture.h"

namespace ovel::capture::screen {
namespace {

using platform::ContentFilter;
using platform::sim::AsyncBehavior;
using platform::sim::SceneDisplay;

// Adds nothing to ScreenSimTest and only gives these tests their own suite name.
class EngineTest : public ScreenSimTest {};

// Moves the clock far on when it goes, so a wait the test gave up on ends before its future is
// destroyed.
struct AdvanceOnExit {
  // Held by reference, so the clock must outlive the guard, which the fixture's clock_ member
  // does.
  base::ManualClock& clock;
  // One hour is far past every deadline these tests set, the longest being 60 s, so a blocked
  // waiter always wakes. Declared after the std::async future, the guard is destroyed first,
  // before that future's destructor blocks on the waiting thread.
  ~AdvanceOnExit() { clock.Advance(std::chrono::hours(1)); }
};

// A colour distinct from the fixture's red, green, background and black, so a probe tells this
// window apart.
constexpr Rgb kBlue{20, 40, 220};

TEST_F(EngineTest, WholeDesktopComposesEveryDisplayAtItsPlace) {
  start(SceneBuilder()
            .Display(1, {0, 0, 1440, 900})
            .Display(2, {1440, 0, 1920, 1080})
            .Window(sceneWindow(11, {100, 100, 200, 100}, kRed))
            .Window(sceneWindow(12, {1400, 500, 100, 50}, kGreen))  // straddles both displays
            .Build());
  // Starts at -1 so the test can tell whether creation wrote a code at all.
  int code = -1;
  Engine e{ovel_pc_create_start_with_config(platform_, &code, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(code, -1) << "success leaves the error code alone";

  ASSERT_TRUE(showsEventually(e.h, 150, 150, kRed));
  ASSERT_TRUE(showsEventually(e.h, 1460, 520, kGreen));
  Snapshot s(ovel_pc_snapshot(e.h));
  // The canvas spans the union of both displays: width 1440 + 1920 = 3360, height the taller 1080,
  // and 3360 pixels × 4 bytes = 13440 bytes per row.
  EXPECT_EQ(s.raw.width, 3360);
  EXPECT_EQ(s.raw.height, 1080);
  EXPECT_EQ(s.raw.bytes_per_row, 13440);

  struct Probe {
    int x, y;
    Rgb colour;
  };
  // Edge probes sit one pixel inside and outside each rectangle; the green window spans x
  // 1400..1499, so 1439 and 1440 check that it continues across the display seam, and y 900 lies
  // below the 900-tall first display, where no stream draws.
  for (const Probe& p : std::vector<Probe>{
           {0, 0, kBackground},       {1439, 899, kBackground}, {100, 100, kRed},
           {299, 199, kRed},          {300, 150, kBackground},  {1439, 520, kGreen},
           {1440, 520, kGreen},       {1499, 549, kGreen},      {3359, 1079, kBackground},
           {10, 900, kBlack},         {1439, 1079, kBlack},  // the strip below the first display
       }) {
    EXPECT_EQ(rgbAt(s.raw, p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
  }
  // Row 1000, column 10, 4 bytes per pixel; with the BGRA format checked below, byte 3 is the
  // alpha.
  const uint8_t* below = s.raw.image + 1000 * s.raw.bytes_per_row + 10 * 4;
  EXPECT_EQ(below[3], 255) << "uncovered canvas is opaque black";

  // Both streams must share one configuration except their size, checked after the loop.
  auto streams = sim_->Streams();
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& st : streams) {
    EXPECT_EQ(st.Filter.FilterKind, ContentFilter::Kind::kDisplayExcludingWindows);
    EXPECT_TRUE(st.Filter.Windows.empty());
    EXPECT_FALSE(st.Configuration.SourceRect.has_value());
    EXPECT_EQ(st.Configuration.QueueDepth, 3);
    EXPECT_EQ(st.Configuration.PixelFormat, platform::kPixelFormatBGRA);
    EXPECT_TRUE(st.Configuration.ShowsCursor);
    // 33'333'333 ns is one thirtieth of a second, i.e. at most 30 frames per second.
    EXPECT_EQ(st.Configuration.MinimumFrameInterval, std::chrono::nanoseconds(33'333'333));
    EXPECT_TRUE(st.HasDelegate);
    EXPECT_EQ(st.OutputQueueLabels, std::vector<std::string>{"run.ovel.capture"});
  }
  // Streams are recorded in display order, so index 0 is the 1440-wide display and index 1 the
  // 1080-tall one.
  EXPECT_EQ(streams[0].Configuration.Width, 1440u);
  EXPECT_EQ(streams[1].Configuration.Height, 1080u);
}

// The canvas origin is the leftmost display edge, x = -1920, so a global x maps to canvas x +
// 1920.
TEST_F(EngineTest, DisplayLeftOfMainShiftsTheCanvas) {
  start(SceneBuilder()
            .Display(1, {0, 0, 1440, 900})
            .Display(2, {-1920, 0, 1920, 1080})
            .Window(sceneWindow(11, {-100, 10, 200, 20}, kBlue))
            .Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  // Global x -100..100 lands at canvas x 1820..2020, across both streams.
  ASSERT_TRUE(showsEventually(e.h, 1820, 10, kBlue));
  ASSERT_TRUE(showsEventually(e.h, 2019, 29, kBlue));
  Snapshot s(ovel_pc_snapshot(e.h));
  EXPECT_EQ(s.raw.width, 3360);
  // One pixel left of the window and one past its right edge, at 1819 and 2020, must stay
  // background.
  EXPECT_EQ(rgbAt(s.raw, 1819, 10), kBackground);
  EXPECT_EQ(rgbAt(s.raw, 2020, 10), kBackground);
}

// A display at a fractional origin: each canvas pixel shows what lies at the point the mask gives
// it (the canvas rectangle's whole origin plus the pixel's place), so a window two points wide
// shows in exactly its two points and its neighbour in none of them, whichever way the origin
// rounds.
TEST_F(EngineTest, ADisplayAtAFractionalOriginShowsInEachPixelItsOwnPoint) {
  // Each case puts the second display at a fractional origin; the last lies left of the first
  // display so the canvas origin is negative.
  struct Case {
    RectD display;
    int canvasX;  // the canvas rectangle's whole origin, as the mask truncates it
  };
  // For {-640.5, ...} the union starts at -640.5, which the mask truncates to -640; the other
  // unions start at the first display's 0.
  for (const Case& c : {Case{{1440.5, 100.5, 640, 480}, 0}, Case{{1440.25, 0, 640, 480}, 0},
                        Case{{1440.75, 0.75, 640, 480}, 0}, Case{{-640.5, 0, 640, 480}, -640}}) {
    SCOPED_TRACE(c.display.X);
    // floor keeps the window on whole points: for X = 1440.5 it gives 1500, for X = -640.5 it
    // gives -641 + 60 = -581. ceil does the same vertically: ceil(100.5) + 70 = 171.
    const double wx = std::floor(c.display.X) + 60;  // whole points
    const double wy = std::ceil(c.display.Y) + 70;
    start(SceneBuilder()
              .Display(1, {0, 0, 1440, 900})
              .Display(2, c.display)
              .Window(sceneWindow(11, {wx, wy, 2, 2}, kGreen))
              .Window(sceneWindow(12, {wx - 10, wy - 10, 30, 30}, kRed))
              .Build());
    OvelPCConfig config = fullscreenConfig();
    config.use_virtual_rect = 1;
    config.virtual_x = c.canvasX;
    // The union is 1440 + 640.5 = 2080.5 wide in every case, truncated to 2080.
    config.virtual_w = 2080;  // the union's width, truncated
    config.virtual_h = 900;
    {
      Engine e{ovel_pc_create_start_with_config(platform_, nullptr, config)};
      ASSERT_NE(e.h, nullptr);
      // Maps the global point to the canvas: for the -640.5 case, -581 - (-640) = 59.
      const int x0 = static_cast<int>(wx) - c.canvasX;
      const int y0 = static_cast<int>(wy);
      // Waits on a red pixel so both windows have been drawn before the 8×8 block is checked.
      ASSERT_TRUE(showsEventually(e.h, x0 - 3, y0, kRed));
      Snapshot s(ovel_pc_snapshot(e.h));
      for (int y = y0 - 3; y < y0 + 5; ++y) {
        for (int x = x0 - 3; x < x0 + 5; ++x) {
          const bool inside = x >= x0 && x < x0 + 2 && y >= y0 && y < y0 + 2;
          EXPECT_EQ(rgbAt(s.raw, x, y), inside ? kGreen : kRed) << "at " << x << "," << y;
        }
      }
    }
    // Resetting the simulator between cases lets the next start begin from a new scene; the Engine
    // was already ended by the inner block above.
    sim_.reset();
  }
}

TEST_F(EngineTest, SnapshotStorageComesFromThePoolAndGoesBackToIt) {
  start(SceneBuilder()
            .Display(1, {0, 0, 1440, 900})
            .Window(sceneWindow(11, {10, 10, 20, 20}, kRed))
            .Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 10, 10, kRed));
  // Counts the snapshot's storage requests and returns, to show where a snapshot's buffer comes
  // from and when it goes back.
  CountingPool pool;
  {
    Snapshot s(ovel_pc_snapshot(e.h, &pool));
    ASSERT_NE(s.raw.image, nullptr);
    EXPECT_EQ(pool.gets.load(), 1);
    // Capacity may exceed the image but must hold at least 1440 × 900 × 4 = 5,184,000 bytes.
    EXPECT_GE(s.raw.capacity, size_t{900} * 1440 * 4);
    EXPECT_EQ(rgbAt(s.raw, 29, 29), kRed);
    EXPECT_EQ(rgbAt(s.raw, 30, 30), kBackground);
    // The returned count rises only when the Snapshot goes out of scope at the block's end.
    EXPECT_EQ(pool.puts.load(), 0) << "held until freed";
  }
  EXPECT_EQ(pool.puts.load(), 1);
}

TEST_F(EngineTest, ActiveWindowShowsTheWindowAloneFromTheDisplayHoldingMostOfIt) {
  struct Case {
    std::string name;
    RectD bounds;
    uint32_t display;
    RectD source;
    // In the second case the window spans x 1140..1939: 300 points on display 1 and 500 on display
    // 2, so display 2 is chosen and its leftmost 300 pixels stay black.
    Rgb left_edge;  // the part on another display than the stream's is not shown
  };
  for (const Case& c : std::vector<Case>{
           {"inside", {100, 50, 800, 600}, 1, {100, 50, 800, 600}, kGreen},
           {"mostly on the second", {1140, 100, 800, 600}, 2, {-300, 100, 800, 600}, kBlack},
       }) {
    SCOPED_TRACE(c.name);
    start(SceneBuilder()
              .Display(1, {0, 0, 1440, 900})
              .Display(2, {1440, 0, 1920, 1080})
              .Window(sceneWindow(7, {c.bounds.X + 350, c.bounds.Y, 100, 100}, kBlue))  // covers it
              .Window(sceneWindow(21, c.bounds, kGreen))
              .Build());
    {
    Engine e{ovel_pc_create_start_with_config(platform_, nullptr, activeWindowConfig(21, c.bounds))};
    ASSERT_NE(e.h, nullptr);
    ASSERT_TRUE(showsEventually(e.h, 799, 599, kGreen));
    Snapshot s(ovel_pc_snapshot(e.h));
    EXPECT_EQ(s.raw.width, 800);
    EXPECT_EQ(s.raw.height, 600);
    // Its own pixels even where another window covers it.
    EXPECT_EQ(rgbAt(s.raw, 360, 10), kGreen);
    EXPECT_EQ(rgbAt(s.raw, 0, 0), c.left_edge);
    EXPECT_EQ(rgbAt(s.raw, 799, 599), kGreen);

    auto streams = sim_->Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].Filter.FilterKind, ContentFilter::Kind::kDisplayIncludingWindows);
    // The source rectangle is relative to the chosen display: 1140 - 1440 = -300 in the second
    // case.
    EXPECT_EQ(streams[0].Filter.Display.DisplayId, c.display);
    ASSERT_EQ(streams[0].Filter.Windows.size(), 1u);
    EXPECT_EQ(streams[0].Filter.Windows[0].WindowId, 21u);
    EXPECT_EQ(streams[0].Configuration.SourceRect, c.source);
    EXPECT_EQ(streams[0].Configuration.Width, 800u);
    EXPECT_EQ(streams[0].Configuration.Height, 600u);
    }
    sim_.reset();
  }
}

TEST_F(EngineTest, CreationFailuresReportTheirCode) {
  struct Case {
    std::string name;
    OvelPCConfig config;
    // Default for cases that do not set a content behaviour; cases listing {} construct the
    // behaviour from empty braces instead.
    AsyncBehavior content = AsyncBehavior::Immediate();
    bool add_output_fails = false;
    bool no_displays = false;
    // Expected code: 5 for every bad window, 3 when fetching content fails, 4 with no displays, 7
    // when no stream output can be added.
    int code;
  };
  OvelPCConfig override_empty;
  override_empty.use_virtual_rect = 1;  // an empty override falls back to the displays
  // A width of 0.5 is positive yet under one point, so it is rejected like zero width.
  OvelPCConfig half_point = activeWindowConfig(21, {100, 100, 0.5, 300});
  for (const Case& c : std::vector<Case>{
           {"window not listed", activeWindowConfig(99, {0, 0, 10, 10}), {}, false, false, 5},
           {"window number 0", activeWindowConfig(0, {0, 0, 10, 10}), {}, false, false, 5},
           {"zero-width window", activeWindowConfig(21, {0, 0, 0, 10}), {}, false, false, 5},
           {"window under one point wide", half_point, {}, false, false, 5},
           {"content error", fullscreenConfig(), AsyncBehavior::Failing("nope"), false, false, 3},
           {"no displays", fullscreenConfig(), {}, false, true, 4},
           {"no stream added", fullscreenConfig(), {}, true, false, 7},
           {"empty override", override_empty, {}, true, false, 7},
       }) {
    SCOPED_TRACE(c.name);
    start(SceneBuilder().Display(1, {0, 0, 1440, 900}).Window(sceneWindow(21, {0, 0, 50, 50}, kRed)).Build());
    sim_->SetShareableContentBehavior(c.content);
    sim_->SetAddStreamOutputFails(c.add_output_fails);
    if (c.no_displays) sim_->SetDisplays({});
    // Zero rather than -1 here, since each case checks that a specific code was written.
    int code = 0;
    OvelPCHandle h = ovel_pc_create_start_with_config(platform_, &code, c.config);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(code, c.code);
    // A failed creation must leave nothing behind: no running stream, reconfiguration callback or
    // sleep observer.
    EXPECT_EQ(sim_->RunningStreamCount(), 0u);
    EXPECT_EQ(sim_->ReconfigurationCallbackCount(), 0u);
    EXPECT_EQ(sim_->ObserverCount(platform::WorkspaceNotification::kWillSleep), 0u);
    if (c.content.Kind == AsyncBehavior::Mode::kError) {
      auto lines = sim_->SystemLogLines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Error getting shareable content: nope"),
                lines.end());
    }
    if (c.add_output_fails) {
      auto lines = sim_->SystemLogLines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // rfind at position 0 is a prefix test, since the system's message follows the colon.
        return l.rfind("Failed to add stream output: ", 0) == 0;
      }));
    }
    sim_.reset();
  }
}

// Every entry point takes a null handle; the snapshot then has no image and zero width.
TEST_F(EngineTest, NullHandleIsHarmless) {
  Snapshot s(ovel_pc_snapshot(nullptr));
  EXPECT_EQ(s.raw.image, nullptr);
  EXPECT_EQ(s.raw.width, 0);
  EXPECT_FALSE(ovel_pc_is_paused(nullptr));
  ovel_pc_pause(nullptr);
  ovel_pc_resume(nullptr);
  ovel_pc_stop_release(nullptr);
}

TEST_F(EngineTest, ThinDisplayGetsNoStream) {
  // The second display is only 0.5 points wide, so one stream is made, for display 1.
  start(SceneBuilder().Display(1, {0, 0, 1440, 900}).Display(2, {1440, 0, 0.5, 900}).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_EQ(streamsCreated(), 1u);
  EXPECT_EQ(sim_->Streams()[0].Filter.Display.DisplayId, 1u);
}

TEST_F(EngineTest, OverrideRectangleClipsDisplaysThatReachPastIt) {
  // The override lags behind a display change: the second display now reaches past it.
  start(SceneBuilder()
            .Display(1, {0, 0, 1440, 900})
            .Display(2, {1440, 0, 1920, 1080})
            .Window(sceneWindow(11, {1500, 10, 100, 100}, kRed))
            .Build());
  OvelPCConfig c = fullscreenConfig();
  c.use_virtual_rect = 1;
  // The override is narrower than the 3360-wide union: only 1600 - 1440 = 160 columns of display 2
  // fit.
  c.virtual_w = 1600;
  c.virtual_h = 900;
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, c)};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 1500, 10, kRed));
  Snapshot s(ovel_pc_snapshot(e.h));
  EXPECT_EQ(s.raw.width, 1600);
  EXPECT_EQ(s.raw.height, 900);
  // The window spans y 10..109 and reaches x 1599, the override's last column, so 1599,109 is red
  // and 1599,110 background.
  EXPECT_EQ(rgbAt(s.raw, 1599, 109), kRed);
  EXPECT_EQ(rgbAt(s.raw, 1599, 110), kBackground);
  auto streams = sim_->Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].Configuration.SourceRect, (RectD{0, 0, 160, 900}));
  EXPECT_EQ(streams[1].Configuration.Width, 160u);
}

TEST_F(EngineTest, DisplayChangesWithin200msCauseOneRebuildWithTheNewLayout) {
  start(SceneBuilder().Display(1, {0, 0, 1440, 900}).Window(sceneWindow(11, {0, 0, 10, 10}, kRed)).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 5, 5, kRed));
  // One callback registered by the start, so a rebuild that re-registered it would show up as
  // more.
  EXPECT_EQ(sim_->ReconfigurationCallbackCount(), 1u);

  // Begin and end callbacks plus the screen-parameter notification: three triggers.
  sim_->SetDisplays({SceneDisplay{1, {0, 0, 1440, 900}}, SceneDisplay{2, {1440, 0, 800, 600}}});
  settleDisplayChange();
  // One stream from the start plus two from a single rebuild; separate rebuilds per trigger would
  // create more.
  EXPECT_EQ(streamsCreated(), 3u) << "one rebuild with a stream per display";
  EXPECT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 2; }));
  ASSERT_TRUE(showsEventually(e.h, 5, 5, kRed));
  Snapshot s(ovel_pc_snapshot(e.h));
  // The new layout's width: 1440 + 800 = 2240.
  EXPECT_EQ(s.raw.width, 2240);
  EXPECT_TRUE(eventually([&] { return sim_->Streams()[0].Released; }))
      << "the old stream was given up";

  // A later change schedules another rebuild.
  sim_->SetDisplays({SceneDisplay{1, {0, 0, 1440, 900}}});
  settleDisplayChange();
  // One stream more, for the single remaining display.
  EXPECT_EQ(streamsCreated(), 4u);
  ASSERT_TRUE(eventually([&] {
    Snapshot t(ovel_pc_snapshot(e.h));
    return t.raw.width == 1440;
  }));
}

TEST_F(EngineTest, SleepDropsTheCanvasAndWakeDoesNotRebuild) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 0, 0, kBackground));

  sim_->Sleep();
  // RunUntilIdle returning more than zero shows the sleep notification's work has run.
  ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));
  Snapshot asleep(ovel_pc_snapshot(e.h));
  EXPECT_EQ(asleep.raw.image, nullptr);
  // A stream's stop completes on the capture service's queue, after the sleep handler returned.
  EXPECT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 0; }));
  // Sleep removes the reconfiguration callback and registers no wake observer, which is why waking
  // below starts nothing.
  EXPECT_EQ(sim_->ReconfigurationCallbackCount(), 0u);
  EXPECT_EQ(sim_->ObserverCount(platform::WorkspaceNotification::kDidWake), 0u);

  sim_->Wake();
  sim_->RunUntilIdle();
  // Waiting one second past the wake still yields no snapshot and no new stream.
  clock_.Advance(std::chrono::seconds(1));
  sim_->RunUntilIdle();
  Snapshot awake(ovel_pc_snapshot(e.h));
  EXPECT_EQ(awake.raw.image, nullptr);
  EXPECT_EQ(streamsCreated(), 1u);
}

TEST_F(EngineTest, RebuildScheduledBeforeSleepDoesNotReviveTheEngine) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  sim_->SetDisplays({SceneDisplay{1, {0, 0, 800, 600}}});
  // The display change is handled and a rebuild is scheduled but not yet due.
  ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));  // rebuild now pending
  sim_->Sleep();
  ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));
  // 200 ms is the rebuild delay from the earlier test's name; the rebuild must not run after
  // sleep, so no second stream appears.
  clock_.Advance(std::chrono::milliseconds(200));
  sim_->RunUntilIdle();
  EXPECT_EQ(streamsCreated(), 1u);
  EXPECT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 0; }));
  Snapshot s(ovel_pc_snapshot(e.h));
  EXPECT_EQ(s.raw.image, nullptr);
}

TEST_F(EngineTest, PauseStopsStreamsAndResumeWaitsForTheirNextFrame) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Window(sceneWindow(11, {0, 0, 10, 10}, kRed)).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 5, 5, kRed));

  ovel_pc_pause(e.h);
  EXPECT_TRUE(ovel_pc_is_paused(e.h));
  EXPECT_EQ(sim_->RunningStreamCount(), 0u);
  ovel_pc_pause(e.h);  // a second pause returns at once
  // The repeated pause sent no second stop request to the stream.
  EXPECT_EQ(sim_->Streams()[0].StopRequests, 1);

  // While paused the canvas may be older than the screen: nothing is handed out.
  sim_->UpdateWindow(11, [](SceneWindow& w) { w.Fill = kGreen; });
  Snapshot paused(ovel_pc_snapshot(e.h));
  EXPECT_EQ(paused.raw.image, nullptr);

  // The first snapshot after the resume shows a frame of the resumed stream, never the old one.
  ovel_pc_resume(e.h);
  EXPECT_FALSE(ovel_pc_is_paused(e.h));
  EXPECT_EQ(sim_->RunningStreamCount(), 1u);
  // whileAdvancing steps the clock 10 ms at a time while the call waits, so the resumed stream can
  // deliver.
  Snapshot resumed(whileAdvancing([&] { return ovel_pc_snapshot(e.h); }, std::chrono::milliseconds(10)));
  ASSERT_NE(resumed.raw.image, nullptr);
  EXPECT_EQ(rgbAt(resumed.raw, 5, 5), kGreen);
  ovel_pc_resume(e.h);  // not paused: nothing
  // Two start requests: the creation and the one real resume.
  EXPECT_EQ(sim_->Streams()[0].StartRequests, 2);
}

TEST_F(EngineTest, SnapshotWaitsForAFrameOfEveryStreamOfALaggingService) {
  platform::sim::Scene scene = SceneBuilder()
                                   .Display(1, {0, 0, 640, 480})
                                   .Display(2, {640, 0, 640, 480})
                                   .Window(sceneWindow(11, {0, 0, 10, 10}, kRed))
                                   .Window(sceneWindow(12, {700, 0, 10, 10}, kBlue))
                                   .Build();
  // Each stream delivers its first frame 300 ms after it starts.
  scene.FrameDelayMs = 300;
  start(std::move(scene));
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);

  // The frames come 300 ms after the start: the snapshot waits for both instead of answering the
  // black canvas or one display alone.
  base::Duration waited{0};
  Snapshot first(whileAdvancing([&] { return ovel_pc_snapshot(e.h); },
                                std::chrono::milliseconds(20), &waited));
  ASSERT_NE(first.raw.image, nullptr);
  // waited reports how far the clock was stepped before the snapshot answered.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(rgbAt(first.raw, 5, 5), kRed);
  // x 645 is display 2's background and x 705 its blue window, so both displays' frames are in.
  EXPECT_EQ(rgbAt(first.raw, 645, 5), kBackground);
  EXPECT_EQ(rgbAt(first.raw, 705, 5), kBlue);

  // Paused, then the red window goes: the resumed snapshot never shows it.
  ovel_pc_pause(e.h);
  // Closed while paused, so a snapshot without red proves it came from frames after the resume.
  sim_->CloseWindow(11);
  ovel_pc_resume(e.h);
  Snapshot after(whileAdvancing([&] { return ovel_pc_snapshot(e.h); },
                                std::chrono::milliseconds(20)));
  ASSERT_NE(after.raw.image, nullptr);
  EXPECT_EQ(rgbAt(after.raw, 5, 5), kBackground);
  EXPECT_EQ(rgbAt(after.raw, 705, 5), kBlue);
}

// The wait for fresh frames ends exactly at the earlier of the first-frame time-out (after the
// streams started) and the group-wait time-out (after the capture began), never before.
TEST_F(EngineTest, SnapshotWithoutFreshFramesIsWithheldExactlyAtTheEarlierTimeOut) {
  struct Case {
    std::string name;
    double firstFrameMs;
    double groupWaitMs;
    base::Duration deadline;
  };
  for (const Case& c : std::vector<Case>{
           {"first_frame", 400, 2500, std::chrono::milliseconds(400)},
           {"group_wait", 2000, 300, std::chrono::milliseconds(300)},
           {"defaults", 0, 0, std::chrono::milliseconds(2000)},
       }) {
    SCOPED_TRACE(c.name);
    start(SceneBuilder().Display(1, {0, 0, 640, 480}).Window(sceneWindow(11, {0, 0, 10, 10}, kRed)).Build());
    // Starts never complete, so no frame ever arrives and only a time-out can end the snapshot's
    // wait.
    sim_->SetStartCaptureBehavior(AsyncBehavior::Never());  // the stream never delivers
    OvelPCConfig config = fullscreenConfig();
    config.first_frame_timeout_ms = c.firstFrameMs;
    config.group_wait_timeout_ms = c.groupWaitMs;
    Engine e{ovel_pc_create_start_with_config(platform_, nullptr, config)};
    ASSERT_NE(e.h, nullptr);
    // Passed as the capture's start, so the group-wait time-out counts from this instant.
    const base::TimePoint asked = clock_.Now();
    auto snapshot = std::async(std::launch::async, [&] { return ovel_pc_snapshot(e.h, nullptr, asked); });
    AdvanceOnExit unblock{clock_};  // a waiter that missed its deadline ends with the test
    // Ensures the waiting thread has set its deadline timer before the clock moves; advancing
    // earlier would let the deadline be set after the jump.
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the wait's deadline
    // Leaves the clock one nanosecond short of the deadline, where the call must still be blocked.
    clock_.Advance(c.deadline - std::chrono::nanoseconds(1));
    EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "still waiting 1 ns before the time-out";
    clock_.Advance(std::chrono::nanoseconds(1));
    // The single nanosecond more must release it; ten real seconds only bound a thread that never
    // wakes.
    ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Snapshot s(snapshot.get());
    EXPECT_EQ(s.raw.image, nullptr) << "the black canvas is never handed out";
    auto lines = sim_->SystemLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Snapshot withheld: not every stream delivered a frame since it started"),
              lines.end());
  }
}

// Long after the streams started, the first-frame time-out no longer bounds a snapshot's wait
// for samples of the moment asked for.
TEST_F(EngineTest, ASnapshotLongAfterTheStartWaitsForSamplesOfTheMomentAsked) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Window(sceneWindow(11, {0, 0, 10, 10}, kRed)).Build());
  OvelPCConfig config = fullscreenConfig();
  // Only 100 ms, so the 1 s advance below puts the later snapshot well past it.
  config.first_frame_timeout_ms = 100;
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, config)};
  ASSERT_NE(e.h, nullptr);
  // The run's first frame has come (its delivery is asynchronous): only then is the first-frame
  // time-out out of the way.
  Snapshot first(whileAdvancing([&] { return ovel_pc_snapshot(e.h); }, std::chrono::milliseconds(5)));
  ASSERT_NE(first.raw.image, nullptr);
  clock_.Advance(std::chrono::seconds(1));
  const base::TimePoint now = clock_.Now();
  // Passing now as both times asks for samples of the current moment; a red frame comes back
  // although the first-frame time-out is long over.
  Snapshot s(whileAdvancing([&] { return ovel_pc_snapshot(e.h, nullptr, now, now); },
                            std::chrono::milliseconds(5)));
  ASSERT_NE(s.raw.image, nullptr);
  EXPECT_EQ(rgbAt(s.raw, 5, 5), kRed);
}

// A snapshot is proven at a moment when, up to the first sample shown at or after it, its
// streams sent only idle samples; a complete frame in between means the screen changed.
TEST_F(EngineTest, ProofOfASnapshotAtAMoment) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    // Run after the snapshot and before the moment is taken, so it falls between them.
    std::function<void()> change;  // between the snapshot and the moment
    SnapshotProof proof;
    bool video = false;  // the blue window plays a video all along
  };
  for (const Case& c : std::vector<Case>{
           {"idle samples after the moment", [] {}, SnapshotProof::kProven},
           {"a window moved in between",
            [&] { sim_->MoveWindow(11, {100, 100, 10, 10}); }, SnapshotProof::kChanged},
           {"a video plays", [] {}, SnapshotProof::kChangedWhileBusy, true},
           {"the displays changed and changed back in between",
            [&] {
              sim_->SetDisplays({SceneDisplay{1, {0, 0, 800, 600}}});
              // The layout ends as it began, yet the proof must report kRearranged rather than
              // kProven.
              sim_->SetDisplays({SceneDisplay{1, {0, 0, 640, 480}}});
            },
            SnapshotProof::kRearranged},
       }) {
    SCOPED_TRACE(c.name);
    SceneWindow video = sceneWindow(12, {300, 300, 50, 50}, kBlue);
    video.Changing = c.video;
    start(SceneBuilder()
              .Display(1, {0, 0, 640, 480})
              .Window(sceneWindow(11, {0, 0, 10, 10}, kRed))
              .Window(video)
              .Build());
    Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
    ASSERT_NE(e.h, nullptr);
    // Lets the streams send some idle samples before the snapshot is asked for.
    clock_.Advance(milliseconds(200));  // a few idle samples
    const base::TimePoint asked = clock_.Now();
    Snapshot snap(whileAdvancing([&] { return ovel_pc_snapshot(e.h, nullptr, asked, asked); },
                                 milliseconds(5)));
    ASSERT_NE(snap.raw.image, nullptr);
    EXPECT_EQ(rgbAt(snap.raw, 5, 5), kRed);
    c.change();
    clock_.Advance(milliseconds(5));
    const base::TimePoint moment = clock_.Now();
    // The proof is an int that the test casts to SnapshotProof.
    const int proof = whileAdvancing([&] { return ovel_pc_prove_snapshot(e.h, moment, asked); },
                                     milliseconds(5));
    EXPECT_EQ(static_cast<SnapshotProof>(proof), c.proof);
  }
}

// No sample shown at or after the moment before the group-wait time-out: nothing is proven, and
// the answer comes exactly at that time-out.
TEST_F(EngineTest, ProofWithoutASampleInTimeEndsExactlyAtTheGroupWait) {
  platform::sim::Scene scene =
      SceneBuilder().Display(1, {0, 0, 640, 480}).Window(sceneWindow(11, {0, 0, 10, 10}, kRed)).Build();
  // Frames arrive 10 s late, so no sample shown at or after the moment comes within the 300 ms
  // left.
  scene.FrameDelayMs = 10'000;  // a service far behind the screen
  start(std::move(scene));
  OvelPCConfig config = fullscreenConfig();
  config.first_frame_timeout_ms = 60'000;
  config.group_wait_timeout_ms = 60'000;
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, config)};
  ASSERT_NE(e.h, nullptr);
  Snapshot snap(whileAdvancing([&] { return ovel_pc_snapshot(e.h); }, std::chrono::milliseconds(100)));
  ASSERT_NE(snap.raw.image, nullptr);
  // The proof's wait counts from a capture that began 59.7 s ago: 300 ms are left.
  const base::TimePoint asked = clock_.Now() - std::chrono::milliseconds(59'700);
  const base::TimePoint moment = clock_.Now();
  auto proof = std::async(std::launch::async,
                          [&] { return ovel_pc_prove_snapshot(e.h, moment, asked); });
  AdvanceOnExit unblock{clock_};  // a waiter that missed its deadline ends with the test
  // Polls until the proof is still running and some timer is pending on the clock.
  ASSERT_TRUE(eventually([&] { return proof.wait_for(std::chrono::milliseconds(1)) ==
                                          std::future_status::timeout &&
                                      clock_.PendingTimers() > 0; }));
  // A real sleep, since a pending timer alone does not show the thread has begun its timed wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach its wait
  // One nanosecond short of the 300 ms, where the proof must still be waiting.
  clock_.Advance(std::chrono::milliseconds(300) - std::chrono::nanoseconds(1));
  EXPECT_EQ(proof.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(std::chrono::nanoseconds(1));
  ASSERT_EQ(proof.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(static_cast<SnapshotProof>(proof.get()), SnapshotProof::kNoSample);
}

// On the whole desktop a display whose stream cannot start stays black and the others are
// still captured, through pauses and resumes, with one log line for the failed display; when
// every display fails there is no snapshot.
TEST_F(EngineTest, AFailedDisplayStreamLeavesItsAreaBlackAndTheOthersCaptured) {
  for (bool allFail : {false, true}) {
    SCOPED_TRACE(allFail ? "every display fails" : "one display fails");
    platform::sim::Scene scene = SceneBuilder()
                                     .Display(1, {0, 0, 640, 480})
                                     .Display(2, {640, 0, 640, 480})
                                     .Window(sceneWindow(11, {10, 10, 20, 20}, kRed))
                                     .Window(sceneWindow(12, {700, 10, 20, 20}, kGreen))
                                     .Build();
    // Display 2 always fails; display 1 fails too only in the all-fail case.
    scene.Displays[1].CaptureFails = true;
    scene.Displays[0].CaptureFails = allFail;
    start(std::move(scene));
    Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
    ASSERT_NE(e.h, nullptr);
    // Three rounds with a pause and resume between them, to show the failed display stays black
    // and logs nothing more.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Snapshot s(whileAdvancing([&] { return ovel_pc_snapshot(e.h); }, std::chrono::milliseconds(5)));
      if (allFail) {
        EXPECT_EQ(s.raw.image, nullptr);
        break;
      }
      ASSERT_NE(s.raw.image, nullptr);
      EXPECT_EQ(rgbAt(s.raw, 15, 15), kRed);
      // x 705 is the green window on the failed display, which must read black.
      EXPECT_EQ(rgbAt(s.raw, 705, 15), kBlack) << "the failed display's window";
      EXPECT_EQ(rgbAt(s.raw, 900, 300), kBlack) << "the failed display's background";
      ovel_pc_pause(e.h);
      ovel_pc_resume(e.h);
    }
    auto lines = sim_->SystemLogLines();
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Display stream failed", 0) == 0;
    });
    // Two lines only when both displays fail; with one failure, the three rounds still leave a
    // single line.
    EXPECT_EQ(failed, allFail ? 2 : 1) << "one line per failed display and rebuild";
    // Any line containing "stream error" would mean a failed stream was paused or resumed.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("stream error") != std::string::npos; }),
              0) << "a failed stream is neither paused nor resumed";
  }
}

TEST_F(EngineTest, RebuildWithoutStreamsAnswersNoSnapshot) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Build());
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  ASSERT_TRUE(showsEventually(e.h, 5, 5, kBackground));
  // Set before the change so the rebuild's stream cannot add its output.
  sim_->SetAddStreamOutputFails(true);
  sim_->SetDisplays({SceneDisplay{1, {0, 0, 800, 600}}});
  settleDisplayChange();
  // A second stream was created by the rebuild even though it cannot deliver.
  EXPECT_EQ(streamsCreated(), 2u);
  Snapshot s(ovel_pc_snapshot(e.h));
  EXPECT_EQ(s.raw.image, nullptr) << "the rebuilt canvas is black and no stream will fill it";
}

TEST_F(EngineTest, StopReleaseGivesUpEverything) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Display(2, {640, 0, 640, 480}).Build());
  // A bare handle rather than an Engine, since the test itself releases it and must not release it
  // twice.
  OvelPCHandle h = ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 2; }));
  // One observer of screen-parameter changes, so release is seen removing it.
  EXPECT_EQ(sim_->ObserverCount(platform::WorkspaceNotification::kScreenParametersChanged), 1u);
  ovel_pc_stop_release(h);
  // The observers and callbacks go at once; the streams' stops complete on the service's queue.
  EXPECT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 0; }));
  EXPECT_EQ(sim_->ReconfigurationCallbackCount(), 0u);
  for (auto n : {platform::WorkspaceNotification::kWillSleep, platform::WorkspaceNotification::kDidWake,
                 platform::WorkspaceNotification::kScreenParametersChanged}) {
    EXPECT_EQ(sim_->ObserverCount(n), 0u);
  }
  // Every stream ever recorded, the one per display, must end released.
  EXPECT_TRUE(eventually([&] {
    auto all = sim_->Streams();
    return std::all_of(all.begin(), all.end(), [](const auto& st) { return st.Released; });
  }));
}

}  // namespace
}  // namespace ovel::capture::screen

/*
 * Checks the screen capturer from NewScreenCapturer against a simulated desktop. Most tests build
 * a scene of displays and coloured windows, create a capturer with a default strategy and a
 * counting buffer pool, then call CaptureScreen and check image pixels, how many streams the
 * simulator created and whether old ones were released. Requests come from the activeWindow and
 * fullscreen helpers, and captureShowing retries until an expected colour appears because frames
 * reach the canvas asynchronously. Loops over cases reset capturer_ and then sim_ at the end of
 * each pass, in the order TearDown uses, so the next pass starts from nothing.
 */
#include "capture/screen/capturer.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "capture/screen/screen_fixture.h"

namespace ovel::capture::screen {
namespace {

using platform::ContentFilter;


// Holds the capturer under test and the pool it draws image storage from; the simulator,
// platform_, clock_ and the scene helpers are used here but not declared in this class.
class CapturerTest : public ScreenSimTest {
 protected:
  void TearDown() override {
    capturer_.reset();  // before the desktop whose facilities it uses
    sim_.reset();
  }

  // A desktop of one 1440 x 900 display with window 21 (green) in front of window 22 (red).
  void startDesktop(std::string default_strategy) {
    // Window 21 covers x 100..499, y 50..349 and window 22 covers x 300..899, y 200..599; they
    // overlap on 300..499 x 200..349, where the green one shows, and the tests pick pixels on
    // either side of these edges.
    start(SceneBuilder()
              .Display(1, {0, 0, 1440, 900})
              .Window(sceneWindow(21, {100, 50, 400, 300}, kGreen))
              .Window(sceneWindow(22, {300, 200, 600, 400}, kRed))
              .Build());
    // An empty request Strategy falls back to this default when no named strategy came before it
    // (see EmptyStrategyFollowsTheLatestNamedOne).
    capturer_ = NewScreenCapturer(platform_, std::move(default_strategy), &pool_);
  }

  // Time-outs and the virtual rectangle stay at their defaults; the engine-reuse test shows they
  // do not decide which engine serves a request.
  static CaptureStrategyConfig activeWindow(uint32_t id, base::Rect bounds) {
    CaptureStrategyConfig c;
    c.Strategy = "active_window";
    c.WindowID = id;
    c.Bounds = bounds;
    return c;
  }
  static CaptureStrategyConfig fullscreen() {
    CaptureStrategyConfig c;
    c.Strategy = "fullscreen";
    return c;
  }

  // Captures until the image shows colour at (x, y) (frames reach the canvas asynchronously).
  base::RgbaImage captureShowing(const CaptureStrategyConfig& request, int x, int y, Rgb colour) {
    base::RgbaImage last;
    // Failed captures and images too small to hold (x, y) count as misses; last keeps the latest
    // successful image, and that is what is returned.
    eventually([&] {
      auto r = capturer_->CaptureScreen(request);
      if (!r.ok()) return false;
      last = std::move(r).value();
      // The size check comes first so rgbAt is never asked for a pixel outside the image.
      return x < last.Width() && y < last.Height() && rgbAt(last, x, y) == colour;
    });
    return last;
  }

  // Counts buffer gets and puts so tests can check every image's storage came back; declared
  // before capturer_, so it is destroyed after it.
  CountingPool pool_;
  std::unique_ptr<capture::ScreenCapturer> capturer_;
};

TEST_F(CapturerTest, ActiveWindowImageHoldsTheWindowsOwnPixelsFromThePool) {
  startDesktop("active_window");
  const auto request = activeWindow(22, base::Rect::FromXYWH(300, 200, 600, 400));
  {
    // 599,399 is the bottom-right pixel of the 600 x 400 window, and 2400 = 600 x 4 bytes, so rows
    // carry no padding.
    base::RgbaImage img = captureShowing(request, 599, 399, kRed);
    ASSERT_FALSE(img.Empty());
    EXPECT_EQ(img.Bounds(), base::Rect::FromXYWH(0, 0, 600, 400));
    EXPECT_EQ(img.Stride(), 2400);
    EXPECT_EQ(rgbAt(img, 0, 0), kRed) << "the window in front does not cover it";
    EXPECT_GE(pool_.gets.load(), 1);
  }
  EXPECT_EQ(pool_.puts.load(), pool_.gets.load()) << "every image's storage went back";
  EXPECT_EQ(streamsCreated(), 1u) << "one engine serves every capture";
}

TEST_F(CapturerTest, WholeDesktopImageShowsEveryWindowInOrder) {
  startDesktop("fullscreen");
  // 899,599 is window 22's last pixel; 499,349 is window 21's last pixel and still green over 22,
  // 500,349 lies just right of it inside 22, and 99,50 just left of 21.
  base::RgbaImage img = captureShowing(fullscreen(), 899, 599, kRed);
  ASSERT_EQ(img.Width(), 1440);
  ASSERT_EQ(img.Height(), 900);
  EXPECT_EQ(rgbAt(img, 100, 50), kGreen);
  EXPECT_EQ(rgbAt(img, 350, 250), kGreen) << "the front window covers the one behind";
  EXPECT_EQ(rgbAt(img, 499, 349), kGreen);
  EXPECT_EQ(rgbAt(img, 500, 349), kRed);
  EXPECT_EQ(rgbAt(img, 99, 50), kBackground);
}

TEST_F(CapturerTest, OnlyStrategyWindowAndBoundsMakeANewEngine) {
  // Each case starts a fresh desktop, captures base_request once to create stream 0, applies its
  // edit and captures again; new_engine says whether that second capture built a second stream and
  // let the first go.
  const auto base_request = activeWindow(21, base::Rect::FromXYWH(100, 50, 400, 300));
  struct Case {
    std::string name;
    void (*edit)(CaptureStrategyConfig&);
    bool new_engine;
  };
  for (const Case& c : std::vector<Case>{
           {"same request", [](CaptureStrategyConfig&) {}, false},
           {"time-outs", [](CaptureStrategyConfig& r) {
              r.StartTimeout = std::chrono::seconds(5);
              r.FirstFrameTimeout = std::chrono::seconds(1);
              r.GroupWaitTimeout = std::chrono::seconds(1);
            }, false},
           {"virtual rectangle", [](CaptureStrategyConfig& r) {
              r.UseVirtualRect = true;
              r.VirtualRect = base::Rect::FromXYWH(0, 0, 10, 10);
            }, false},
           {"window id", [](CaptureStrategyConfig& r) { r.WindowID = 22; }, true},
           {"bounds by one point", [](CaptureStrategyConfig& r) { r.Bounds.Right += 1; }, true},
           {"strategy", [](CaptureStrategyConfig& r) { r.Strategy = "fullscreen"; }, true},
           {"empty strategy", [](CaptureStrategyConfig& r) { r.Strategy.clear(); }, true},
       }) {
    SCOPED_TRACE(c.name);
    startDesktop("active_window");
    ASSERT_TRUE(capturer_->CaptureScreen(base_request).ok());
    ASSERT_EQ(streamsCreated(), 1u);
    // A copy per case; time-outs and the virtual rectangle keep the engine, while window, bounds
    // one point wider, and strategy rebuild it, clearing it to empty included, even with an
    // active_window default here.
    CaptureStrategyConfig next = base_request;
    c.edit(next);
    auto r = capturer_->CaptureScreen(next);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(streamsCreated(), c.new_engine ? 2u : 1u);
    // A stream is gone once queued frame deliveries let go of it.
    if (c.new_engine) {
      EXPECT_TRUE(eventually([&] { return sim_->Streams()[0].Released; }));
    } else {
      EXPECT_FALSE(sim_->Streams()[0].Released);
    }
    // Capturer before simulator, as in TearDown.
    capturer_.reset();
    sim_.reset();
  }
}

TEST_F(CapturerTest, EmptyStrategyFollowsTheLatestNamedOne) {
  struct Case {
    std::string name;
    std::string default_strategy;
    std::vector<std::string> requests;
    ContentFilter::Kind last_kind;
  };
  // Requests are sent in order and only the filter of the last created stream is checked: an
  // unknown default such as "tiles" gives the whole-desktop filter, and an empty request after a
  // named fullscreen one keeps that filter though the default is active_window.
  for (const Case& c : std::vector<Case>{
           {"default active window", "active_window", {""},
            ContentFilter::Kind::kDisplayIncludingWindows},
           {"default whole desktop", "fullscreen", {""},
            ContentFilter::Kind::kDisplayExcludingWindows},
           {"unknown default", "tiles", {""}, ContentFilter::Kind::kDisplayExcludingWindows},
           {"whole desktop replaces the default", "active_window", {"fullscreen", ""},
            ContentFilter::Kind::kDisplayExcludingWindows},
       }) {
    SCOPED_TRACE(c.name);
    startDesktop(c.default_strategy);
    for (const std::string& s : c.requests) {
      // Only Strategy varies; window and bounds stay those of window 21.
      auto request = activeWindow(21, base::Rect::FromXYWH(100, 50, 400, 300));
      request.Strategy = s;
      auto r = capturer_->CaptureScreen(request);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    EXPECT_EQ(sim_->Streams().back().Filter.FilterKind, c.last_kind);
    capturer_.reset();
    sim_.reset();
  }
}

TEST_F(CapturerTest, VirtualRectangleSetsTheCanvasOnlyWhenUsed) {
  for (bool use : {true, false}) {
    SCOPED_TRACE(use);
    startDesktop("fullscreen");
    auto request = fullscreen();
    request.UseVirtualRect = use;
    // VirtualRect is set in both runs; the image is 800 x 600 only when UseVirtualRect is true,
    // otherwise the 1440 x 900 display.
    request.VirtualRect = base::Rect::FromXYWH(0, 0, 800, 600);
    auto r = capturer_->CaptureScreen(request);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Width(), use ? 800 : 1440);
    EXPECT_EQ(r->Height(), use ? 600 : 900);
    capturer_.reset();
    sim_.reset();
  }
}

TEST_F(CapturerTest, FailedCreationReportsTheCodeAndIsRetried) {
  startDesktop("active_window");
  // Window 99 is not in the scene, so engine creation fails; the failure is not remembered, both
  // attempts make a content request, and a real window still works afterwards.
  auto missing = activeWindow(99, base::Rect::FromXYWH(0, 0, 10, 10));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = capturer_->CaptureScreen(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "failed to recover capturer (error code: 5, message: target window not found or "
              "invalid window bounds)");
  }
  EXPECT_EQ(sim_->ContentRequestCount(), 2u) << "each capture tried to create the engine";
  EXPECT_TRUE(capturer_->CaptureScreen(activeWindow(21, base::Rect::FromXYWH(100, 50, 400, 300))).ok());
}

TEST_F(CapturerTest, ErrorTextsOfResultCodes) {
  // Codes with a text map to it; 8 and -1 both get the generic text.
  EXPECT_STREQ(getCapturerErrorMessage(3),
               "timeout waiting for shareable content (SCShareableContent)");
  EXPECT_STREQ(getCapturerErrorMessage(7), "no streams created (all display stream setup failed)");
  EXPECT_STREQ(getCapturerErrorMessage(8), "unknown error");
  EXPECT_STREQ(getCapturerErrorMessage(-1), "unknown error");
}

TEST_F(CapturerTest, EngineLostToSleepFailsOnceThenIsReplaced) {
  startDesktop("fullscreen");
  ASSERT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  sim_->Sleep();
  // Waits until the simulator has run queued work after Sleep, before waking.
  ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));
  sim_->Wake();

  // The first capture after waking reports the lost engine as a plain capture failure; the next
  // one builds a second stream and shows window 21 again.
  auto lost = capturer_->CaptureScreen(fullscreen());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().Message(), "failed to capture screen");
  base::RgbaImage img = captureShowing(fullscreen(), 100, 50, kGreen);
  EXPECT_FALSE(img.Empty());
  EXPECT_EQ(streamsCreated(), 2u);
}

TEST_F(CapturerTest, CaptureAfterPauseShowsOnlyFramesOfTheResumedStreams) {
  startDesktop("fullscreen");
  captureShowing(fullscreen(), 100, 50, kGreen);
  // Pause stops the running streams but keeps the engine; the next capture starts them again,
  // which is the second StartRequests on stream 0.
  capturer_->Pause();
  EXPECT_EQ(sim_->RunningStreamCount(), 0u);

  // While paused the green window goes; the capture resumes and shows the screen as it is now.
  sim_->CloseWindow(21);
  // Background at 100,50 shows the image comes from a frame after window 21 closed, not from the
  // canvas kept since the pause.
  auto r = whileAdvancing([&] { return capturer_->CaptureScreen(fullscreen()); },
                          std::chrono::milliseconds(10));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(rgbAt(*r, 100, 50), kBackground);
  EXPECT_EQ(sim_->Streams()[0].StartRequests, 2) << "the capture resumed the streams";
}

TEST_F(CapturerTest, StreamsThatDoNotComeBackFailTheCaptureAndTheEngineIsReplaced) {
  startDesktop("fullscreen");
  captureShowing(fullscreen(), 100, 50, kGreen);
  capturer_->Pause();
  sim_->CloseWindow(21);
  // Starting a stream now fails, so resuming cannot bring a frame without window 21.
  sim_->SetStartCaptureBehavior(platform::sim::AsyncBehavior::Failing("no frames for now"));

  // The canvas still shows the closed window: the capture fails instead of saving it.
  auto r = whileAdvancing([&] { return capturer_->CaptureScreen(fullscreen()); },
                          std::chrono::milliseconds(50));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to capture screen");
  auto lines = sim_->SystemLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Resume stream error: no frames for now"),
            lines.end());

  // With starts succeeding again the capture works on a freshly built second stream and no longer
  // shows window 21.
  sim_->SetStartCaptureBehavior(platform::sim::AsyncBehavior::Immediate());
  auto next = whileAdvancing([&] { return capturer_->CaptureScreen(fullscreen()); },
                             std::chrono::milliseconds(10));
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(rgbAt(*next, 100, 50), kBackground);
  EXPECT_EQ(streamsCreated(), 2u) << "a new engine";
}

// A second display of the main one's size dragged from its left to its right keeps the desktop's
// size: a canvas composed for the old arrangement is refused, and the engine built for the new
// canvas rectangle places each display where it is now.
TEST_F(CapturerTest, AWholeDesktopCanvasOfAnotherArrangementIsRefused) {
  using platform::sim::SceneDisplay;
  // Display 2 lies left of display 1, so in the before canvas (x from -640) canvas x = screen x +
  // 640: window 21 at 100 lands at 740 and window 22 at -540 lands at 100.
  start(SceneBuilder()
            .Display(1, {0, 0, 640, 480})
            .Display(2, {-640, 0, 640, 480})
            .Window(sceneWindow(21, {100, 50, 200, 100}, kGreen))
            .Window(sceneWindow(22, {-540, 50, 200, 100}, kRed))
            .Build());
  capturer_ = NewScreenCapturer(platform_, "fullscreen", &pool_);
  auto request = [](base::Rect desktop) {
    CaptureStrategyConfig c = fullscreen();
    c.UseVirtualRect = true;
    c.VirtualRect = desktop;
    return c;
  };
  const base::Rect before = base::Rect::FromXYWH(-640, 0, 1280, 480);
  const base::Rect after = base::Rect::FromXYWH(0, 0, 1280, 480);
  base::RgbaImage first = captureShowing(request(before), 740, 50, kGreen);
  EXPECT_EQ(rgbAt(first, 100, 50), kRed);

  // The windows on the second display move with it; the engine has not rebuilt yet.
  sim_->SetDisplays({SceneDisplay{1, {0, 0, 640, 480}}, SceneDisplay{2, {640, 0, 640, 480}}});
  sim_->MoveWindow(22, {740, 50, 200, 100});
  // Display 2 now sits at 640..1279; the desktop is still 1280 x 480 but starts at 0, so the old
  // rectangle is refused rather than answered with a misplaced canvas.
  auto stale = capturer_->CaptureScreen(request(before));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Is(capture::ErrDisplayArrangementChanged()));

  // With the after rectangle canvas x equals screen x: window 21 at 100, window 22 now at 740.
  base::RgbaImage now = captureShowing(request(after), 100, 50, kGreen);
  ASSERT_FALSE(now.Empty());
  EXPECT_EQ(rgbAt(now, 740, 50), kRed);
  EXPECT_EQ(now.Width(), 1280);
}

TEST_F(CapturerTest, ANewWindowsEngineWaitsForTheWindowsOwnFrame) {
  platform::sim::Scene scene = SceneBuilder()
                                   .Display(1, {0, 0, 1440, 900})
                                   .Window(sceneWindow(21, {100, 50, 400, 300}, kGreen))
                                   .Window(sceneWindow(22, {300, 200, 600, 400}, kRed))
                                   .Build();
  // Every frame arrives 400 ms late, so each new window engine must wait for its own frame rather
  // than return what came before.
  scene.FrameDelayMs = 400;
  start(std::move(scene));
  capturer_ = NewScreenCapturer(platform_, "active_window", &pool_);
  // Rect{l, t, r, b}: {100, 50, 500, 350} is window 21's 400 x 300 rectangle.
  for (auto [id, bounds, colour] : {std::tuple{21u, base::Rect{100, 50, 500, 350}, kGreen},
                                    std::tuple{22u, base::Rect{300, 200, 900, 600}, kRed}}) {
    auto r = whileAdvancing([&] { return capturer_->CaptureScreen(activeWindow(id, bounds)); },
                            std::chrono::milliseconds(25));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Window 22's top-left lies under window 21, so green there would mean pixels not from window
    // 22 itself.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{r->Width() - 1, r->Height() - 1}}) {
      EXPECT_EQ(rgbAt(*r, x, y), colour) << "window " << id << " at " << x << "," << y;
    }
  }
}

TEST_F(CapturerTest, CloseGivesUpTheEngineAndTheNextCaptureBuildsOne) {
  startDesktop("fullscreen");
  ASSERT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  auto* closable = dynamic_cast<capture::ScreenCapturerClosable*>(capturer_.get());
  ASSERT_NE(closable, nullptr);
  closable->Close();
  // Close releases stream 0 and stops observing sleep; closing again and pausing find nothing to
  // act on, and the next capture builds a second stream.
  EXPECT_TRUE(eventually([&] { return sim_->Streams()[0].Released; }));
  EXPECT_EQ(sim_->ObserverCount(platform::WorkspaceNotification::kWillSleep), 0u);
  closable->Close();  // nothing left to close
  capturer_->Pause();  // nor to pause
  ASSERT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  EXPECT_EQ(streamsCreated(), 2u);
}

// The pipeline composes a held capture only once its mask is known, by which time a restart may
// have closed the engine: the frames it held still compose, black under the mask.
TEST_F(CapturerTest, AHeldCaptureIsComposedAroundItsMaskAfterTheEngineIsGone) {
  // Taken before the desktop starts, so the span given to CaptureScreenSince begins before any
  // frame.
  const base::TimePoint begin = clock_.Now();
  startDesktop("fullscreen");
  captureShowing(fullscreen(), 899, 599, kRed);
  auto* proof = dynamic_cast<capture::ScreenCapturerWithProof*>(capturer_.get());
  ASSERT_NE(proof, nullptr);
  auto held = proof->CaptureScreenSince(base::Context::Background(), fullscreen(), begin,
                                        clock_.Now());
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ((*held)->Bounds(), base::Rect::FromXYWH(0, 0, 1440, 900));
  // The held capture must still compose from its own frames once Close has released the engine's
  // stream.
  dynamic_cast<capture::ScreenCapturerClosable*>(capturer_.get())->Close();
  EXPECT_TRUE(eventually([&] { return sim_->Streams()[0].Released; }));
  {
    // Rects are l, t, r, b: rows 0..99 are masked, and everything from 550,450 on, past the image
    // edge. So 150,60 (green) and 560,460 (red) go black while 150,200 and 540,440 keep their
    // windows' colours.
    const std::vector<base::Rect> mask = {base::Rect{0, 0, 1440, 100},
                                          base::Rect{550, 450, 2000, 2000}};
    auto img = (*held)->Compose(mask);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(rgbAt(*img, 150, 60), kBlack) << "the green window under the mask";
    EXPECT_EQ(rgbAt(*img, 10, 10), kBlack);
    EXPECT_EQ(rgbAt(*img, 150, 200), kGreen);
    EXPECT_EQ(rgbAt(*img, 540, 440), kRed);
    EXPECT_EQ(rgbAt(*img, 560, 460), kBlack) << "the red window under the mask";
    EXPECT_EQ(rgbAt(*img, 10, 500), kBackground);
  }
  // Replacing the held result drops the capture, which must return its frames' storage before puts
  // and gets are compared.
  held = base::Error::New("let go");
  EXPECT_EQ(pool_.puts.load(), pool_.gets.load()) << "every image's storage went back";
}

TEST_F(CapturerTest, ContextDoneBeforeTheCaptureLeavesTheEngineAlone) {
  startDesktop("fullscreen");
  auto* with_ctx = dynamic_cast<capture::ScreenCapturerWithContext*>(capturer_.get());
  ASSERT_NE(with_ctx, nullptr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call: the capture fails with Canceled without any content request, and a
  // later live context still succeeds.
  cancel();
  auto r = with_ctx->CaptureScreenCtx(ctx, fullscreen());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Context::Canceled()));
  EXPECT_EQ(sim_->ContentRequestCount(), 0u);

  auto live = with_ctx->CaptureScreenCtx(base::Context::Background(), fullscreen());
  EXPECT_TRUE(live.ok());
}

TEST_F(CapturerTest, PermissionsAskOnlyWhenNotGranted) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    startDesktop("fullscreen");
    // CheckPermissions never prompts; RequestPermissions prompts only when not granted, and both
    // return the current grant.
    sim_->SetPermission(platform::sim::Permission::kScreenRecording, granted);
    auto check = capturer_->CheckPermissions();
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(*check, granted);
    EXPECT_EQ(sim_->ScreenRecordingPrompts(), 0);
    auto request = capturer_->RequestPermissions();
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(*request, granted);
    EXPECT_EQ(sim_->ScreenRecordingPrompts(), granted ? 0 : 1);
    capturer_.reset();
    sim_.reset();
  }
}

}  // namespace
}  // namespace ovel::capture::screen

/*
 * Tests the screen capturer and the engine handle under concurrency, on a simulated desktop driven
 * by a manual clock. Captures run on worker threads while the main thread holds or releases
 * simulated content requests and stream stops, changes the displays, sleeps and wakes the desktop,
 * and moves the clock so timeouts can fire. ScreenConcurrencyTest builds on ScreenSimTest, and
 * startDesktop must run before capturer_ is used. pump, pumpUntil and finish keep the clock moving
 * so that blocked captures can end, and cancelledWhileTheEngineIsBuilt cancels a context while the
 * content request is held. The last test drives the display delegate directly from several
 * threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "capture/screen/capturer.h"
#include "capture/screen/display_delegate.h"
#include "capture/screen/screen_fixture.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

using platform::sim::AsyncBehavior;
using platform::sim::SceneDisplay;
using namespace std::chrono_literals;


class ScreenConcurrencyTest : public ScreenSimTest {
 protected:
  // The capturer is dropped before the simulator, so it is destroyed while the desktop behind
  // platform_ still exists.
  void TearDown() override {
    capturer_.reset();
    sim_.reset();
  }

  // Builds one 640x480 display with a 100x100 red window at (10, 10), then a fullscreen capturer
  // that takes its buffers from pool_.
  void startDesktop() {
    start(SceneBuilder()
              .Display(1, {0, 0, 640, 480})
              .Window(sceneWindow(21, {10, 10, 100, 100}, kRed))
              .Build());
    capturer_ = NewScreenCapturer(platform_, "fullscreen", &pool_);
  }

  static CaptureStrategyConfig fullscreen() {
    CaptureStrategyConfig c;
    c.Strategy = "fullscreen";
    return c;
  }

  // Serves the main queue and moves the clock for a while, so whatever display changes and
  // notifications scheduled has run, whichever engine is current by then.
  void pump() {
    // Twenty rounds of 50 ms move the clock 1 s in all; the 1 ms real sleep gives other threads
    // time to act between rounds, and the final RunUntilIdle serves what the last advance
    // scheduled.
    for (int i = 0; i < 20; ++i) {
      sim_->RunUntilIdle();
      clock_.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    sim_->RunUntilIdle();
  }

  // Never times out while the test moves the clock.
  static CaptureStrategyConfig patientFullscreen() {
    CaptureStrategyConfig c = fullscreen();
    c.StartTimeout = std::chrono::hours(1);
    return c;
  }

  // Waits for cond while the clock keeps moving, so captures waiting for frames can time out.
  template <typename Cond>
  bool pumpUntil(Cond cond) {
    // Each poll advances 50 ms before serving the main queue, so cond sees the effect of that
    // advance.
    return eventually([&] {
      clock_.Advance(50ms);
      sim_->RunUntilIdle();
      return cond();
    });
  }
  // Ends a capturing thread, moving the clock until its last capture returned.
  void finish(std::atomic<bool>& done, std::thread& capturing) {
    // Setting done stops the loop only after the current capture returns, and that capture may be
    // waiting on the clock. A second thread therefore keeps advancing the clock, and it stops only
    // once join has returned and joined is set.
    done = true;
    std::atomic<bool> joined{false};
    std::thread mover([&] {
      while (!joined) {
        clock_.Advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    capturing.join();
    joined = true;
    mover.join();
  }

  // Runs capture(ctx) on another thread, ends ctx while the engine waits for the shareable
  // content, then lets the content come; answers what capture answered. Content comes at once
  // afterwards.
  template <typename Capture>
  auto cancelledWhileTheEngineIsBuilt(Capture capture) {
    // Held leaves the content request outstanding, so the capture stays blocked while its engine
    // is built.
    sim_->SetShareableContentBehavior(AsyncBehavior::Held());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto pending = std::async(std::launch::async, [&, c = ctx] { return capture(c); });
    // Cancelling only after the request is outstanding makes the cancel land during the engine
    // build rather than before it starts.
    EXPECT_TRUE(eventually([&] { return sim_->OutstandingContentRequests() == 1; }));
    cancel();
    // Releasing the request after the cancel lets the build finish, and the capture then finds its
    // context ended.
    sim_->ReleaseHeldContentRequests();
    auto answer = pending.get();
    // Restores immediate content for later captures in the same test.
    sim_->SetShareableContentBehavior(AsyncBehavior::Immediate());
    return answer;
  }

  static bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  CountingPool pool_;
  std::unique_ptr<capture::ScreenCapturer> capturer_;
};

TEST_F(ScreenConcurrencyTest, ContentWaitEndsAtTheStartTimeout) {
  struct Case {
    std::string name;
    base::Duration requested;
    base::Duration waited;
  };
  // A zero request falls back to 2000 ms; a 1999 µs request is cut to whole milliseconds, which
  // gives 1 ms.
  for (const Case& c : std::vector<Case>{
           {"default", base::Duration{0}, 2000ms},
           {"whole milliseconds of the request", 1999us, 1ms},
       }) {
    SCOPED_TRACE(c.name);
    startDesktop();
    sim_->SetShareableContentBehavior(AsyncBehavior::Never());
    auto request = fullscreen();
    request.StartTimeout = c.requested;
    auto capture = std::async(std::launch::async, [&] { return capturer_->CaptureScreen(request); });
    // Waits until the capture has armed its timer, so the advances below count toward it.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // One nanosecond short of the timeout must leave the capture running, and the last nanosecond
    // must end it.
    clock_.Advance(c.waited - 1ns);
    EXPECT_EQ(capture.wait_for(50ms), std::future_status::timeout);
    clock_.Advance(1ns);
    ASSERT_EQ(capture.wait_for(10s), std::future_status::ready);
    auto r = capture.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "failed to recover capturer (error code: 3, message: timeout waiting for shareable "
              "content (SCShareableContent))");
    // Each case starts afresh, so the capturer and then the simulator are dropped before the next
    // startDesktop.
    capturer_.reset();
    sim_.reset();
  }
}

TEST_F(ScreenConcurrencyTest, PauseGivesUpWaitingForStreamsAfterTwoSeconds) {
  startDesktop();
  ASSERT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  ASSERT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 1; }));
  // Held completions keep the stop from finishing, so Pause has to give up by itself.
  sim_->SetStopCaptureBehavior(AsyncBehavior::Held());
  auto pause = std::async(std::launch::async, [&] { capturer_->Pause(); });
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the running stream's next sample, and the pause's wait
  // Exactly 2 s of clock ends the pause's wait.
  clock_.Advance(2s);
  ASSERT_EQ(pause.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(hasLine(sim_->SystemLogLines(), "Warning: Pause timed out waiting for streams to stop"));
  sim_->ReleaseHeldStreamCompletions();
  // Still paused, so the next capture resumes.
  sim_->SetStopCaptureBehavior(AsyncBehavior::Immediate());
  ASSERT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 0; }));
  EXPECT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  // The first stream was started twice, once by the first capture and once by the resume, and no
  // new stream was created.
  EXPECT_EQ(sim_->Streams()[0].StartRequests, 2);
}

TEST_F(ScreenConcurrencyTest, ContextEndingDuringTheCaptureReturnsTheBufferToThePool) {
  startDesktop();
  // CaptureScreenCtx is only on this interface; the assert fails the test if the capturer lacks
  // it.
  auto* with_ctx = dynamic_cast<capture::ScreenCapturerWithContext*>(capturer_.get());
  ASSERT_NE(with_ctx, nullptr);
  auto r = cancelledWhileTheEngineIsBuilt(
      [&](const base::Context& ctx) { return with_ctx->CaptureScreenCtx(ctx, fullscreen()); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Context::Canceled()));
  EXPECT_EQ(pool_.gets.load(), 1) << "the snapshot, which the image adopts";
  EXPECT_EQ(pool_.puts.load(), 1);
  EXPECT_EQ(streamsCreated(), 1u) << "the engine built meanwhile is kept";
  // A later capture succeeds, and the unchanged stream count shows it reused the engine that was
  // kept.
  EXPECT_TRUE(capturer_->CaptureScreen(fullscreen()).ok());
  EXPECT_EQ(streamsCreated(), 1u);
}

// The capture the pipeline makes (frames held until the mask is known) tests its context again
// once the hold returns: a stop that came while the engine was built gives no frames to compose,
// and the engine stays.
TEST_F(ScreenConcurrencyTest, ContextEndingDuringTheHoldGivesNoHeldFrames) {
  startDesktop();
  auto* proof = dynamic_cast<capture::ScreenCapturerWithProof*>(capturer_.get());
  ASSERT_NE(proof, nullptr);
  const base::TimePoint asked = clock_.Now();
  auto r = cancelledWhileTheEngineIsBuilt([&](const base::Context& ctx) {
    return proof->CaptureScreenSince(ctx, fullscreen(), asked, asked);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Context::Canceled()));
  EXPECT_EQ(streamsCreated(), 1u) << "the engine built meanwhile is kept";
  // The background context is never cancelled, so this capture succeeds on the engine that was
  // kept.
  EXPECT_TRUE(proof->CaptureScreenSince(base::Context::Background(), fullscreen(), asked, asked).ok());
  EXPECT_EQ(streamsCreated(), 1u);
}

TEST_F(ScreenConcurrencyTest, CloseWaitsForTheCaptureInProgress) {
  startDesktop();
  sim_->SetShareableContentBehavior(AsyncBehavior::Held());
  auto capture = std::async(std::launch::async, [&] { return capturer_->CaptureScreen(fullscreen()); });
  // Close starts only once the capture is blocked in its content request.
  ASSERT_TRUE(eventually([&] { return sim_->OutstandingContentRequests() == 1; }));
  auto* closable = dynamic_cast<capture::ScreenCapturerClosable*>(capturer_.get());
  auto close = std::async(std::launch::async, [&] {
    closable->Close();
    // Read right after Close returns, this shows the held request had already been served.
    return sim_->OutstandingContentRequests() == 0;
  });
  // Close has not returned within 50 ms while the capture is still held.
  EXPECT_EQ(close.wait_for(50ms), std::future_status::timeout);
  sim_->ReleaseHeldContentRequests();
  EXPECT_TRUE(capture.get().ok());
  EXPECT_TRUE(close.get()) << "Close ran only after the capture";
  EXPECT_TRUE(eventually([&] { return sim_->RunningStreamCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return sim_->Streams()[0].Released; }));
}

TEST_F(ScreenConcurrencyTest, CapturesRacingDisplayChangesStayConsistent) {
  startDesktop();
  ASSERT_TRUE(capturer_->CaptureScreen(patientFullscreen()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> good{0};
  std::thread capturing([&] {
    while (!done) {
      // A capture that meets a rebuild between its two halves finds no canvas, or a canvas
      // composed for the arrangement before; the engine is then replaced, as after any lost
      // canvas.
      auto r = capturer_->CaptureScreen(patientFullscreen());
      if (r.ok()) {
        const int w = r->Width();
        // 640 is the single display, and 1280 is two 640-wide displays side by side.
        EXPECT_TRUE(w == 640 || w == 1280) << w;
        EXPECT_EQ(r->Height(), 480);
        good++;
      } else if (!r.error().Is(capture::ErrDisplayArrangementChanged())) {
        EXPECT_EQ(r.error().Message(), "failed to capture screen");
      }
    }
  });
  // Even rounds add a second display to the right and odd rounds remove it, so the six rounds end
  // on a single display.
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      sim_->SetDisplays({SceneDisplay{1, {0, 0, 640, 480}}, SceneDisplay{2, {640, 0, 640, 480}}});
    } else {
      sim_->SetDisplays({SceneDisplay{1, {0, 0, 640, 480}}});
    }
    pump();
  }
  // Requires more than 10 successful captures in all, while the clock keeps moving.
  const bool progressed = pumpUntil([&] { return good.load() > 10; });
  finish(done, capturing);
  EXPECT_TRUE(progressed);
  // An engine built while the displays changed may have missed the change; the pipeline's
  // canvas check restarts the stack then, and the engine built afterwards fits the desktop.
  dynamic_cast<capture::ScreenCapturerClosable&>(*capturer_).Close();
  // After Close, the next capture must fit the final single display, 640 wide.
  auto r = capturer_->CaptureScreen(patientFullscreen());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Width(), 640);
}

TEST_F(ScreenConcurrencyTest, CapturesAcrossSleepAndWakeFailOnlyWithTheLostCanvas) {
  startDesktop();
  std::atomic<bool> done{false};
  std::atomic<int> good{0};
  std::thread capturing([&] {
    while (!done) {
      auto r = capturer_->CaptureScreen(patientFullscreen());
      if (r.ok()) {
        good++;
      } else {
        EXPECT_EQ(r.error().Message(), "failed to capture screen");
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    // Five sleep and wake cycles, each followed by a pump so its notifications run.
    sim_->Sleep();
    pump();
    sim_->Wake();
    pump();
  }
  // Progress is counted only from after the last wake, so captures must work again once the
  // desktop is awake.
  const int before = good.load();
  const bool progressed = pumpUntil([&] { return good.load() > before; });
  finish(done, capturing);
  EXPECT_TRUE(progressed);
}

TEST_F(ScreenConcurrencyTest, ASnapshotWaitingForFramesEndsWhenTheEngineStops) {
  start(SceneBuilder().Display(1, {0, 0, 640, 480}).Build());
  sim_->SetStartCaptureBehavior(AsyncBehavior::Never());  // no frame ever comes
  // Engine releases the handle at the end of the scope, even when an assert below returns early.
  Engine e{ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig())};
  ASSERT_NE(e.h, nullptr);
  // Blocks, because StartCapture never completes and so no frame arrives.
  auto waiting = std::async(std::launch::async, [&] { return ovel_pc_snapshot(e.h); });
  // The clock stands still: only the stop can end the wait.
  sim_->Sleep();
  // Serves the main queue until the Sleep has produced at least one task.
  ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  RawImage raw = waiting.get();
  // A snapshot that gets no frame has a null image, and it is still passed to freeRawImage.
  EXPECT_EQ(raw.image, nullptr);
  freeRawImage(raw);
}

TEST_F(ScreenConcurrencyTest, FramesArrivingDuringTeardownAreHarmless) {
  start(SceneBuilder().Display(1, {0, 0, 320, 200}).Display(2, {320, 0, 320, 200}).Build());
  for (int round = 0; round < 5; ++round) {
    OvelPCHandle h = ovel_pc_create_start_with_config(platform_, nullptr, fullscreenConfig());
    ASSERT_NE(h, nullptr);
    // The stream list is copied once, so the flooding thread keeps delivering to these streams
    // even after the handle is released.
    const auto streams = sim_->Streams();
    std::atomic<bool> flood{true};
    std::atomic<bool> snap{true};
    std::thread flooding([&] {
      // Four bytes per pixel, so each row of 320 pixels is 1280 bytes.
      auto frame = platform::PixelBuffer::Create(320, 200, 320 * 4);
      auto sample = platform::SampleBuffer::Create({true, true, 1, frame});
      while (flood) {
        sim_->RefreshFrames();
        for (const auto& st : streams) sim_->DeliverSample(st.Id, sample);
      }
    });
    std::thread snapshotting([&] {
      while (snap) {
        // Each snapshot is freed at the end of its iteration.
        Snapshot s(ovel_pc_snapshot(h));
        std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(5ms);
    snap = false;
    snapshotting.join();
    ovel_pc_stop_release(h);  // while frames keep coming
    // Frames keep arriving for 2 ms after the release before the flood stops.
    std::this_thread::sleep_for(2ms);
    flood = false;
    flooding.join();
  }
  // After five rounds no stream is left running.
  EXPECT_EQ(sim_->RunningStreamCount(), 0u);
}

// Samples come on several threads at once: the newest frame by display time is the one held,
// and the frames it replaced are let go.
TEST_F(ScreenConcurrencyTest, NewestFrameWinsWhenSamplesRace) {
  start(SceneBuilder().Build());
  // The delegate shares this lock, and its Locked accessors below are read only while it is held.
  auto lock = std::make_shared<std::mutex>();
  DelegatePlacement p;
  p.CopyWidth = 2;
  p.CopyHeight = 2;
  p.Lock = lock;
  auto out = OvelDisplayDelegate2::Create(clock_, p);
  // DidOutputSampleBuffer needs a stream, and this one does nothing.
  struct NoStream final : platform::Stream {
    base::Error AddStreamOutput(std::shared_ptr<platform::StreamOutput>, platform::StreamOutputType,
                                std::shared_ptr<platform::DispatchQueue>) override {
      return {};
    }
    void StartCapture(platform::CompletionHandler) override {}
    void StopCapture(platform::CompletionHandler) override {}
  } stream;
  const base::TimePoint t = clock_.Now();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Weak pointers record every buffer without keeping it alive, so a buffer that has not expired
  // is still held by the delegate.
  std::vector<std::weak_ptr<platform::PixelBuffer>> frames(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kEach; ++i) {
        // Thread th takes th, th+4, th+8 and so on, so indices 0 to 799 each occur exactly once
        // across the threads.
        const int n = i * kThreads + th;
        auto buf = platform::PixelBuffer::Create(2, 2, 8);
        frames[n] = buf;
        platform::SampleBuffer::Options o;
        o.Image = std::move(buf);
        // Every third sample is complete; the others are idle and carry no image, so their buffers
        // expire as soon as the loop drops them.
        o.Status = n % 3 == 0 ? platform::FrameStatus::kComplete : platform::FrameStatus::kIdle;
        if (o.Status == platform::FrameStatus::kIdle) o.Image = nullptr;
        o.DisplayTime = t + std::chrono::milliseconds(n);
        out->DidOutputSampleBuffer(stream, platform::SampleBuffer::Create(o),
                                   platform::StreamOutputType::kScreen);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The newest complete index: (800 - 1) / 3 * 3 = 266 * 3 = 798.
  const int newest = (kThreads * kEach - 1) / 3 * 3;
  std::lock_guard guard(*lock);
  EXPECT_EQ(out->latestLocked().displayed, t + std::chrono::milliseconds(newest));
  // Seen-until follows the latest display time of any sample, 799 ms, even though that sample is
  // idle.
  EXPECT_EQ(*out->seenUntilLocked(), t + std::chrono::milliseconds(kThreads * kEach - 1));
  // Each of the 800 samples is counted exactly once, as either complete or idle.
  EXPECT_EQ(out->completeFramesLocked() + out->idleSamplesLocked(), uint64_t{kThreads * kEach});
  int held = 0;
  for (const auto& f : frames) held += f.expired() ? 0 : 1;
  EXPECT_EQ(held, 1) << "replaced frames are not held";
}

}  // namespace
}  // namespace ovel::capture::screen

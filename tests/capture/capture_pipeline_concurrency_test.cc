#include "capture/capture_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "capture/buffer_pool.h"
#include "capture/pipeline_fakes.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::makeWindow;
using testing::PipelineHarness;

constexpr const char* kEditor = "com.example.editor";

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(CapturePipelineConcurrencyTest, AHungCaptureIsAbandonedAtTheLimitAndItsFrameDiscarded) {
  auto capturer = std::make_shared<testing::PlainCapturer>();
  capturer->Hold();
  std::weak_ptr<testing::PlainCapturer> weak = capturer;
  auto h = std::make_unique<PipelineHarness>(PipelineOptions{}, capturer);
  h->rules->bundles[kEditor] = 11;
  h->SetWindows({makeWindow(7, 70, kEditor, base::Rect{0, 0, 400, 300})});
  h->Build();
  h->Settle();

  std::atomic<bool> done{false};
  bool saved = true;
  std::jthread loop([&] {
    saved = h->pipeline->Perform("timer");
    done = true;
  });
  ASSERT_TRUE(h->clock.WaitForTimers(1));
  ASSERT_TRUE(eventually([&] { return capturer->captures.load() == 1; }));
  h->clock.Advance(2s - 1ms);
  EXPECT_FALSE(done.load());
  h->clock.Advance(1ms);
  loop.join();

  EXPECT_FALSE(saved);
  auto lines = h->log.WithMessage("Capture timed out; skipping this frame to avoid deadlock");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["timeout"], 2000);
  EXPECT_EQ(h->RestartReasons(), std::vector<std::string>{"capture_timeout"});
  EXPECT_EQ(capturer->pauses.load(), 0);

  // The worker outlives the pipeline; its late frame lands in a queue nobody reads and its
  // buffer still finds its way back to the pool.
  h.reset();
  capturer->Release();
  capturer.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([] { return RGBAPool().Pooled() == 1; }));
}

TEST(CapturePipelineConcurrencyTest, RestartTeardownMayRunWhileFramesAreTaken) {
  PipelineHarness h;
  h.rules->bundles[kEditor] = 11;
  h.SetWindows({makeWindow(7, 70, kEditor, base::Rect{0, 0, 400, 300})});
  h.Build();
  h.Settle();

  constexpr int kFrames = 200;
  int saved = 0;
  std::jthread loop([&] {
    for (int i = 0; i < kFrames; ++i) saved += h.pipeline->Perform("timer") ? 1 : 0;
  });
  std::jthread restarts([&] {
    for (int i = 0; i < kFrames; ++i) {
      h.pipeline->Reset();
      h.pipeline->UpdateSaveChannel(std::make_shared<SaveChan>(4));
      h.pipeline->UpdateGeometry();
    }
  });
  loop.join();
  restarts.join();

  // Nothing was refused for reasons other than a full queue.
  EXPECT_EQ(saved, kFrames);
  EXPECT_TRUE(h.log.WithMessage("Dropped capture: foreground window moved/resized").empty());
}

}  // namespace
}  // namespace ovel::capture

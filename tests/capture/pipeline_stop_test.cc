// A stop (a pause or a quit) that comes while a frame is being made ends that frame where it is:
// during the capture or during the mask's walk over the windows. The frame is not saved, and the
// capture stack is not restarted for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "capture/buffer_pool.h"
#include "capture/capture_pipeline.h"
#include "capture/pipeline_fakes.h"

namespace ovel::capture {
namespace {

using testing::kEditor;
using testing::makeWindow;
using testing::PipelineHarness;

PipelineOptions wholeDesktopWithRaw() {
  PipelineOptions o;
  o.CaptureStrategy = "fullscreen";
  o.EnableRawAlongsideRedacted = true;
  return o;
}

// An allowed editor in front of 300 small windows of other applications, on a settled canvas.
struct CrowdedDesktop : PipelineHarness {
  CrowdedDesktop() : PipelineHarness(wholeDesktopWithRaw()) {
    rules->bundles[kEditor] = 11;
    std::vector<windows::Window> list = {
        makeWindow(7, 70, kEditor, base::Rect{100, 100, 500, 400}, "Doc", "Editor")};
    for (int i = 0; i < 300; ++i) {
      const int x = (i % 30) * 45, y = 420 + (i / 30) * 45;
      list.push_back(makeWindow(static_cast<uint32_t>(100 + i), 80, "com.example.other" +
                                    std::to_string(i),
                                base::Rect{x, y, x + 40, y + 40}));
    }
    SetWindows(std::move(list));
    Build();
    Settle();
  }
};

struct StopCase {
  const char* name;
  // Arms the stop: ctx's cancel is called at the chosen moment.
  void (*arm)(CrowdedDesktop& h, const base::CancelFunc& cancel);
  size_t pooled;  // buffers back in the pool afterwards: the held frame, if one was captured
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class PipelineStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(PipelineStopTest, EndsTheFrameUnsavedWithoutARestart) {
  CrowdedDesktop h;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  GetParam().arm(h, cancel);
  EXPECT_FALSE(h.pipeline->PerformCtx(ctx, "timer"));
  EXPECT_FALSE(h.saves->TryRecv().has_value()) << "a frame was saved after the stop";
  EXPECT_TRUE(h.RestartReasons().empty());
  EXPECT_EQ(h.log.WithMessage("Dropped capture: capture is stopping").size(), 1u);
  EXPECT_TRUE(h.log.WithMessage("Failed to capture screen").empty());
  EXPECT_EQ(RGBAPool().Pooled(), GetParam().pooled);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PipelineStopTest,
    ::testing::Values(
        StopCase{"DuringTheCapture",
                 [](CrowdedDesktop& h, const base::CancelFunc& cancel) {
                   h.contextCapturer->onCapture = cancel;
                 },
                 0},
        // The mask asks the rules about the windows it walks: the stop comes at the tenth one,
        // while the proof weighs the reads on either side of the snapshot (a mask each; the
        // later one is the frame's own mask), before anything of the frame (its raw copy
        // included) is composed.
        StopCase{"DuringTheProofsMasks",
                 [](CrowdedDesktop& h, const base::CancelFunc& cancel) {
                   h.rules->onBundleLookup = [cancel](std::string_view bundle) {
                     if (bundle == "com.example.other9") cancel();
                   };
                 },
                 1},
        StopCase{"DuringTheFramesMask",
                 [](CrowdedDesktop& h, const base::CancelFunc& cancel) {
                   h.rules->onBundleLookup = [cancel, seen = 0](std::string_view bundle) mutable {
                     if (bundle == "com.example.other9" && ++seen == 2) cancel();
                   };
                 },
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineStopTest, WithoutAStopTheCrowdedFrameIsSaved) {
  CrowdedDesktop h;
  EXPECT_TRUE(h.pipeline->PerformCtx(base::Context::Background(), "timer"));
  EXPECT_TRUE(h.saves->TryRecv().has_value());
}

}  // namespace
}  // namespace ovel::capture

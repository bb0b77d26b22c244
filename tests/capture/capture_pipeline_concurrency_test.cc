#include "capture/capture_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "capture/pipeline_fakes.h"

namespace ovel::capture {
namespace {

using testing::kEditor;
using testing::makeWindow;
using testing::PipelineHarness;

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

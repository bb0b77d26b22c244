// A frame under way hears of a stop at once: the capture loop hands each frame the loop's
// context, which Stop and the end of the process both cancel, so no capture holds up the exit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "capture/coordinator.h"
#include "capture/coordinator_fakes.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorHarness;
using testing::waitFor;

enum class Stop { kStopCall, kProcessContext };

class FrameStopTest : public ::testing::TestWithParam<Stop> {};

TEST_P(FrameStopTest, TheFrameUnderWayIsToldToStop) {
  CoordinatorHarness h;
  h.Build();
  auto [process, endProcess] = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE(h.coordinator->Start(process));
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));
  const base::Context frame = h.pipeline->LastContext();
  EXPECT_FALSE(frame.Done());

  std::jthread stopper([&, endProcess = endProcess] {
    if (GetParam() == Stop::kStopCall) {
      EXPECT_FALSE(h.coordinator->Stop());
    } else {
      endProcess();
    }
  });
  EXPECT_TRUE(waitFor([&] { return frame.Done(); }, 5s)) << "the frame was not told";
  h.pipeline->Release();
  stopper.join();
  if (GetParam() == Stop::kProcessContext) {
    EXPECT_FALSE(h.coordinator->Stop());
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, FrameStopTest,
                         ::testing::Values(Stop::kStopCall, Stop::kProcessContext),
                         [](const auto& info) {
                           return info.param == Stop::kStopCall ? "StopCall" : "ProcessContext";
                         });

}  // namespace
}  // namespace ovel::capture

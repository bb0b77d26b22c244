#include "capture/restart_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/fake_display_geometry.h"
#include "capture/log_recorder.h"
#include "capture/stepping_clock.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplayGeometry;
using testing::LogRecorder;
using testing::SteppingClock;

class RestartHandlerTest : public ::testing::Test {
 protected:
  RestartHandlerTest() { Rebuild(RestartOptions{}); }

  void Rebuild(RestartOptions opts) { handler_.emplace(opts, log_.Logger(), display_, clock_); }

  // A restart whose teardown and re-initialisation take the given times and record their start.
  bool Restart(const std::string& reason, base::Duration teardownTime = 0ms,
               base::Duration reinitTime = 0ms) {
    return handler_->PerformRestart(
        reason,
        [&] {
          steps_.push_back("teardown");
          teardownAt_ = clock_.Now();
          inProgressDuringTeardown_ = handler_->InProgress();
          clock_.Advance(teardownTime);
        },
        [&] {
          steps_.push_back("reinit");
          clock_.Advance(reinitTime);
        });
  }

  SteppingClock clock_;
  LogRecorder log_;
  FakeDisplayGeometry display_;
  std::optional<RestartHandler> handler_;
  std::vector<std::string> steps_;
  base::TimePoint teardownAt_{};
  bool inProgressDuringTeardown_ = false;
};

TEST_F(RestartHandlerTest, TopologyReasonsWithinTheDebounceAreRefusedSilently) {
  EXPECT_TRUE(handler_->ShouldAllowRestart("display_change"));
  clock_.Advance(299ms);
  EXPECT_FALSE(handler_->ShouldAllowRestart("display_change_poll"));
  EXPECT_EQ(log_.Count(), 0u);
  clock_.Advance(1ms);
  EXPECT_TRUE(handler_->ShouldAllowRestart("display_change_pixels"));
}

TEST_F(RestartHandlerTest, AllowedRestartWaitsOutDebounceThenQuiescesBeforeTeardown) {
  const base::TimePoint t0 = clock_.Now();
  ASSERT_TRUE(handler_->ShouldAllowRestart("display_change"));
  display_.SetSize(3360, 1050);
  display_.SetPixels(6720, 2100);

  ASSERT_TRUE(Restart("display_change", 40ms, 10ms));

  EXPECT_EQ(steps_, (std::vector<std::string>{"teardown", "reinit"}));
  EXPECT_EQ(teardownAt_ - t0, 300ms + 2000ms);
  EXPECT_TRUE(inProgressDuringTeardown_);
  EXPECT_EQ(display_.refreshes, 2);

  auto begin = log_.WithMessage("Restart begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["reason"], "display_change");
  EXPECT_EQ(begin[0]["virtual_w"], 3360);
  EXPECT_EQ(begin[0]["virtual_h"], 1050);
  EXPECT_EQ(begin[0]["pixels_w"], 6720);
  EXPECT_EQ(begin[0]["pixels_h"], 2100);

  auto end = log_.WithMessage("Restart end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_FALSE(end[0].contains("reason"));
  EXPECT_EQ(end[0]["quiesce_ms"], 2000);
  EXPECT_EQ(end[0]["teardown_ms"], 40);
  EXPECT_EQ(end[0]["reinit_ms"], 10);
  EXPECT_EQ(end[0]["total_ms"], 2050);
  EXPECT_EQ(end[0]["virtual_w"], 3360);
  EXPECT_EQ(end[0]["pixels_h"], 2100);
}

TEST_F(RestartHandlerTest, CapturesStayRefusedFor300msAfterTheRestart) {
  EXPECT_FALSE(handler_->InProgress());
  ASSERT_TRUE(Restart("capture_timeout"));
  EXPECT_TRUE(handler_->InProgress());
  clock_.Advance(299ms);
  EXPECT_TRUE(handler_->InProgress());
  clock_.Advance(1ms);
  EXPECT_FALSE(handler_->InProgress());
}

struct QuiesceCase {
  base::Duration captureTimeout;
  base::Duration quiesce;
};

class RestartQuiesceTest : public RestartHandlerTest,
                           public ::testing::WithParamInterface<QuiesceCase> {};

TEST_P(RestartQuiesceTest, DirectRequestStartsTeardownAfterTheQuiesceAlone) {
  Rebuild(RestartOptions{GetParam().captureTimeout, 300ms, 5000ms});
  const base::TimePoint t0 = clock_.Now();
  ASSERT_TRUE(Restart("canvas_mismatch"));
  EXPECT_EQ(teardownAt_ - t0, GetParam().quiesce);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, RestartQuiesceTest,
                         ::testing::Values(QuiesceCase{2000ms, 2000ms}, QuiesceCase{750ms, 750ms},
                                           QuiesceCase{0ms, 2000ms}, QuiesceCase{-5ms, 2000ms}));

TEST_F(RestartHandlerTest, RestartsEndingCloseTogetherOpenABackoffForTopologyReasons) {
  Rebuild(RestartOptions{500ms, 300ms, 5000ms});
  ASSERT_TRUE(Restart("capture_error"));  // ends at E1
  clock_.Advance(500ms);
  ASSERT_TRUE(Restart("capture_error"));  // 500 ms of quiesce: ends at E1 + 1 s

  EXPECT_FALSE(handler_->ShouldAllowRestart("display_change"));
  auto suppressed = log_.WithMessage("Restart suppressed due to backoff window");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0]["reason"], "display_change");
  EXPECT_EQ(suppressed[0]["backoff_left_ms"], 4000);

  clock_.Advance(3999ms);
  EXPECT_FALSE(handler_->ShouldAllowRestart("display_change_poll"));
  // A direct request is never gated by the back-off.
  EXPECT_TRUE(Restart("canvas_mismatch"));
}

TEST_F(RestartHandlerTest, BackoffEndsAfterBackoffMaxSinceThePreviousEnd) {
  Rebuild(RestartOptions{500ms, 300ms, 5000ms});
  ASSERT_TRUE(Restart("capture_error"));
  clock_.Advance(500ms);
  ASSERT_TRUE(Restart("capture_error"));
  clock_.Advance(4000ms);
  EXPECT_TRUE(handler_->ShouldAllowRestart("display_change"));
}

// A display change refused for the back-off is not seen again by the polls, so it is taken once
// the back-off ends, exactly once, unless a restart rebuilt the stack in between.
TEST_F(RestartHandlerTest, AReasonRefusedForTheBackoffIsTakenWhenTheBackoffEnds) {
  for (bool restartBetween : {false, true}) {
    SCOPED_TRACE(restartBetween ? "a restart in between" : "nothing in between");
    Rebuild(RestartOptions{500ms, 300ms, 5000ms});
    ASSERT_TRUE(Restart("capture_error"));
    clock_.Advance(500ms);
    ASSERT_TRUE(Restart("capture_error"));  // back-off open for 4 s
    EXPECT_FALSE(handler_->TakeDeferredRestart()) << "nothing refused yet";
    EXPECT_FALSE(handler_->ShouldAllowRestart("display_change"));
    clock_.Advance(3999ms);
    EXPECT_FALSE(handler_->TakeDeferredRestart()) << "the back-off still runs";
    if (restartBetween) {
      ASSERT_TRUE(Restart("canvas_mismatch"));
    }
    clock_.Advance(1ms);
    std::optional<std::string> due = handler_->TakeDeferredRestart();
    if (restartBetween) {
      EXPECT_FALSE(due);
    } else {
      EXPECT_EQ(due, "display_change");
      EXPECT_FALSE(handler_->TakeDeferredRestart()) << "taken once";
      EXPECT_FALSE(handler_->ShouldAllowRestart("display_change")) << "its debounce runs";
    }
  }
}

TEST_F(RestartHandlerTest, RestartsEndingFarApartClearAnOpenBackoff) {
  Rebuild(RestartOptions{500ms, 300ms, 5000ms});
  ASSERT_TRUE(Restart("capture_error"));
  clock_.Advance(500ms);
  ASSERT_TRUE(Restart("capture_error"));  // back-off open for 4 s
  clock_.Advance(5500ms);
  ASSERT_TRUE(Restart("capture_error"));  // ends 6 s after the previous end
  EXPECT_TRUE(handler_->ShouldAllowRestart("display_change"));
  EXPECT_TRUE(log_.WithMessage("Restart suppressed due to backoff window").empty());
}

TEST_F(RestartHandlerTest, NoBackoffWhenBackoffMaxIsZero) {
  Rebuild(RestartOptions{500ms, 300ms, 0ms});
  ASSERT_TRUE(Restart("capture_error"));
  ASSERT_TRUE(Restart("capture_error"));
  clock_.Advance(300ms);
  EXPECT_TRUE(handler_->ShouldAllowRestart("display_change"));
}

TEST_F(RestartHandlerTest, CancelledRestartSkipsTeardownAndReleasesTheHandler) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  bool tornDown = false;
  EXPECT_FALSE(handler_->PerformRestart("capture_error", [&] { tornDown = true; }, [] {}, ctx));
  EXPECT_FALSE(tornDown);
  EXPECT_FALSE(handler_->InProgress());
  EXPECT_TRUE(Restart("capture_error"));
}

}  // namespace
}  // namespace ovel::capture

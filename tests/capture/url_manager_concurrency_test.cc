// URL lookups that outlive their limit run on workers of their own: the manager stops waiting,
// and the workers finish later, even after the manager is gone.
#include <gtest/gtest.h>

#include <thread>

#include "capture/url_manager.h"
#include "fake_url_detector.h"
#include "log_recorder.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedWindowURLDetector;

windows::Window chrome(uint32_t id) {
  windows::Window w;
  w.ID = id;
  w.OwnerPID = 42;
  w.BundleID = "com.google.chrome";
  w.Title = "Docs";
  w.Bounds = base::Rect{0, 0, 800, 600};
  return w;
}

const base::Rect kCanvas{0, 0, 1440, 900};

// Waits in real time, generously, until the last owner of what ptr points to let go.
template <typename T>
bool waitExpired(const std::weak_ptr<T>& ptr) {
  for (int i = 0; i < 10000 && !ptr.expired(); ++i) std::this_thread::sleep_for(1ms);
  return ptr.expired();
}

// Runs call on a thread of its own, advances the manual clock by `advance` once the call waits
// on it, and answers what the call answered.
template <typename Fn>
auto runPastLimit(base::ManualClock& clock, base::Duration advance, Fn call) {
  decltype(call()) got{};
  std::jthread worker([&] { got = call(); });
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(advance);
  worker.join();
  return got;
}

TEST(URLManagerConcurrencyTest, AbandonedLookupsFinishAfterTheManagerIsGone) {
  base::ManualClock clock;
  testing::LogRecorder log(&clock);
  auto detector = std::make_shared<ScriptedWindowURLDetector>();
  detector->Hold();
  detector->SetDefault(std::string("https://late.example.com"));
  const std::weak_ptr<ScriptedWindowURLDetector> weak = detector;
  {
    URLManagerSettings settings;
    settings.URLBackoffThreshold = 3;
    auto manager = NewURLManager(detector, settings, log.Logger(), &clock);
    detector.reset();  // from here on the manager and its lookups own it
    BudgetFunc budget = [] { return base::Duration(2s); };
    for (uint32_t frame = 0; frame < 3; ++frame) {
      URLDetection got = runPastLimit(clock, 2s, [&] {
        return manager->DetectURLForWindow(chrome(frame + 1), kCanvas, budget, "timer");
      });
      EXPECT_EQ(got.URL, "");
      EXPECT_EQ(got.Lookups, 1);
      EXPECT_EQ(got.LookupDuration, 2s);
    }
    EXPECT_EQ(log.WithMessage("Entering URL-detection safe mode due to repeated timeouts").size(),
              1u);
  }
  std::shared_ptr<ScriptedWindowURLDetector> still = weak.lock();
  ASSERT_TRUE(still) << "running lookups must keep the detector alive";
  // An abandoned worker may reach the detector only after its caller gave up on it.
  for (int i = 0; i < 10000 && still->Calls().size() < 3u; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(still->Calls().size(), 3u);
  EXPECT_EQ(still->Finished(), 0);
  still->Release();
  still.reset();
  EXPECT_TRUE(waitExpired(weak));
}

struct LimitCase {
  const char* name;
  bool warming;
  base::Duration budget;
  base::Duration url_timeout;
  base::Duration limit;
};

class LookupLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LookupLimitTest, EndsTheWaitExactlyAtTheLimit) {
  const LimitCase& c = GetParam();
  base::ManualClock clock;
  auto detector = std::make_shared<ScriptedWindowURLDetector>();
  detector->Hold();
  const std::weak_ptr<ScriptedWindowURLDetector> weak = detector;
  URLManagerSettings settings;
  settings.URLTimeout = c.url_timeout;
  auto manager = NewURLManager(detector, settings, base::Logger(std::vector<base::LogOutput>{}), &clock);
  BudgetFunc budget = [&] { return c.budget; };

  bool done = false;
  std::jthread worker([&] {
    if (c.warming) {
      redact::BrowserContext ctx;
      manager->WarmVisibleBrowserCache({chrome(1)}, kCanvas, budget, "timer", ctx);
    } else {
      manager->DetectURLForWindow(chrome(1), kCanvas, budget, "timer");
    }
    done = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(c.limit - 1ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // still waiting for the detector
  clock.Advance(1ms);
  worker.join();
  EXPECT_TRUE(done);

  manager.reset();
  detector->Release();
  detector.reset();
  EXPECT_TRUE(waitExpired(weak));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupLimitTest,
    ::testing::Values(LimitCase{"ForegroundTakesTheBudget", false, 1500ms, 0ms, 1500ms},
                      LimitCase{"ForegroundCappedByURLTimeout", false, 1500ms, 100ms, 100ms},
                      LimitCase{"WarmingTakesAQuarter", true, 900ms, 0ms, 225ms},
                      LimitCase{"WarmingCappedByURLTimeout", true, 900ms, 100ms, 100ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::capture

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/browser/darwin_url_detector.h"
#include "sim_fixture.h"

namespace ovel::capture::browser {
namespace {

using platform::sim::SceneBuilder;
using testing::browserWindow;
constexpr auto kBound = std::chrono::seconds(10);

std::string urlOf(int pid) { return "https://p" + std::to_string(pid) + ".example/"; }

// Holds the first Accessibility read it is armed for until the test opens it.
class Gate {
 public:
  // Called from the reading thread; blocks while the gate is shut (at most kBound).
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kBound, [&] { return open_; });
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;    // guarded by mu_
  bool entered_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

class DetectorConcurrencyTest : public testing::SimDetectorTest {
 protected:
  void startBrowsers(int count) {
    SceneBuilder scene;
    for (int i = 0; i < count; ++i) {
      const int pid = 100 + i;
      scene.App(pid, "com.google.chrome", "Google Chrome");
      scene.Window(browserWindow(platform::WindowID(i + 1), pid, "Tab " + std::to_string(pid),
                                 {double(10 * i), 0, 800, 600}, urlOf(pid)));
    }
    start(scene.Build());
  }

  // Blocks the first read of `attribute` on an element of `role` once armed.
  void gateReads(std::string role, std::string attribute) {
    sim_->SetAXReadHook([this, role, attribute](const platform::sim::AXReadContext& c)
                            -> std::optional<platform::AXAttributeResult> {
      if (c.Role == role && c.Attribute == attribute) gate_.Pass();
      return std::nullopt;
    });
  }

  // A lookup on a worker of its own that keeps the detector alive, as the URL manager's do.
  std::future<std::string> lookupAsync(int pid) {
    std::promise<std::string> done;
    std::future<std::string> result = done.get_future();
    workers_.emplace_back([detector = detector_, pid, done = std::move(done)]() mutable {
      base::Result<std::string> r = detector->GetURL(pid, "");
      done.set_value(r.ok() ? *r : "<error>");
    });
    return result;
  }

  void TearDown() override {
    gate_.Open();
    workers_.clear();  // joins
  }

  Gate gate_;
  std::vector<std::jthread> workers_;
};

TEST_F(DetectorConcurrencyTest, LookupsOfManyProcessesWithResetsInBetweenKeepTheirOwnAnswers) {
  constexpr int kBrowsers = 4;
  startBrowsers(kBrowsers);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      while (!stop) dynamic_cast<URLDetectorResettable&>(*detector_).Reset();
    });
    std::vector<std::jthread> lookups;
    for (int t = 0; t < 2 * kBrowsers; ++t) {
      lookups.emplace_back([&, t] {
        const int pid = 100 + t % kBrowsers;  // two threads per process
        auto& windows = dynamic_cast<WindowURLDetector&>(*detector_);
        for (int i = 0; i < 200; ++i) {
          base::Result<std::string> r =
              (i % 3 == 0)
                  ? windows.GetURLForWindow(pid, "", "Tab " + std::to_string(pid),
                                            base::Rect::FromXYWH(10 * (pid - 100), 0, 800, 600))
                  : detector_->GetURL(pid, "");
          if (!r.ok() || *r != urlOf(pid)) ++wrong;
        }
      });
    }
    lookups.clear();
    stop = true;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(DetectorConcurrencyTest, SearchesRunOutsideTheLockAndOutliveTheirCaller) {
  startBrowsers(1);
  gateReads("AXWindow", std::string(platform::kAXChildrenAttribute));
  gate_.Arm();
  std::future<std::string> stuck = lookupAsync(100);
  ASSERT_TRUE(gate_.WaitEntered());

  // Another lookup of the same process and a reset go through while the first search hangs.
  std::future<std::string> second = lookupAsync(100);
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(second.get(), urlOf(100));
  dynamic_cast<URLDetectorResettable&>(*detector_).Reset();

  // The caller gives up and drops the detector; the abandoned lookup still ends cleanly.
  detector_.reset();
  gate_.Open();
  ASSERT_EQ(stuck.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(stuck.get(), urlOf(100));
}

TEST_F(DetectorConcurrencyTest, ACachedFieldInUseSurvivesResetAndReplacement) {
  startBrowsers(1);
  ASSERT_EQ(detector_->GetURL(100, "").value(), urlOf(100));  // primes the cache
  // The next lookup stops while checking the cached field.
  gateReads("AXTextField", std::string(platform::kAXRoleAttribute));
  gate_.Arm();
  std::future<std::string> stuck = lookupAsync(100);
  ASSERT_TRUE(gate_.WaitEntered());

  // Meanwhile the cache loses the field and gets a new one from a fresh search.
  dynamic_cast<URLDetectorResettable&>(*detector_).Reset();
  sim_->SetWindowUrl(1, "https://moved.example/");
  ASSERT_EQ(detector_->GetURL(100, "").value(), "https://moved.example/");

  gate_.Open();
  ASSERT_EQ(stuck.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(stuck.get(), "https://moved.example/");
}

}  // namespace
}  // namespace ovel::capture::browser

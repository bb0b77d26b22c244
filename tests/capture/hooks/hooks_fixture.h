// Input hooks over a simulated desktop on a manual clock, with their log lines recorded.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "capture/hooks/darwin_hooks.h"
#include "capture/hooks/event_hooks.h"
#include "platform/sim/sim_desktop.h"
#include "support/eventually.h"

namespace ovel::capture::hooks {

class LogLines final : public base::LogWriter {
 public:
  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      out.push_back(nlohmann::json::parse(l).value("message", ""));
    return out;
  }
  // The lines with this message, parsed.
  std::vector<nlohmann::json> Lines(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines_) {
      nlohmann::json j = nlohmann::json::parse(l);
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const std::string& m : Messages()) n += m == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The manual clock, counting the wall-time reads: the hooks read the wall time once for every
// event they take from the tap, so the count tells a test how many events were handled.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::Clock& inner) : inner_(inner) {}
  base::TimePoint Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override {
    wall_reads_.fetch_add(1);
    return inner_.WallNow();
  }
  base::TimerHandle AfterFunc(base::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }
  size_t WallReads() const { return wall_reads_.load(); }

 private:
  base::Clock& inner_;
  mutable std::atomic<size_t> wall_reads_{0};
};

class HooksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hooks_.reset();  // before the desktop whose taps it uses
    sim_.reset();
    resetEventHooksForTest();
    resetHandlesForTest();
  }

  platform::sim::SimDesktop& startDesktop(platform::sim::ScenePermissions permissions = {}) {
    platform::sim::SimDesktop::Options options;
    options.Clock = &clock_;
    sim_ = std::make_unique<platform::sim::SimDesktop>(
        platform::sim::SceneBuilder().Permissions(permissions).Build(), options);
    return *sim_;
  }

  std::shared_ptr<darwinHooks> makeHooks() {
    base::Logger logger({base::LogOutput{base::LogFormat::kJson, log_}}, &clock_);
    platform::Platform p = sim_->GetPlatform();
    p.clock = &counting_;
    return NewHooks(logger, p);
  }

  // A desktop and started hooks whose tap is up and enabled.
  darwinHooks& startTapping() {
    startDesktop();
    hooks_ = makeHooks();
    EXPECT_TRUE(hooks_->Start().ok());
    EXPECT_TRUE(eventually([&] { return sim_->EnabledEventTapCount() == 1; }));
    return *hooks_;
  }

  // Polls cond in real time for up to 10 s.
  template <typename Cond>
  static bool eventually(Cond cond) {
    return ::ovel::testing::Eventually(cond);
  }

  // The next queued event, waiting up to 10 s in real time.
  static std::optional<Event> nextEvent(base::Chan<Event>& events) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                    base::SystemClock(), std::chrono::seconds(10));
    std::optional<Event> e = events.Recv(ctx);
    cancel();
    return e;
  }

  // Waits until the hooks have finished with the n events tapped so far: a plain S follows them
  // and is read (its wall time) only after every earlier event was offered; it is never queued.
  void settle(size_t n) {
    sim_->KeyDown(1, 0);
    ASSERT_TRUE(eventually([&] { return counting_.WallReads() >= n + 1; }))
        << counting_.WallReads();
    EXPECT_EQ(counting_.WallReads(), n + 1);
  }

  base::ManualClock clock_;
  CountingClock counting_{clock_};
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::unique_ptr<platform::sim::SimDesktop> sim_;
  std::shared_ptr<darwinHooks> hooks_;
};

}  // namespace ovel::capture::hooks

// A simulated desktop bound to the inventory for one test, on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "capture/windows/native_platform.h"
#include "platform/sim/sim_desktop.h"
#include "support/eventually.h"

namespace ovel::capture::windows {

class SimDesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Unbind first: the inventory must drop its callback and caches while the desktop exists.
    SetPlatformForTest(platform::Platform{});
    sim_.reset();
  }

  platform::sim::SimDesktop& start(platform::sim::Scene scene) {
    platform::sim::SimDesktop::Options options;
    options.Clock = &clock_;
    sim_ = std::make_unique<platform::sim::SimDesktop>(std::move(scene), options);
    SetPlatformForTest(sim_->GetPlatform());
    return *sim_;
  }

  // Polls cond in real time for up to 10 s.
  template <typename Cond>
  static bool eventually(Cond cond) {
    return ::ovel::testing::Eventually(cond);
  }

  base::ManualClock clock_;
  std::unique_ptr<platform::sim::SimDesktop> sim_;
};

inline platform::sim::SceneWindow simWindow(platform::WindowID id, int pid, std::string title,
                                            platform::RectD frame, int layer = 0) {
  platform::sim::SceneWindow w;
  w.Id = id;
  w.Pid = pid;
  w.Title = std::move(title);
  w.Frame = frame;
  w.Layer = layer;
  return w;
}

}  // namespace ovel::capture::windows

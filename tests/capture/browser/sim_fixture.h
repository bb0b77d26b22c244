// A detector over a simulated desktop on a manual clock, counting the window searches it makes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "capture/browser/darwin_url_detector.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::capture::browser::testing {

inline platform::sim::SceneWindow browserWindow(platform::WindowID id, int pid, std::string title,
                                                platform::RectD frame,
                                                std::optional<std::string> url) {
  platform::sim::SceneWindow w;
  w.Id = id;
  w.Pid = pid;
  w.Title = std::move(title);
  w.Frame = frame;
  w.Url = std::move(url);
  return w;
}

class SimDetectorTest : public ::testing::Test {
 protected:
  void start(platform::sim::Scene scene) {
    platform::sim::SimDesktop::Options options;
    options.Clock = &clock_;
    sim_ = std::make_unique<platform::sim::SimDesktop>(std::move(scene), options);
    sim_->SetAXReadHook([this](const platform::sim::AXReadContext& c)
                            -> std::optional<platform::AXAttributeResult> {
      // Every search reads the window's children; a cached lookup never does.
      if (c.Role == "AXWindow" && c.Attribute == platform::kAXChildrenAttribute) ++searches_;
      return std::nullopt;
    });
    ax_ = sim_->GetPlatform().accessibility;
    detector_ = NewURLDetector(ax_, &clock_);
  }

  std::string url(int pid) {
    base::Result<std::string> r = detector_->GetURL(pid, "com.apple.Safari");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "<error>";
  }

  WindowURLDetector& windowDetector() { return dynamic_cast<WindowURLDetector&>(*detector_); }
  URLDetectorResettable& resettable() { return dynamic_cast<URLDetectorResettable&>(*detector_); }

  base::ManualClock clock_;
  std::atomic<int> searches_{0};
  std::unique_ptr<platform::sim::SimDesktop> sim_;
  platform::Accessibility* ax_ = nullptr;
  std::shared_ptr<URLDetector> detector_;
};

}  // namespace ovel::capture::browser::testing

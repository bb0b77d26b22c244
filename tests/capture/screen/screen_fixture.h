// A simulated desktop on a manual clock for the capture engine's tests, with pixel helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/rgba_image.h"
#include "capture/screen/screen_capture.h"
#include "platform/sim/sim_desktop.h"
#include "support/eventually.h"

namespace ovel::capture::screen {

using platform::RectD;
using platform::sim::Rgb;
using platform::sim::SceneBuilder;
using platform::sim::SceneWindow;

inline constexpr Rgb kRed{200, 30, 30};
inline constexpr Rgb kGreen{30, 160, 60};

inline constexpr Rgb kBackground{40, 44, 52};
inline constexpr Rgb kBlack{0, 0, 0};

inline SceneWindow sceneWindow(platform::WindowID id, RectD frame, Rgb fill) {
  SceneWindow w;
  w.Id = id;
  w.Pid = 500 + static_cast<int>(id);
  w.Title = "Window " + std::to_string(id);
  w.Frame = frame;
  w.Fill = fill;
  return w;
}

// The colour of one pixel of an RGBA copy (rows stride bytes apart).
inline Rgb rgbAt(const uint8_t* pix, int stride, int x, int y) {
  const uint8_t* p = pix + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  return Rgb{p[0], p[1], p[2]};
}
inline Rgb rgbAt(const RawImage& raw, int x, int y) {
  return rgbAt(raw.image, raw.bytes_per_row, x, y);
}
inline Rgb rgbAt(const base::RgbaImage& img, int x, int y) {
  return rgbAt(img.Pix(), img.Stride(), x, y);
}

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << int(c.R) << ", " << int(c.G) << ", " << int(c.B) << ")";
}

// A snapshot owned by the test.
struct Snapshot {
  RawImage raw;
  explicit Snapshot(RawImage r) : raw(r) {}
  ~Snapshot() { freeRawImage(raw); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
};

// Counts what goes through it; hands out plain heap storage.
class CountingPool final : public base::PixelBufferPool {
 public:
  base::PixelBuffer Get(size_t size) override {
    gets++;
    return base::PixelBuffer::Allocate(size);
  }
  void Put(base::PixelBuffer) override { puts++; }
  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
};

class ScreenSimTest : public ::testing::Test {
 protected:
  platform::sim::SimDesktop& start(platform::sim::Scene scene) {
    platform::sim::SimDesktop::Options options;
    options.Clock = &clock_;
    sim_ = std::make_unique<platform::sim::SimDesktop>(std::move(scene), options);
    platform_ = sim_->GetPlatform();
    return *sim_;
  }

  // Polls cond in real time for up to 10 s.
  template <typename Cond>
  static bool eventually(Cond cond) {
    return ::ovel::testing::Eventually(cond);
  }

  // Waits until the snapshot shows `colour` at (x, y).
  static bool showsEventually(OvelPCHandle h, int x, int y, Rgb colour) {
    return eventually([&] {
      Snapshot s(ovel_pc_snapshot(h));
      return s.raw.image && x < s.raw.width && y < s.raw.height && rgbAt(s.raw, x, y) == colour;
    });
  }

  // Lets a display change reach the main queue (callbacks, then the screen-parameter
  // notification), then runs what the engine scheduled 200 ms later.
  void settleDisplayChange() {
    ASSERT_TRUE(eventually([&] { return sim_->RunUntilIdle() > 0; }));
    clock_.Advance(std::chrono::milliseconds(200));
    sim_->RunUntilIdle();
  }

  size_t streamsCreated() const { return sim_->Streams().size(); }

  // Runs `take` on another thread, moving the manual clock on by `step` until it returns; adds
  // how far the clock went to *advanced. Only what `take` returns is checked, never real time.
  template <typename Take>
  auto whileAdvancing(Take take, base::Duration step, base::Duration* advanced = nullptr) {
    std::atomic<bool> done{false};
    std::optional<decltype(take())> out;
    std::thread t([&] {
      out.emplace(take());
      done = true;
    });
    base::Duration moved{0};
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done) break;
      clock_.Advance(step);
      moved += step;
    }
    t.join();
    if (advanced) *advanced += moved;
    return std::move(*out);
  }

  base::ManualClock clock_;
  std::unique_ptr<platform::sim::SimDesktop> sim_;
  platform::Platform platform_;
};

// An engine handle released at the end of the scope.
struct Engine {
  OvelPCHandle h = nullptr;
  ~Engine() { ovel_pc_stop_release(h); }
};

inline OvelPCConfig fullscreenConfig() { return OvelPCConfig{}; }

inline OvelPCConfig activeWindowConfig(int id, RectD bounds) {
  OvelPCConfig c;
  c.strategy = 1;
  c.window_id = id;
  c.bounds_x = bounds.X;
  c.bounds_y = bounds.Y;
  c.bounds_w = bounds.Width;
  c.bounds_h = bounds.Height;
  return c;
}

}  // namespace ovel::capture::screen

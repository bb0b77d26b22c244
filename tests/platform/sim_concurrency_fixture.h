// The scene, fixture and inbox shared by the simulated desktop's tests of callbacks on real
// threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {

// Generous: only a broken desktop takes this long.
inline constexpr auto kLimit = std::chrono::seconds(5);

// Collects values from any thread; tests wait for a condition with a generous limit.
template <typename T>
class Inbox {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool WaitForSize(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

inline Scene DeskScene() {
  Scene s = SceneBuilder()
                .Display(1, RectD{0, 0, 1440, 900})
                .Display(2, RectD{1440, 0, 1920, 1080})
                .App(501, std::string("com.apple.TextEdit"), "TextEdit")
                .Build();
  SceneWindow editor{101, 501, "Notes.txt", RectD{100, 80, 800, 600}};
  editor.Fill = Rgb{30, 160, 60};
  s.Windows = {editor};
  return s;
}

class SimConcurrencyTest : public ::testing::Test {
 protected:
  SimConcurrencyTest() : sim_(DeskScene(), SimDesktop::Options{&clock_}), p_(sim_.GetPlatform()) {}

  base::ManualClock clock_;
  SimDesktop sim_;
  Platform p_;
};

}  // namespace ovel::platform::sim

// What the frame benchmarks share: desktop-like pixels, a window layout, rules that allow half
// of it and a CSV aggregator that drops its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/rect.h"
#include "capture/csv_aggregator.h"
#include "capture/redact/apps_manager.h"
#include "capture/windows/window.h"

namespace ovel::bench {

// Something like a desktop, 4 bytes a pixel with the fourth opaque: flat areas, gradients and
// dense text-like detail (what a JPEG encoder finds in screenshots).
inline void PaintDesktopLike(uint8_t* pixels, int width, int height, size_t stride) {
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + x * 4;
      const int block = ((x / 320) + (y / 240)) % 3;
      if (block == 0) {
        p[0] = 240, p[1] = 240, p[2] = 245;
      } else if (block == 1) {
        p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = 128;
      } else {
        seed = seed * 1664525u + 1013904223u;
        const bool ink = ((y % 18) < 12) && (seed >> 29) < 3;
        const uint8_t v = ink ? 20 : 250;
        p[0] = v, p[1] = v, p[2] = v;
      }
      p[3] = 255;
    }
  }
}

// Allows every bundle identifier that ends in an even digit.
class EvenRules final : public capture::redact::AppsManager {
 public:
  std::optional<sync::Rule> FindRuleForBundle(std::string_view b) const override {
    return rule(b);
  }
  std::optional<sync::Rule> FindRuleForProcess(std::string_view) const override { return {}; }
  std::optional<sync::Rule> FindRuleForUrl(std::string_view) const override { return {}; }
  std::optional<sync::Rule> FindRuleForWindow(std::string_view b,
                                              std::string_view) const override {
    return rule(b);
  }

 private:
  static std::optional<sync::Rule> rule(std::string_view b) {
    if (b.empty() || (b.back() - '0') % 2 != 0) return std::nullopt;
    return sync::Rule{1, "ALLOW", std::nullopt};
  }
};

// count windows of random size and place on (and past) a width x height desktop, front first;
// the same layout every run.
inline std::vector<capture::windows::Window> MakeWindows(int count, int width, int height) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> x(-400, width), y(-300, height), w(200, 2400), h(150, 1600);
  std::vector<capture::windows::Window> out;
  for (int i = 0; i < count; ++i) {
    capture::windows::Window win;
    win.ID = static_cast<uint32_t>(i + 1);
    win.BundleID = "com.example.app" + std::to_string(i);
    win.Bounds = base::Rect::FromXYWH(x(rng), y(rng), w(rng), h(rng));
    win.ZOrder = i;
    out.push_back(win);
  }
  return out;
}

// A CSV aggregator that keeps nothing: the saver's rows are not what is measured.
class NullCsv final : public capture::CsvAggregator {
 public:
  void AppendScreenshotMetadata(base::WallTime, std::string) override {}
  void AppendUserAction(base::WallTime, std::string) override {}
  void Flush() override {}
  void Start() override {}
  void Stop() override {}
};

}  // namespace ovel::bench

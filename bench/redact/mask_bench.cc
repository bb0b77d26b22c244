// Mask building and applying for a 5K frame with 50 windows, against a plain memset of the same
// frame (the floor for touching every pixel once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/redact/redactor.h"

namespace {

using ovel::base::Rect;
using ovel::base::RgbaImage;
using ovel::capture::redact::AppsManager;
using ovel::capture::redact::Redactor;
using ovel::capture::redact::Region;
using ovel::capture::windows::Window;
using ovel::sync::Rule;

constexpr int kWidth = 5120;
constexpr int kHeight = 2880;
constexpr int kWindows = 50;

// Allows every bundle identifier that ends in an even digit.
class EvenRules final : public AppsManager {
 public:
  std::optional<Rule> FindRuleForBundle(std::string_view b) const override { return rule(b); }
  std::optional<Rule> FindRuleForProcess(std::string_view) const override { return {}; }
  std::optional<Rule> FindRuleForUrl(std::string_view) const override { return {}; }
  std::optional<Rule> FindRuleForWindow(std::string_view b, std::string_view) const override {
    return rule(b);
  }

 private:
  static std::optional<Rule> rule(std::string_view b) {
    if (b.empty() || (b.back() - '0') % 2 != 0) return std::nullopt;
    return Rule{1, "ALLOW", std::nullopt};
  }
};

std::vector<Window> makeWindows() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> x(-400, kWidth), y(-300, kHeight), w(200, 2400),
      h(150, 1600);
  std::vector<Window> out;
  for (int i = 0; i < kWindows; ++i) {
    Window win;
    win.ID = static_cast<uint32_t>(i + 1);
    win.BundleID = "com.example.app" + std::to_string(i);
    win.Bounds = Rect::FromXYWH(x(rng), y(rng), w(rng), h(rng));
    win.ZOrder = i;
    out.push_back(win);
  }
  return out;
}

const Rect kCanvas{0, 0, kWidth, kHeight};

void BM_BuildMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<EvenRules>());
  const std::vector<Window> windows = makeWindows();
  for (auto _ : state) {
    Region mask = redactor.BuildMaskWithExtendedContext(windows, kCanvas, nullptr);
    benchmark::DoNotOptimize(mask.Rects.data());
  }
}
BENCHMARK(BM_BuildMask)->Unit(benchmark::kMicrosecond);

void BM_ApplyMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<EvenRules>());
  const Region mask = redactor.BuildMaskWithExtendedContext(makeWindows(), kCanvas, nullptr);
  RgbaImage image = RgbaImage::Allocate(kCanvas);
  std::memset(image.Pix(), 0x80, image.ByteSize());
  for (auto _ : state) {
    Redactor::ApplyMask(image, &mask);
    benchmark::ClobberMemory();
  }
  int64_t masked = 0;
  for (const Rect& r : mask.Rects) masked += r.Intersect(kCanvas).Area();
  state.counters["mask_rects"] = static_cast<double>(mask.Rects.size());
  state.counters["masked_share"] = static_cast<double>(masked) / static_cast<double>(kCanvas.Area());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.ByteSize()));
}
BENCHMARK(BM_ApplyMask)->Unit(benchmark::kMicrosecond);

void BM_BuildAndApplyMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<EvenRules>());
  const std::vector<Window> windows = makeWindows();
  RgbaImage image = RgbaImage::Allocate(kCanvas);
  std::memset(image.Pix(), 0x80, image.ByteSize());
  for (auto _ : state) {
    Region mask = redactor.BuildMaskWithExtendedContext(windows, kCanvas, nullptr);
    Redactor::ApplyMask(image, &mask);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.ByteSize()));
}
BENCHMARK(BM_BuildAndApplyMask)->Unit(benchmark::kMicrosecond);

// The reference: one memset over the whole frame.
void BM_MemsetFrame(benchmark::State& state) {
  RgbaImage image = RgbaImage::Allocate(kCanvas);
  for (auto _ : state) {
    std::memset(image.Pix(), 0, image.ByteSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.ByteSize()));
}
BENCHMARK(BM_MemsetFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Mask building and applying for a 5K frame with 50 windows. BM_ApplyMask compares the fill with
// a plain memset of the whole frame (the floor for touching every pixel once) and with a plain
// store loop over the same spans, all measured in the same run. BM_BuildMaskSmallWindows builds
// the mask of a 5K canvas crowded with 1,000 or 10,000 small windows (20 to 120 points a side),
// alternately allowed and refused.
//
// Counters of BM_ApplyMask: ratio = apply / memset of the frame (target <= 2), store_loop_ratio =
// a plain 32-bit store loop over the mask's spans / memset. Counters of BM_BuildMaskSmallWindows:
// build_ms per mask (targets: 1,000 windows <= 10 ms, 10,000 windows <= 150 ms), ratio = build_ms
// / that target, mask_rects.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/redact/redactor.h"
#include "frame_fixtures.h"

namespace {

using ovel::base::Rect;
using ovel::base::RgbaImage;
using ovel::capture::redact::Redactor;
using ovel::capture::redact::Region;
using ovel::capture::windows::Window;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 5120;
constexpr int kHeight = 2880;
constexpr int kWindows = 50;

const Rect kCanvas{0, 0, kWidth, kHeight};

std::vector<Window> makeWindows() { return ovel::bench::MakeWindows(kWindows, kWidth, kHeight); }

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BuildMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<ovel::bench::EvenRules>());
  const std::vector<Window> windows = makeWindows();
  for (auto _ : state) {
    Region mask = redactor.BuildMaskWithExtendedContext(windows, kCanvas, nullptr);
    benchmark::DoNotOptimize(mask.Rects.data());
  }
}
BENCHMARK(BM_BuildMask)->Unit(benchmark::kMicrosecond);

// count windows of 20 to 120 points a side, on and a little past the canvas, front first; even
// ones are allowed (EvenRules), odd ones refused. The same layout every run.
std::vector<Window> smallWindows(int count) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> side(20, 120), x(-60, kWidth), y(-60, kHeight);
  std::vector<Window> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Window w;
    w.ID = static_cast<uint32_t>(i + 1);
    w.BundleID = "com.example.app" + std::to_string(i);
    w.Bounds = Rect::FromXYWH(x(rng), y(rng), side(rng), side(rng));
    w.ZOrder = i;
    out.push_back(w);
  }
  return out;
}

void BM_BuildMaskSmallWindows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const double goalMs = count <= 1000 ? 10.0 : 150.0;
  const Redactor redactor(std::make_shared<ovel::bench::EvenRules>());
  const std::vector<Window> windows = smallWindows(count);
  size_t rects = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Region mask = redactor.BuildMaskWithExtendedContext(windows, kCanvas, nullptr);
    total += seconds(start);
    rects = mask.Rects.size();
    benchmark::DoNotOptimize(mask.Rects.data());
  }
  const double ms = total * 1000 / static_cast<double>(state.iterations());
  state.counters["build_ms"] = ms;
  state.counters["ratio"] = ms / goalMs;
  state.counters["mask_rects"] = static_cast<double>(rects);
}
BENCHMARK(BM_BuildMaskSmallWindows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same black over the same spans, one pixel store at a time.
void storeLoop(RgbaImage& image, const Region& mask) {
  const uint8_t black[4] = {0, 0, 0, 255};
  uint32_t value;
  std::memcpy(&value, black, 4);
  for (const Rect& m : mask.Rects) {
    const Rect r = m.Intersect(image.Bounds());
    for (int y = r.Top; y < r.Bottom; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(image.Row(y)) + r.Left;
      for (int x = 0; x < r.Width(); ++x) row[x] = value;
    }
  }
}

void BM_ApplyMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<ovel::bench::EvenRules>());
  const Region mask = redactor.BuildMaskWithExtendedContext(makeWindows(), kCanvas, nullptr);
  RgbaImage image = RgbaImage::Allocate(kCanvas);
  std::memset(image.Pix(), 0x80, image.ByteSize());
  double apply = 0, memsetTime = 0, loop = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Redactor::ApplyMask(image, &mask);
    benchmark::ClobberMemory();
    const double took = seconds(start);
    apply += took;
    state.SetIterationTime(took);

    state.PauseTiming();
    start = Clock::now();
    std::memset(image.Pix(), 0, image.ByteSize());
    benchmark::ClobberMemory();
    memsetTime += seconds(start);
    start = Clock::now();
    storeLoop(image, mask);
    benchmark::ClobberMemory();
    loop += seconds(start);
    state.ResumeTiming();
  }
  int64_t masked = 0;
  for (const Rect& r : mask.Rects) masked += r.Intersect(kCanvas).Area();
  state.counters["ratio"] = apply / memsetTime;
  state.counters["store_loop_ratio"] = loop / memsetTime;
  state.counters["mask_rects"] = static_cast<double>(mask.Rects.size());
  state.counters["masked_share"] = static_cast<double>(masked) / static_cast<double>(kCanvas.Area());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(image.ByteSize()));
}
BENCHMARK(BM_ApplyMask)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BuildAndApplyMask(benchmark::State& state) {
  const Redactor redactor(std::make_shared<ovel::bench::EvenRules>());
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

// The reference on its own: one memset over the whole frame.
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

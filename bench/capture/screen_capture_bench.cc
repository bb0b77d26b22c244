// The capture engine's two per-frame costs against a bare memcpy of the same bytes measured in
// the same run: composing one 5120 x 2880 BGRA frame into the canvas (hand-off, queue hop and
// swizzling copy) and taking a snapshot of a 3360 x 1080 two-display canvas.
//
// Counters: ratio = engine time / memcpy time of the same byte count (compose target <= 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/screen/display_delegate.h"
#include "capture/screen/screen_capture.h"
#include "platform/sample_buffer.h"
#include "platform/sim/sim_desktop.h"

namespace {

using namespace ovel;

constexpr size_t kFrameW = 5120;
constexpr size_t kFrameH = 2880;

struct NoStream final : platform::Stream {
  base::Error AddStreamOutput(std::shared_ptr<platform::StreamOutput>, platform::StreamOutputType,
                              std::shared_ptr<platform::DispatchQueue>) override {
    return {};
  }
  void StartCapture(platform::CompletionHandler) override {}
  void StopCapture(platform::CompletionHandler) override {}
};

double memcpySeconds(size_t bytes, int rounds) {
  std::vector<uint8_t> src(bytes, 7), dst(bytes);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

double perIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_ComposeFrame(benchmark::State& state) {
  platform::sim::SimDesktop sim(platform::sim::SceneBuilder().Build());
  platform::Platform p = sim.GetPlatform();
  auto canvas = capture::screen::Canvas::Create(kFrameW, kFrameH);
  capture::screen::DelegatePlacement placement{canvas, 0, 0, kFrameW, kFrameH,
                                               std::make_shared<std::mutex>()};
  auto out = capture::screen::OvelDisplayDelegate2::Create(*p.dispatch, placement);
  auto frame = platform::PixelBuffer::Create(kFrameW, kFrameH, kFrameW * 4);
  auto sample = platform::SampleBuffer::Create({true, true, 1, frame});
  NoStream stream;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out->DidOutputSampleBuffer(stream, sample, platform::StreamOutputType::kScreen);
    out->drain(std::chrono::seconds(10));
  }
  state.counters["ratio"] = perIteration(start, state) / memcpySeconds(kFrameW * kFrameH * 4, 50);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameW * kFrameH * 4));
}
BENCHMARK(BM_ComposeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  platform::sim::SimDesktop sim(platform::sim::SceneBuilder()
                                    .Display(1, {0, 0, 1440, 900})
                                    .Display(2, {1440, 0, 1920, 1080})
                                    .Build());
  platform::Platform p = sim.GetPlatform();
  capture::screen::OvelPCHandle h =
      capture::screen::ovel_pc_create_start_with_config(p, nullptr, capture::screen::OvelPCConfig{});
  if (!h) {
    state.SkipWithError("engine did not start");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    capture::screen::RawImage raw = capture::screen::ovel_pc_snapshot(h);
    benchmark::DoNotOptimize(raw.image);
    capture::screen::freeRawImage(raw);
  }
  const double per_snapshot = perIteration(start, state);
  capture::screen::ovel_pc_stop_release(h);
  state.counters["ratio"] = per_snapshot / memcpySeconds(size_t{3360} * 1080 * 4, 50);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3360 * 1080 * 4);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

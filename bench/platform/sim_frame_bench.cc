// What the simulated desktop itself costs per 2880 x 1800 frame: painting alone, and painting
// plus delivery to a stream output on its queue. A plain copy of the same bytes is the reference.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {
namespace {

constexpr size_t kWidth = 2880;
constexpr size_t kHeight = 1800;

Scene busyScene() {
  Scene s = SceneBuilder().Display(1, RectD{0, 0, 1440, 900}, SizeD{kWidth, kHeight}).Build();
  for (WindowID id = 1; id <= 12; ++id) {
    s.Apps.push_back(SceneApp{static_cast<int>(500 + id), "com.example.app" + std::to_string(id), "App"});
    s.Windows.push_back(SceneWindow{id, static_cast<int>(500 + id), "Window",
                                    RectD{40.0 * id, 30.0 * id, 900, 600}});
  }
  return s;
}

StreamConfiguration fullPixels() {
  StreamConfiguration c;
  c.Width = kWidth;
  c.Height = kHeight;
  return c;
}

void BM_ReferenceFrameCopy(benchmark::State& state) {
  std::vector<uint8_t> src(kWidth * kHeight * 4, 7), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReferenceFrameCopy)->Unit(benchmark::kMillisecond);

void BM_PaintFrame(benchmark::State& state) {
  SimDesktop sim(busyScene());
  auto filter = ContentFilter::DisplayExcludingWindows(ShareableDisplay{1, {}, 0, 0});
  for (auto _ : state) benchmark::DoNotOptimize(sim.Render(filter, fullPixels()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWidth * kHeight * 4));
}
BENCHMARK(BM_PaintFrame)->Unit(benchmark::kMillisecond);

class CountingOutput : public StreamOutput {
 public:
  void DidOutputSampleBuffer(Stream&, std::shared_ptr<const SampleBuffer>, StreamOutputType) override {
    std::lock_guard lock(mu);
    ++frames;
    cv.notify_all();
  }
  void waitFor(uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return frames >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t frames = 0;
};

void BM_PaintAndDeliverFrame(benchmark::State& state) {
  SimDesktop sim(busyScene());
  Platform p = sim.GetPlatform();
  auto queue = p.dispatch->CreateConcurrentQueue("run.ovel.capture");
  auto output = std::make_shared<CountingOutput>();
  auto stream = p.screen_capture->CreateStream(
      ContentFilter::DisplayExcludingWindows(ShareableDisplay{1, {}, 0, 0}), fullPixels(), nullptr);
  (void)stream->AddStreamOutput(output, StreamOutputType::kScreen, queue);
  stream->StartCapture(nullptr);
  output->waitFor(1);
  uint64_t expected = 1;
  for (auto _ : state) {
    sim.RefreshFrames();
    output->waitFor(++expected);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWidth * kHeight * 4));
}
BENCHMARK(BM_PaintAndDeliverFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovel::platform::sim

BENCHMARK_MAIN();

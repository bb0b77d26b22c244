// The capture engine's costs: a busy stream without captures (against a bare encode), a snapshot
// of a 3360 x 1080 two-display canvas (against a bare memcpy of the same bytes), and a 5120 x 2880
// frame composed around its mask (against composing it whole and then painting the mask).
//
// Counters: ratio = engine time / reference time.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/screen/display_delegate.h"
#include "capture/screen/screen_capture.h"
#include "capture/screen/snapshot_compose.h"
#include "frame_fixtures.h"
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

// One TurboJPEG encode of a BGRA frame at the saver's settings (4:4:4, quality 98), best of 5.
double bareEncodeSeconds(const platform::PixelBuffer& frame) {
  tjhandle tj = tjInitCompress();
  const unsigned long bound = tjBufSize(static_cast<int>(frame.Width()),
                                        static_cast<int>(frame.Height()), TJSAMP_444);
  unsigned char* out = tjAlloc(static_cast<int>(bound));
  double best = 1e9;
  std::vector<uint8_t> pixels(frame.BytesPerRow() * frame.Height());
  std::memcpy(pixels.data(), const_cast<platform::PixelBuffer&>(frame).MutableData(), pixels.size());
  for (int i = 0; i < 5; ++i) {
    unsigned long size = bound;
    const auto start = std::chrono::steady_clock::now();
    if (tjCompress2(tj, pixels.data(), static_cast<int>(frame.Width()),
                    static_cast<int>(frame.BytesPerRow()), static_cast<int>(frame.Height()),
                    TJPF_BGRA, &out, &size, TJSAMP_444, 98, TJFLAG_NOREALLOC) != 0) {
      std::abort();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                              .count());
  }
  tjFree(out);
  tjDestroy(tj);
  return best;
}

double perIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

// One second of a busy 5120 x 2880 stream (30 changed frames, no capture) against one bare
// TurboJPEG encode of such a frame: a stream's frames are only held until a capture composes
// them, so traffic alone costs next to nothing. Target ratio <= 0.05.
void BM_BusyStream(benchmark::State& state) {
  base::ManualClock clock;
  capture::screen::DelegatePlacement placement;
  placement.CopyWidth = kFrameW;
  placement.CopyHeight = kFrameH;
  placement.Lock = std::make_shared<std::mutex>();
  placement.SampleTaken = std::make_shared<std::condition_variable>();
  auto out = capture::screen::OvelDisplayDelegate2::Create(clock, placement);
  // Two frames taking turns, as a stream's small buffer pool hands them out.
  std::shared_ptr<platform::PixelBuffer> frames[2];
  for (auto& f : frames) {
    f = platform::PixelBuffer::Create(kFrameW, kFrameH, kFrameW * 4);
    ovel::bench::PaintDesktopLike(f->MutableData(), kFrameW, kFrameH, f->BytesPerRow());
  }
  NoStream stream;
  base::TimePoint shown = clock.Now();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      platform::SampleBuffer::Options o;
      o.Image = frames[i % 2];
      o.DisplayTime = shown += std::chrono::milliseconds(33);
      out->DidOutputSampleBuffer(stream, platform::SampleBuffer::Create(std::move(o)),
                                 platform::StreamOutputType::kScreen);
    }
  }
  const double perSecond = perIteration(start, state);
  state.counters["ratio"] = perSecond / bareEncodeSeconds(*frames[0]);
  state.counters["frames_per_iteration"] = 30;
}
BENCHMARK(BM_BusyStream)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// A 5120 x 2880 frame composed around the mask of the README's scene (one allowed 3200 x 2000
// window, the rest masked) into pooled storage, against the road that composes the whole frame
// and then paints the mask black, in the same run. Each pixel written once, masked ones never
// read: target ratio < 1.
void BM_ComposeAroundMask(benchmark::State& state) {
  auto pixels = platform::PixelBuffer::Create(kFrameW, kFrameH, kFrameW * 4);
  ovel::bench::PaintDesktopLike(pixels->MutableData(), kFrameW, kFrameH, pixels->BytesPerRow());
  capture::screen::HeldSnapshotFrames held;
  held.Shape = capture::screen::CanvasShape{kFrameW, kFrameH, kFrameW * 4};
  capture::screen::HeldFrame frame;
  frame.sample = platform::SampleBuffer::Create({true, true, 1, pixels});
  capture::screen::DelegatePlacement placement;
  placement.CopyWidth = kFrameW;
  placement.CopyHeight = kFrameH;
  held.Frames.emplace_back(frame, placement);
  // The canvas less the allowed window at (400, 300).
  const std::vector<base::Rect> mask = {
      {0, 0, 5120, 300}, {0, 300, 400, 2300}, {3600, 300, 5120, 2300}, {0, 2300, 5120, 2880}};
  // One buffer going round, as the pixel-buffer pool hands it back frame after frame.
  struct onePool final : base::PixelBufferPool {
    base::PixelBuffer spare;
    base::PixelBuffer Get(size_t size) override {
      if (spare.data && spare.capacity >= size) return std::move(spare);
      return base::PixelBuffer::Allocate(size);
    }
    void Put(base::PixelBuffer b) override { spare = std::move(b); }
  } pool;
  // Warm-up: the buffer is mapped once, before anything is timed.
  if (capture::screen::ComposeSnapshot(held, mask, &pool).Empty()) {
    state.SkipWithError("nothing composed");
    return;
  }
  double around = 0, whole = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      base::RgbaImage img = capture::screen::ComposeSnapshot(held, mask, &pool);
      benchmark::DoNotOptimize(img.Pix());
    }
    around += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    {
      base::RgbaImage img = capture::screen::ComposeSnapshot(held, {}, &pool);
      for (const base::Rect& r : mask) img.Fill(r, 0, 0, 0, 255);
      benchmark::DoNotOptimize(img.Pix());
    }
    whole += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["around_ms"] = around * 1000 / n;
  state.counters["whole_then_mask_ms"] = whole * 1000 / n;
  state.counters["ratio"] = around / whole;
}
BENCHMARK(BM_ComposeAroundMask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

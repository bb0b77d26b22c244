// One whole-desktop 5120 x 2880 frame's road through the agent's own code: the display's sample
// handed to the engine, the snapshot taken (the screen capturer holds the frame), the redaction
// mask built (50 windows), the frame encoded straight from the held frame's rows around the mask,
// and the saver's file that gets its final name; against a bare TurboJPEG encode of the same
// pixels (the masked frame composed whole) with the same settings, measured in the same run. The simulated desktop's own
// painting is left out: the sample is made once, with desktop-like detail, and handed to the
// stream as the platform would.
//
// Counters: road_ms and bare_ms per frame, and the road's steps (deliver_ms: delivery until the
// sample is handed over, capture_ms: the snapshot taken, mask_ms: the mask built, encode_ms: the
// frame's rows read around the mask and encoded, save_ms: the file); ratio = road / bare wall
// time (target <= 1.15); cpu_ratio = the process's CPU time over the road / over the bare encode;
// large_allocs_per_frame = allocations of 1 MiB or more on the road after warm-up (target 0).
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "capture/buffer_pool.h"
#include "capture/redact/redactor.h"
#include "capture/saver.h"
#include "capture/screen/capturer.h"
#include "frame_fixtures.h"
#include "large_allocs.h"
#include "platform/sample_buffer.h"
#include "platform/sim/sim_desktop.h"

namespace {

using namespace ovel;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 5120;
constexpr int kHeight = 2880;
constexpr int kWindows = 50;
constexpr int kQuality = 98;  // the default JPEGQuality

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WholeDesktopFrame(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / "ovel-whole-desktop-bench").string();
  std::filesystem::remove_all(dir);
  if (base::MakeDirs(dir + "/Screenshots", 0700)) std::abort();

  platform::sim::SimDesktop sim(
      platform::sim::SceneBuilder().Display(1, platform::RectD{0, 0, kWidth, kHeight}).Build());
  const platform::Platform platform = sim.GetPlatform();
  capture::ResetRGBABufferPoolForTest();
  std::unique_ptr<capture::screen::Capturer> capturer =
      capture::screen::NewScreenCapturer(platform, "fullscreen", &capture::RGBAPool());
  capture::CaptureStrategyConfig request;
  request.Strategy = "fullscreen";

  const capture::redact::Redactor redactor(std::make_shared<bench::EvenRules>());
  const std::vector<capture::windows::Window> windows =
      bench::MakeWindows(kWindows, kWidth, kHeight);
  const base::Rect canvas{0, 0, kWidth, kHeight};

  capture::TurboJPEGFrameEncoder encoder;
  bench::NullCsv csv;
  capture::ScreenshotSaver saver(capture::SaverOptions{dir, kQuality},
                                 base::Logger(std::vector<base::LogOutput>{}), encoder, &csv);

  auto pixels = platform::PixelBuffer::Create(kWidth, kHeight, kWidth * 4);
  bench::PaintDesktopLike(pixels->MutableData(), kWidth, kHeight, pixels->BytesPerRow());
  capture::ScreenCapturerWithProof* proof = capturer.get();

  long frames = 0;
  struct {
    double deliver = 0, capture = 0, mask = 0, encode = 0, save = 0;
  } stages;  // wall seconds of each step, summed
  base::RgbaImage reference;  // the road's last masked frame: what the bare encode gets
  // One frame down the road; its time is measured by the caller.
  auto road = [&]() -> bool {
    auto t = Clock::now();
    // A new frame of the display, held by the engine when it arrives; the capture waits for it.
    platform::SampleBuffer::Options o;
    o.Image = pixels;
    o.DisplayTime = sim.Clock().Now();
    const base::TimePoint shown = *o.DisplayTime;
    sim.DeliverSample(sim.Streams().front().Id, platform::SampleBuffer::Create(std::move(o)),
                      platform::StreamOutputType::kScreen);
    stages.deliver += since(t);
    t = Clock::now();
    base::Result<std::unique_ptr<capture::HeldCapture>> held = proof->CaptureScreenSince(
        base::Context::Background(), request, shown, sim.Clock().Now());
    if (!held) return false;
    stages.capture += since(t);
    t = Clock::now();
    const capture::redact::Region mask =
        redactor.BuildMaskWithExtendedContext(windows, canvas, nullptr);
    stages.mask += since(t);
    t = Clock::now();
    if (reference.Empty()) {
      base::Result<base::RgbaImage> image = (*held)->Compose(mask.Rects);
      if (!image) return false;
      reference = std::move(*image);
      t = Clock::now();
    }
    base::Result<std::unique_ptr<base::RowSource>> rows = (*held)->Rows(mask.Rects);
    if (!rows) return false;
    base::Result<capture::codec::EncodedJPEG> jpeg = encoder.EncodeRows(**rows, kQuality);
    if (!jpeg) return false;
    rows->reset();
    held->reset();
    stages.encode += since(t);
    t = Clock::now();
    capture::saveJob job;
    job.timestamp = base::WallTime(std::chrono::milliseconds(++frames));
    job.metadataRow = "row";
    job.jpeg = std::move(*jpeg);
    saver.handleSave(std::move(job));
    stages.save += since(t);
    return true;
  };
  auto removeSaved = [&] {
    std::filesystem::remove(dir + "/Screenshots/" +
                            capture::ScreenshotName(base::WallTime(std::chrono::milliseconds(frames))));
  };

  // Warm-up: the engine starts (its first frame comes from the desktop) and the pools fill.
  if (!capturer->CaptureScreen(request).ok() || sim.Streams().empty()) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (!road()) {
      state.SkipWithError("the frame did not reach the canvas");
      return;
    }
    removeSaved();
  }

  stages = {};
  double roadWall = 0, bareWall = 0, roadCpu = 0, bareCpu = 0;
  long roadAllocs = 0;
  // The strictest reference: one compressor and an output buffer of the worst-case size, both
  // reused, so the bare encode does no allocation of its own.
  tjhandle tj = tjInitCompress();
  const unsigned long bound = tjBufSize(kWidth, kHeight, TJSAMP_444);
  unsigned char* bareOut = tjAlloc(static_cast<int>(bound));
  if (!tj || !bareOut) std::abort();
  for (auto _ : state) {
    const long allocs = bench::LargeAllocs();
    double cpu = processCpuSeconds();
    auto start = Clock::now();
    if (!road()) {
      state.SkipWithError("the frame did not reach the canvas");
      break;
    }
    const double wall = since(start);
    roadCpu += processCpuSeconds() - cpu;
    roadAllocs += bench::LargeAllocs() - allocs;
    roadWall += wall;
    state.SetIterationTime(wall);
    removeSaved();

    cpu = processCpuSeconds();
    start = Clock::now();
    unsigned char* out = bareOut;
    unsigned long size = bound;
    if (tjCompress2(tj, reference.Pix(), reference.Width(), reference.Stride(),
                    reference.Height(), TJPF_RGBA, &out, &size, TJSAMP_444, kQuality,
                    TJFLAG_NOREALLOC) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
    bareWall += since(start);
    bareCpu += processCpuSeconds() - cpu;
  }
  tjFree(bareOut);
  tjDestroy(tj);
  const double n = static_cast<double>(state.iterations());
  state.counters["road_ms"] = roadWall * 1000 / n;
  state.counters["bare_ms"] = bareWall * 1000 / n;
  state.counters["ratio"] = roadWall / bareWall;
  state.counters["cpu_ratio"] = roadCpu / bareCpu;
  state.counters["deliver_ms"] = stages.deliver * 1000 / n;
  state.counters["capture_ms"] = stages.capture * 1000 / n;
  state.counters["mask_ms"] = stages.mask * 1000 / n;
  state.counters["encode_ms"] = stages.encode * 1000 / n;
  state.counters["save_ms"] = stages.save * 1000 / n;
  state.counters["large_allocs_per_frame"] = static_cast<double>(roadAllocs) / n;
  reference.Reset();
  capturer.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WholeDesktopFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

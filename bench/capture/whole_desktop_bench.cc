// One whole-desktop frame's road through the agent's own code: the display's sample handed to the
// engine, the snapshot taken (the screen capturer holds the frame), the redaction mask built, the
// frame encoded straight from the held frame's pieces around the mask, and the saver's file that
// gets its final name; against a bare TurboJPEG encode of the same pixels (the masked frame
// composed whole) with the same settings, measured in the same run. The simulated desktop's own
// painting is left out: the sample is made once, with desktop-like detail, and handed to the
// stream as the platform would.
//
// Arguments: the display's width and height in pixels, and the windows: 0 for 50 windows of
// random size and place, half of them allowed; otherwise the width and height of one allowed
// window at (400, 300) (200, 150 on displays narrower than 5120), everything else masked.
//
// Counters: road_ms and bare_ms per frame, and the road's steps (deliver_ms: delivery until the
// sample is handed over, capture_ms: the snapshot taken, mask_ms: the mask built, encode_ms: the
// frame's pieces read around the mask and encoded, save_ms: the file); ratio = road / bare wall
// time; cpu_ratio = the process's CPU time over the road / over the bare encode; pixel_ratio and
// pixel_cpu_ratio = the same for the pixel road alone (encode_ms: from the held frame to the
// encoded file); large_allocs_per_frame = allocations of 1 MiB or more on the road after warm-up
// (target 0).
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

// The windows of a run: 50 at random, or one allowed window of the given size.
std::vector<capture::windows::Window> windowsOf(const benchmark::State& state, int width,
                                                int height) {
  const int w = static_cast<int>(state.range(2));
  const int h = static_cast<int>(state.range(3));
  if (w == 0) return bench::MakeWindows(kWindows, width, height);
  capture::windows::Window win;
  win.ID = 1;
  win.BundleID = "com.example.app0";  // allowed by EvenRules
  const int at = width >= 5120 ? 400 : 200;
  win.Bounds = base::Rect::FromXYWH(at, at * 3 / 4, w, h);
  return {win};
}

void BM_WholeDesktopFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::string dir =
      (std::filesystem::temp_directory_path() / "ovel-whole-desktop-bench").string();
  std::filesystem::remove_all(dir);
  if (base::MakeDirs(dir + "/Screenshots", 0700)) std::abort();

  platform::sim::SimDesktop sim(
      platform::sim::SceneBuilder().Display(1, platform::RectD{0, 0, static_cast<double>(width), static_cast<double>(height)}).Build());
  const platform::Platform platform = sim.GetPlatform();
  capture::ResetRGBABufferPoolForTest();
  std::unique_ptr<capture::screen::Capturer> capturer =
      capture::screen::NewScreenCapturer(platform, "fullscreen", &capture::RGBAPool());
  capture::CaptureStrategyConfig request;
  request.Strategy = "fullscreen";

  const capture::redact::Redactor redactor(std::make_shared<bench::EvenRules>());
  const std::vector<capture::windows::Window> windows = windowsOf(state, width, height);
  const base::Rect canvas{0, 0, width, height};

  capture::TurboJPEGFrameEncoder encoder;
  bench::NullCsv csv;
  capture::ScreenshotSaver saver(capture::SaverOptions{dir, kQuality},
                                 base::Logger(std::vector<base::LogOutput>{}), encoder, &csv);

  auto pixels = platform::PixelBuffer::Create(width, height, width * 4);
  bench::PaintDesktopLike(pixels->MutableData(), width, height, pixels->BytesPerRow());
  capture::ScreenCapturerWithProof* proof = capturer.get();

  long frames = 0;
  struct {
    double deliver = 0, capture = 0, mask = 0, encode = 0, save = 0;
    double encodeCpu = 0;
  } stages;  // wall seconds of each step (and the process's CPU seconds of the encode), summed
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
    if (reference.Empty()) {
      base::Result<base::RgbaImage> image = (*held)->Compose(mask.Rects);
      if (!image) return false;
      reference = std::move(*image);
    }
    t = Clock::now();
    const double cpu = processCpuSeconds();
    base::Result<std::unique_ptr<base::RowSource>> rows = (*held)->Rows(mask.Rects);
    if (!rows) return false;
    base::Result<capture::codec::EncodedJPEG> jpeg = encoder.EncodeRows(**rows, kQuality);
    if (!jpeg) return false;
    rows->reset();
    held->reset();
    stages.encode += since(t);
    stages.encodeCpu += processCpuSeconds() - cpu;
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
  const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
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
  state.counters["pixel_ratio"] = stages.encode / bareWall;
  state.counters["pixel_cpu_ratio"] = stages.encodeCpu / bareCpu;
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
BENCHMARK(BM_WholeDesktopFrame)
    ->ArgNames({"width", "height", "window_w", "window_h"})
    ->Args({5120, 2880, 0, 0})        // 50 windows, half allowed
    ->Args({5120, 2880, 3200, 2000})  // one allowed window, 57 % masked
    ->Args({2560, 1440, 1536, 960})   // a 2x display saved at one pixel per point, 60 % masked
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

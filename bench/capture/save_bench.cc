// Saving a frame through handleSave (encode, temporary file, rename) against a bare TurboJPEG
// encode of the same frame into memory, plus the large allocations steady-state saving makes.
//
// Counters: bare_ms and save_ms per frame, ratio = save / bare wall time (target <= 1.10),
// cpu_ratio = the same in CPU time, and
// large_allocs_per_save (allocations of 1 MiB or more after warm-up; 0 means the pixel pool and
// the encoder's reused output buffer serve every frame).
#include <benchmark/benchmark.h>
#include <time.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "capture/buffer_pool.h"
#include "capture/saver.h"
#include "frame_fixtures.h"
#include "large_allocs.h"

namespace {

using namespace ovel;
using Clock = std::chrono::steady_clock;

constexpr int kQuality = 98;  // the default JPEGQuality

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double bareEncodeMs(const base::RgbaImage& img) {
  const auto start = Clock::now();
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, img.Pix(), img.Width(), img.Stride(), img.Height(), TJPF_RGBA, &out, &size,
                  TJSAMP_444, kQuality, 0) != 0) {
    std::abort();
  }
  benchmark::DoNotOptimize(out);
  tjFree(out);
  tjDestroy(tj);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_SaveVersusBareEncode(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("ovel-save-bench-" + std::to_string(w))).string();
  std::filesystem::remove_all(dir);
  if (base::MakeDirs(dir + "/Screenshots", 0700)) std::abort();

  capture::TurboJPEGFrameEncoder encoder;
  bench::NullCsv csv;
  capture::ScreenshotSaver saver(capture::SaverOptions{dir, kQuality},
                                 base::Logger(std::vector<base::LogOutput>{}), encoder, &csv);
  capture::ResetRGBABufferPoolForTest();
  const base::Rect bounds{0, 0, w, h};
  {
    // Warm-up: the pool's buffer is painted once and keeps its pixels from then on.
    base::RgbaImage img = base::RgbaImage::Allocate(bounds, &capture::RGBAPool());
    bench::PaintDesktopLike(img.Pix(), img.Width(), img.Height(), img.Stride());
    capture::saveJob job;
    job.image = std::move(img);
    job.metadataRow = "row";
    saver.handleSave(std::move(job));
  }

  uintmax_t jpegBytes = 0;
  double bareTotal = 0;
  double saveTotal = 0;
  double bareCpu = 0, saveCpu = 0;
  long saves = 0;
  const long allocsBefore = bench::LargeAllocs();
  long bareAllocs = 0;
  for (auto _ : state) {
    base::RgbaImage img = base::RgbaImage::Allocate(bounds, &capture::RGBAPool());
    const long beforeBare = bench::LargeAllocs();
    double cpu = processCpuMs();
    const double bare = bareEncodeMs(img);
    bareCpu += processCpuMs() - cpu;
    bareAllocs += bench::LargeAllocs() - beforeBare;

    // Every frame gets a name of its own, as in production; the uploader's deletion of the
    // previous file is not part of the save.
    const base::WallTime stamp = base::WallTime(std::chrono::milliseconds(saves + 1));
    cpu = processCpuMs();
    const auto start = Clock::now();
    capture::saveJob job;
    job.image = std::move(img);
    job.timestamp = stamp;
    job.metadataRow = "row";
    saver.handleSave(std::move(job));
    const double save = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    saveCpu += processCpuMs() - cpu;
    const std::string file = dir + "/Screenshots/" + capture::ScreenshotName(stamp);
    jpegBytes = std::filesystem::file_size(file);
    std::filesystem::remove(file);

    bareTotal += bare;
    saveTotal += save;
    ++saves;
    state.SetIterationTime(save / 1000.0);
  }
  const long saveAllocs = bench::LargeAllocs() - allocsBefore - bareAllocs;
  state.counters["bare_ms"] = bareTotal / static_cast<double>(saves);
  state.counters["save_ms"] = saveTotal / static_cast<double>(saves);
  state.counters["ratio"] = saveTotal / bareTotal;
  // CPU time alone: the save also waits for the disk to hold the file and its name.
  state.counters["cpu_ratio"] = saveCpu / bareCpu;
  state.counters["large_allocs_per_save"] =
      static_cast<double>(saveAllocs) / static_cast<double>(saves);
  // The same hook sees the bare encode's own output buffer: proof that the count is live.
  state.counters["large_allocs_per_bare"] =
      static_cast<double>(bareAllocs) / static_cast<double>(saves);
  state.counters["jpeg_mb"] = static_cast<double>(jpegBytes) / 1e6;
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SaveVersusBareEncode)
    ->Args({2880, 1800})
    ->Args({5120, 2880})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

// The Accessibility reads that decide one frame's browser addresses, against the simulated
// desktop: every address shown is read for its frame, so their number and cost bound the frame.
//
// BM_ReadOneAddress: one read (find the window of equal title and bounds, search its toolbar,
// read the field). BM_FrameReads/<n>: a whole-desktop frame with n browser windows on screen, read
// as the pipeline reads them (the front window before the capture and after the snapshot, then
// the warming). Counters: reads_per_frame (bounded by 2 + 6 whatever n is) and ratio = the frame's
// reads / one read, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/browser/darwin_url_detector.h"
#include "capture/url_manager.h"
#include "platform/sim/sim_desktop.h"

namespace {

using namespace std::chrono_literals;
using ovel::base::Rect;
using ovel::capture::BudgetFunc;
using ovel::capture::URLManager;
using ovel::capture::URLManagerSettings;
using ovel::capture::windows::Window;
using Clock = std::chrono::steady_clock;

constexpr int kChromePid = 510;

// n browser windows side by side on one 5120-point-wide display, front to back.
struct browserDesk {
  explicit browserDesk(int n) {
    ovel::platform::sim::SceneBuilder b;
    b.Display(1, {0, 0, 5120, 2880}).App(kChromePid, "com.google.Chrome", "Google Chrome");
    for (int i = 0; i < n; ++i) {
      ovel::platform::sim::SceneWindow w;
      w.Id = static_cast<ovel::platform::WindowID>(100 + i);
      w.Pid = kChromePid;
      w.Title = "Page " + std::to_string(i);
      w.Frame = {static_cast<double>(i % 8) * 640, static_cast<double>(i / 8) * 480, 600, 440};
      w.Url = "https://docs.google.com/d/" + std::to_string(i);
      b.Window(w);
      Window listed;
      listed.ID = w.Id;
      listed.OwnerPID = kChromePid;
      listed.BundleID = "com.google.Chrome";
      listed.ProcessName = "Google Chrome";
      listed.Title = w.Title;
      listed.Bounds =
          Rect::FromXYWH(static_cast<int>(w.Frame.X), static_cast<int>(w.Frame.Y), 600, 440);
      listed.ZOrder = i;
      list.push_back(listed);
    }
    sim = std::make_unique<ovel::platform::sim::SimDesktop>(b.Build());
    detector = ovel::capture::browser::NewURLDetector(sim->GetPlatform().accessibility,
                                                      &ovel::base::SystemClock());
    // A logger without outputs: the lines of every read would drown the figures.
    manager = std::make_unique<URLManager>(
        detector, URLManagerSettings{}, ovel::base::Logger(std::vector<ovel::base::LogOutput>{}));
  }

  std::unique_ptr<ovel::platform::sim::SimDesktop> sim;
  std::shared_ptr<ovel::capture::ResettableWindowURLDetector> detector;
  std::unique_ptr<URLManager> manager;
  std::vector<Window> list;
};

const BudgetFunc kBudget = [] { return ovel::base::Duration(2s); };
const Rect kCanvas{0, 0, 5120, 2880};

double oneReadSeconds(browserDesk& desk, int rounds) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    benchmark::DoNotOptimize(desk.manager->ReadURL(desk.list[0], kBudget));
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void BM_ReadOneAddress(benchmark::State& state) {
  browserDesk desk(1);
  for (auto _ : state) benchmark::DoNotOptimize(desk.manager->ReadURL(desk.list[0], kBudget));
}
BENCHMARK(BM_ReadOneAddress)->Unit(benchmark::kMicrosecond);

void BM_FrameReads(benchmark::State& state) {
  browserDesk desk(static_cast<int>(state.range(0)));
  int reads = 0;
  int frames = 0;
  double frameSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Window& fg = desk.list[0];
    ovel::capture::URLDetection before =
        desk.manager->DetectURLForWindow(fg, kCanvas, kBudget, "timer");
    ovel::capture::URLRead after = desk.manager->ReadURL(fg, kBudget);
    ovel::capture::CachedBrowserContext ctx =
        desk.manager->BuildBrowserContextFromCache(desk.list, fg, before.URL);
    const int warmed =
        desk.manager->WarmVisibleBrowserCache(desk.list, kCanvas, kBudget, "timer", ctx.Context);
    frameSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    reads += before.Lookups + after.Lookups + warmed;
    ++frames;
  }
  const double one = oneReadSeconds(desk, 50);
  state.counters["reads_per_frame"] = static_cast<double>(reads) / frames;
  state.counters["ratio"] = one > 0 ? frameSeconds / frames / one : 0;
}
BENCHMARK(BM_FrameReads)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Small fakes around a real CapturePipeline: a screen capturer that paints white frames of the
// requested size, a scripted window enumerator, scripted overlay scans and titles, rules that
// allow what the test names, and a harness that wires them with a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "capture/buffer_pool.h"
#include "capture/capture_pipeline.h"
#include "capture/fake_display_geometry.h"
#include "capture/fake_url_detector.h"
#include "capture/log_recorder.h"
#include "capture/redact/apps_manager.h"

namespace ovel::capture::testing {

// The application the pipeline tests allow, where its window sits, and a browser.
inline constexpr const char* kEditor = "com.example.editor";
inline const base::Rect kEditorBounds{100, 100, 500, 400};
inline constexpr const char* kChrome = "com.google.chrome";

// The size a real capturer would deliver: the virtual rectangle or the window's bounds.
inline base::Rect requestedCanvas(const CaptureStrategyConfig& req) {
  const base::Rect& r = req.UseVirtualRect ? req.VirtualRect : req.Bounds;
  return base::Rect{0, 0, r.Width(), r.Height()};
}

// How one capture ends.
struct CaptureScript {
  base::Duration takes{0};  // clock time the capture takes
  std::string error;        // non-empty: fail with this message
  bool noImage = false;     // neither frame nor error
  std::optional<base::Rect> canvas;  // a frame of this size instead of the requested one
};

// The frame a save job carries, decoded (RGBA); empty when it carries none or it does not decode.
inline base::RgbaImage SavedFrame(const saveJob& job) {
  if (job.jpeg.Empty()) return {};
  const std::string_view bytes = job.jpeg.Bytes();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  base::RgbaImage img;
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &cs) == 0) {
    img = base::RgbaImage::Allocate(base::Rect{0, 0, w, h});
    if (tjDecompress2(tj, data, bytes.size(), img.Pix(), w, img.Stride(), h, TJPF_RGBA, 0) != 0) {
      img.Reset();
    }
  }
  tjDestroy(tj);
  return img;
}

// A frame already painted, composed on request: a clone with the mask painted black.
class HeldImage final : public HeldCapture {
 public:
  explicit HeldImage(base::RgbaImage image) : image_(std::move(image)) {}
  base::Rect Bounds() const override { return image_.Bounds(); }
  base::Result<base::RgbaImage> Compose(std::span<const base::Rect> masked) const override {
    base::RgbaImage out = image_.Clone(&RGBAPool());
    for (const base::Rect& r : masked) out.Fill(r, 0, 0, 0, 255);
    return out;
  }
  base::Result<std::unique_ptr<base::RowSource>> Rows(
      std::span<const base::Rect> masked) const override {
    base::Result<base::RgbaImage> image = Compose(masked);
    if (!image.ok()) return image.error();
    return std::unique_ptr<base::RowSource>(
        std::make_unique<base::OwnedImageRows>(std::move(image).value()));
  }

 private:
  const base::RgbaImage image_;
};

inline base::Result<base::RgbaImage> scriptedImage(const CaptureScript& s,
                                                   const CaptureStrategyConfig& req) {
  if (!s.error.empty()) return base::Error::New(s.error);
  if (s.noImage) return base::RgbaImage();
  base::RgbaImage img =
      base::RgbaImage::Allocate(s.canvas ? *s.canvas : requestedCanvas(req), &RGBAPool());
  img.Fill(img.Bounds(), 255, 255, 255);
  return img;
}

inline base::Result<std::unique_ptr<HeldCapture>> scriptedCapture(
    const CaptureScript& s, const CaptureStrategyConfig& req) {
  base::Result<base::RgbaImage> img = scriptedImage(s, req);
  if (!img.ok()) return img.error();
  return std::unique_ptr<HeldCapture>(std::make_unique<HeldImage>(std::move(img).value()));
}

// A capturer like the system's: tests its context before and after the capture, which moves the
// manual clock on by script.takes, and proves every frame.
class ContextCapturer final : public ProvingScreenCapturer {
 public:
  explicit ContextCapturer(base::ManualClock& clock) : clock_(clock) {}

  base::Result<base::RgbaImage> CaptureScreen(const CaptureStrategyConfig& req) override {
    ADD_FAILURE() << "the pipeline captures with CaptureScreenSince";
    return scriptedImage(script, req);
  }
  base::Result<std::unique_ptr<HeldCapture>> CaptureScreenSince(const base::Context& ctx,
                                                                const CaptureStrategyConfig& req,
                                                                base::TimePoint,
                                                                base::TimePoint) override {
    ++captures;
    requests.push_back(req);
    if (onCapture) onCapture();
    if (ctx.Done()) return ctx.Err();
    if (script.takes > base::Duration::zero()) clock_.Advance(script.takes);
    base::Result<std::unique_ptr<HeldCapture>> got = scriptedCapture(script, req);
    if (ctx.Done()) return ctx.Err();  // the frame goes back to the pool here
    return got;
  }
  FrameProof ProveLastCapture(base::TimePoint, base::TimePoint, const ProofAllowance*) override {
    return FrameProof::kProven;
  }
  base::Result<bool> CheckPermissions() override { return true; }
  void Pause() override { ++pauses; }
  base::Result<bool> RequestPermissions() override { return true; }
  void Close() override { ++closes; }

  CaptureScript script;
  std::function<void()> onCapture;  // runs inside each capture, e.g. to change the desktop
  int captures = 0;
  int pauses = 0;
  int closes = 0;
  std::vector<CaptureStrategyConfig> requests;

 private:
  base::ManualClock& clock_;
};

// A capturer with the proof capability: each capture answers a frame, and each proof the next
// scripted answer (kProven once the script is used up). Records the moments it was given.
class ProofCapturer final : public ProvingScreenCapturer {
 public:
  explicit ProofCapturer(base::ManualClock& clock) : clock_(clock) {}

  base::Result<base::RgbaImage> CaptureScreen(const CaptureStrategyConfig& req) override {
    ADD_FAILURE() << "the pipeline captures with CaptureScreenSince";
    return scriptedImage(CaptureScript{}, req);
  }
  base::Result<std::unique_ptr<HeldCapture>> CaptureScreenSince(const base::Context& ctx,
                                                                const CaptureStrategyConfig& req,
                                                                base::TimePoint since,
                                                                base::TimePoint asked) override {
    sinces.push_back(since);
    askedAt.push_back(asked);
    if (ctx.Done()) return ctx.Err();
    if (onCapture) onCapture(static_cast<int>(sinces.size()));
    return scriptedCapture(CaptureScript{}, req);
  }
  FrameProof ProveLastCapture(base::TimePoint moment, base::TimePoint,
                              const ProofAllowance* allowance) override {
    moments.push_back(moment);
    allowances.push_back(allowance ? *allowance : ProofAllowance{});
    if (proofs.empty()) return FrameProof::kProven;
    FrameProof p = proofs.front();
    proofs.erase(proofs.begin());
    return p;
  }
  base::Result<bool> CheckPermissions() override { return true; }
  void Pause() override { ++pauses; }
  base::Result<bool> RequestPermissions() override { return true; }
  void Close() override { ++closes; }

  std::vector<FrameProof> proofs;
  std::function<void(int)> onCapture;  // runs inside capture n (from 1), before the reads at t1
  std::vector<base::TimePoint> sinces, askedAt, moments;
  std::vector<ProofAllowance> allowances;  // the allowance of each proof
  int pauses = 0;
  int closes = 0;

 private:
  base::ManualClock& clock_;
};

// Answers the scripted window list or foreground window.
class FakeEnumerator final : public windows::Enumerator {
 public:
  base::Result<std::vector<windows::Window>> EnumerateWindows() override {
    std::lock_guard lock(mu);
    if (!listError.empty()) return base::Error::New(listError);
    return list;
  }
  // The listed windows, and onScreen (the listed ones when it is empty) as the covering ones.
  base::Result<windows::WindowSnapshot> EnumerateWindowSnapshot() override {
    std::lock_guard lock(mu);
    ++snapshots;
    if (!listError.empty()) return base::Error::New(listError);
    return windows::WindowSnapshot{list, onScreen.empty() ? list : onScreen};
  }
  base::Result<windows::Window> GetForegroundWindow() override {
    std::lock_guard lock(mu);
    if (!fgError.empty()) return base::Error::New(fgError);
    if (list.empty()) return base::Error::New("no foreground window found");
    return list.front();
  }
  void RegisterDisplayCallback() override {}
  void UnregisterDisplayCallback() override {}

  std::mutex mu;
  std::vector<windows::Window> list;      // guarded by mu
  std::vector<windows::Window> onScreen;  // guarded by mu; empty: the list
  std::string listError;                  // guarded by mu
  std::string fgError;                // guarded by mu
  int snapshots = 0;                  // guarded by mu; EnumerateWindowSnapshot calls
};

// Allows the bundle ids and URL prefixes it is given; everything else has no rule.
class AllowRules final : public redact::AppsManager {
 public:
  std::optional<sync::Rule> FindRuleForBundle(std::string_view bundle) const override {
    if (onBundleLookup) onBundleLookup(bundle);
    for (const auto& [b, id] : bundles) {
      if (b == bundle) return sync::Rule{id, sync::kAccessAllow, std::nullopt};
    }
    return std::nullopt;
  }
  std::optional<sync::Rule> FindRuleForProcess(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<sync::Rule> FindRuleForUrl(std::string_view url) const override {
    if (url.empty()) return std::nullopt;
    for (const auto& [prefix, id] : urls) {
      if (url.starts_with(prefix)) return sync::Rule{id, sync::kAccessAllow, std::nullopt};
    }
    return std::nullopt;
  }
  std::optional<sync::Rule> FindRuleForWindow(std::string_view bundle,
                                              std::string_view) const override {
    return FindRuleForBundle(bundle);
  }
  std::map<std::string, int64_t> bundles;
  std::map<std::string, int64_t> urls;
  std::function<void(std::string_view)> onBundleLookup;  // runs inside each bundle lookup
};

struct userActionRow {
  base::WallTime when;
  std::string line;
};

class RecordingCsv final : public CsvAggregator {
 public:
  void AppendScreenshotMetadata(base::WallTime, std::string) override {}
  void AppendUserAction(base::WallTime when, std::string line) override {
    std::lock_guard lock(mu);
    actions.push_back({when, std::move(line)});
  }
  void Flush() override {}
  void Start() override {}
  void Stop() override {}
  size_t Actions() {
    std::lock_guard lock(mu);
    return actions.size();
  }
  std::mutex mu;
  std::vector<userActionRow> actions;  // guarded by mu
};

// Scripted answers of the overlay scans and the foreground title.
struct OverlayScript {
  std::mutex mu;
  base::Result<uint32_t> flags = uint32_t{0};
  base::Result<windows::OverlayDetection> detailed = windows::OverlayDetection{};
  std::string title;                   // every title read answers this...
  std::vector<std::string> titleQueue;  // ...after these, in order

  OverlayFunctions Functions() {
    return OverlayFunctions{
        [this] {
          std::lock_guard lock(mu);
          return flags;
        },
        [this] {
          std::lock_guard lock(mu);
          return detailed;
        },
        [this] {
          std::lock_guard lock(mu);
          if (titleQueue.empty()) return title;
          std::string t = titleQueue.front();
          titleQueue.erase(titleQueue.begin());
          return t;
        }};
  }
};

inline windows::Window makeWindow(uint32_t id, int pid, std::string bundle, base::Rect bounds,
                                  std::string title = "Doc", std::string process = "App") {
  windows::Window w;
  w.ID = id;
  w.OwnerPID = pid;
  w.BundleID = std::move(bundle);
  w.ProcessName = std::move(process);
  w.Title = std::move(title);
  w.Bounds = bounds;
  return w;
}

// A pipeline over the fakes above. Durations of the clock move only when a test (or the
// capturer's script) moves them.
class PipelineHarness {
 public:
  explicit PipelineHarness(PipelineOptions options = {},
                           std::shared_ptr<ProvingScreenCapturer> capturer = nullptr)
      : options_(std::move(options)) {
    // The reads in between a frame's own run on a thread of their own; tests that are about them
    // turn them on (EnableEvidenceReads), the others stay deterministic.
    options_.EvidenceReadInterval = base::Duration::zero();
    ResetRGBABufferPoolForTest();
    display = std::make_shared<FakeDisplayGeometry>();
    contextCapturer = std::make_shared<ContextCapturer>(clock);
    this->capturer = capturer ? std::move(capturer) : contextCapturer;
    enumerator = std::make_shared<FakeEnumerator>();
    rules = std::make_shared<AllowRules>();
    detector = std::make_shared<ScriptedWindowURLDetector>();
    csv = std::make_shared<RecordingCsv>();
    restarts = std::make_shared<RestartChan>(3);
    saves = std::make_shared<SaveChan>(4);
  }

  // Builds the pipeline; call after the fakes are set up. The geometry tracker has already seen
  // one matching canvas, so the next frame is not held back for stabilisation.
  CapturePipeline& Build() {
    tracker = std::make_shared<GeometryTracker>(log.Logger(), *display, clock);
    tracker->Initialize();
    PipelineDeps deps;
    deps.display = display;
    deps.screenCapturer = capturer;
    deps.windowEnumerator = enumerator;
    deps.redactor = std::make_shared<redact::Redactor>(rules);
    deps.urlManager = std::make_shared<URLManager>(detector, URLManagerSettings{}, log.Logger(),
                                                   &clock);
    deps.geoTracker = tracker;
    deps.aggregator = csv;
    deps.restartRequestCh = restarts;
    deps.overlays = overlays.Functions();
    deps.clock = &clock;
    deps.sleep = [this](base::Duration d) { sleeps.push_back(d); };
    pipeline = NewCapturePipeline(log.Logger(), options_, std::move(deps));
    pipeline->UpdateSaveChannel(saves);
    return *pipeline;
  }

  // Whole desktop: the windows are read every `interval` while a frame is captured. Before Build.
  void EnableEvidenceReads(base::Duration interval) { options_.EvidenceReadInterval = interval; }

  // Lets the tracker count one matching canvas for this window list.
  void Settle() {
    const bool whole = options_.CaptureStrategy != "active_window";
    if (whole) {
      const windows::Size s = display->GetVirtualSize();
      tracker->ValidateCanvas(base::Rect{0, 0, s.Width, s.Height}, std::nullopt);
    } else {
      const base::Rect& b = enumerator->list.front().Bounds;
      const base::Rect r{0, 0, b.Width(), b.Height()};
      tracker->ValidateCanvas(r, r);
    }
  }

  // Sets the window list and makes the foreground title agree with its first window.
  void SetWindows(std::vector<windows::Window> list) {
    {
      std::lock_guard lock(overlays.mu);
      overlays.title = list.empty() ? "" : list.front().Title;
    }
    std::lock_guard lock(enumerator->mu);
    enumerator->list = std::move(list);
  }

  std::vector<std::string> RestartReasons() {
    std::vector<std::string> out;
    while (auto r = restarts->TryRecv()) out.push_back(r->Reason);
    return out;
  }

  base::ManualClock clock;
  LogRecorder log{&clock};
  std::shared_ptr<FakeDisplayGeometry> display;
  std::shared_ptr<ContextCapturer> contextCapturer;
  std::shared_ptr<ProvingScreenCapturer> capturer;
  std::shared_ptr<FakeEnumerator> enumerator;
  std::shared_ptr<AllowRules> rules;
  std::shared_ptr<ScriptedWindowURLDetector> detector;
  std::shared_ptr<RecordingCsv> csv;
  std::shared_ptr<RestartChan> restarts;
  std::shared_ptr<SaveChan> saves;
  std::shared_ptr<GeometryTracker> tracker;
  OverlayScript overlays;
  std::vector<base::Duration> sleeps;
  std::unique_ptr<CapturePipeline> pipeline;

 private:
  PipelineOptions options_;
};

// Lowers the global log level for the test's lifetime so debug lines can be checked.
class ScopedDebugLogging {
 public:
  ScopedDebugLogging() : old_(base::GlobalLevel()) { base::SetGlobalLevel(base::Level::kDebug); }
  ~ScopedDebugLogging() { base::SetGlobalLevel(old_); }

 private:
  base::Level old_;
};

}  // namespace ovel::capture::testing

#include "capture/screen/capturer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"
#include "capture/screen/screen_capture.h"

namespace ovel::capture::screen {
namespace {

double wholeMillis(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Only these fields decide which streams the engine runs; time-outs never make a new engine,
// nor does the canvas rectangle of a window's engine, which does not use it.
bool engineRequestChanged(const CaptureStrategyConfig& stored, const CaptureStrategyConfig& next,
                          bool wholeDesktop) {
  if (stored.Strategy != next.Strategy || stored.WindowID != next.WindowID ||
      stored.Bounds != next.Bounds) {
    return true;
  }
  return wholeDesktop &&
         (stored.UseVirtualRect != next.UseVirtualRect || stored.VirtualRect != next.VirtualRect);
}

platform::RectD toRectD(const base::Rect& r) {
  return platform::RectD{static_cast<double>(r.Left), static_cast<double>(r.Top),
                         static_cast<double>(r.Width()), static_cast<double>(r.Height())};
}

// A snapshot's frames held by reference until the pipeline knows the mask.
class heldSnapshot final : public HeldCapture {
 public:
  heldSnapshot(HeldSnapshotFrames frames, base::PixelBufferPool* pool)
      : frames_(std::move(frames)), pool_(pool) {}

  base::Rect Bounds() const override {
    return base::Rect::FromXYWH(0, 0, static_cast<int>(frames_.Shape.Width),
                                static_cast<int>(frames_.Shape.Height));
  }

  base::Result<base::RgbaImage> Compose(std::span<const base::Rect> masked) const override {
    base::RgbaImage image = ComposeSnapshot(frames_, masked, pool_);
    if (image.Empty()) return base::Error::New("failed to capture screen");
    return image;
  }

  base::Result<std::unique_ptr<base::RowSource>> Rows(
      std::span<const base::Rect> masked) const override {
    std::unique_ptr<SnapshotRows> rows = SnapshotRows::Open(frames_, masked);
    if (!rows) return base::Error::New("failed to capture screen");
    return std::unique_ptr<base::RowSource>(std::move(rows));
  }

 private:
  const HeldSnapshotFrames frames_;
  base::PixelBufferPool* const pool_;
};

class darwinCapturer final : public Capturer {
 public:
  darwinCapturer(const platform::Platform& platform, std::string strategy,
                 base::PixelBufferPool* pool)
      : platform_(platform), pool_(pool), strategy_(std::move(strategy)) {
    cfg_.Strategy = strategy_;
  }

  // Nothing else can reach the capturer now, so no lock.
  ~darwinCapturer() override {
    ovel_pc_stop_release(handle_);
    handle_ = nullptr;
  }

  base::Result<base::RgbaImage> CaptureScreen(const CaptureStrategyConfig& request) override {
    std::lock_guard guard(mu_);
    return captureWithConfig(request, std::nullopt, std::nullopt);
  }

  base::Result<std::unique_ptr<HeldCapture>> CaptureScreenSince(
      const base::Context& ctx, const CaptureStrategyConfig& request, base::TimePoint since,
      base::TimePoint asked) override {
    if (ctx.Done()) return ctx.Err();
    std::unique_lock guard(mu_);
    base::Result<HeldSnapshotFrames> held = holdWithConfig(request, since, asked);
    guard.unlock();
    if (ctx.Done()) return ctx.Err();  // the frames held go back to the service as they die
    if (!held.ok()) return held.error();
    return std::unique_ptr<HeldCapture>(new heldSnapshot(std::move(held).value(), pool_));
  }

  FrameProof ProveLastCapture(base::TimePoint moment, base::TimePoint asked,
                              const ProofAllowance* allowance) override {
    std::lock_guard guard(mu_);
    switch (static_cast<SnapshotProof>(ovel_pc_prove_snapshot(handle_, moment, asked, allowance))) {
      case SnapshotProof::kProven: return FrameProof::kProven;
      case SnapshotProof::kChanged: return FrameProof::kChanged;
      case SnapshotProof::kChangedWhileBusy: return FrameProof::kChangedWhileBusy;
      case SnapshotProof::kNoSample: return FrameProof::kNoSample;
      case SnapshotProof::kRearranged: return FrameProof::kRearranged;
      case SnapshotProof::kStopped: break;
    }
    return FrameProof::kStopped;
  }

  base::Result<base::RgbaImage> CaptureScreenCtx(const base::Context& ctx,
                                                 const CaptureStrategyConfig& request) override {
    if (ctx.Done()) return ctx.Err();
    base::Result<base::RgbaImage> image = CaptureScreen(request);
    if (ctx.Done()) return ctx.Err();  // a captured image goes back to its pool as it dies
    return image;
  }

  base::Result<bool> CheckPermissions() override {
    return checkScreenRecordingPermission(platform_);
  }

  void Pause() override {
    std::lock_guard guard(mu_);
    ovel_pc_pause(handle_);
  }

  base::Result<bool> RequestPermissions() override {
    if (checkScreenRecordingPermission(platform_)) return true;
    return requestScreenRecordingPermission(platform_);
  }

  void Close() override {
    std::lock_guard guard(mu_);
    releaseEngineLocked();
  }

 private:
  base::Result<base::RgbaImage> captureWithConfig(const CaptureStrategyConfig& request,
                                                  std::optional<base::TimePoint> since,
                                                  std::optional<base::TimePoint> asked) {
    base::Result<HeldSnapshotFrames> held = holdWithConfig(request, since, asked);
    if (!held.ok()) return held.error();
    // Composed straight into pooled storage, which the image keeps.
    base::RgbaImage image = ComposeSnapshot(*held, {}, pool_);
    if (image.Empty()) {
      releaseEngineLocked();
      return base::Error::New("failed to capture screen");
    }
    return image;
  }

  // The engine's snapshot for the request, its frames held by reference.
  base::Result<HeldSnapshotFrames> holdWithConfig(const CaptureStrategyConfig& request,
                                                  std::optional<base::TimePoint> since,
                                                  std::optional<base::TimePoint> asked) {
    // The engine's wait for fresh frames counts from here, so the whole capture stays in bounds.
    std::optional<base::TimePoint> started = asked;
    if (!started && platform_.dispatch) started = platform_.dispatch->Clock().Now();
    const std::string next = request.Strategy.empty() ? strategy_ : request.Strategy;
    if (handle_ && engineRequestChanged(cfg_, request, next != "active_window")) {
      releaseEngineLocked();
    }
    cfg_ = request;
    strategy_ = next;

    if (!handle_) {
      int code = 0;
      handle_ = ovel_pc_create_start_with_config(platform_, &code, engineConfig(request));
      if (!handle_) {
        return base::Error::New("failed to recover capturer (error code: " + std::to_string(code) +
                                ", message: " + getCapturerErrorMessage(code) + ")");
      }
    }

    if (ovel_pc_is_paused(handle_)) {
      base::Log().Debug("Resuming capture streams (showing purple indicator)");
      ovel_pc_resume(handle_);
    }

    std::optional<HeldSnapshotFrames> held = ovel_pc_snapshot_hold(handle_, started, since);
    if (!held) {
      releaseEngineLocked();
      return base::Error::New("failed to capture screen");
    }
    if (ovel_pc_snapshot_arrangement(handle_).Stale) {
      // The displays changed after the engine was built: its frames may show another screen
      // where the windows' places say (in either mode). The next capture builds it anew.
      releaseEngineLocked();
      return ErrDisplayArrangementChanged();
    }
    // Windows are placed by the arrangement of now; a canvas composed for another one would put
    // the mask on the wrong pixels, and a window's stream shows a place on a display that may
    // have moved under the window. The next capture builds the engine anew.
    if (!arrangementHolds(ovel_pc_snapshot_arrangement(handle_), request,
                          strategy_ != "active_window")) {
      releaseEngineLocked();
      return ErrDisplayArrangementChanged();
    }
    return std::move(*held);
  }

  OvelPCConfig engineConfig(const CaptureStrategyConfig& request) const {
    OvelPCConfig c;
    if (strategy_ == "active_window" || request.Strategy == "active_window") {
      c.strategy = 1;
      c.window_id = static_cast<int>(request.WindowID);
      c.bounds_x = request.Bounds.Left;
      c.bounds_y = request.Bounds.Top;
      c.bounds_w = request.Bounds.Width();
      c.bounds_h = request.Bounds.Height();
    }
    c.start_timeout_ms = wholeMillis(request.StartTimeout);
    c.first_frame_timeout_ms = wholeMillis(request.FirstFrameTimeout);
    c.group_wait_timeout_ms = wholeMillis(request.GroupWaitTimeout);
    if (request.UseVirtualRect) {
      c.use_virtual_rect = 1;
      c.virtual_x = request.VirtualRect.Left;
      c.virtual_y = request.VirtualRect.Top;
      c.virtual_w = request.VirtualRect.Width();
      c.virtual_h = request.VirtualRect.Height();
    }
    return c;
  }

  // Whether a canvas composed for `built` fits the request now: the displays as the system lists
  // them now, and for the whole desktop under the requested canvas rectangle (or their union).
  // False when the displays cannot be read.
  bool arrangementHolds(const DisplayArrangement& built, const CaptureStrategyConfig& request,
                        bool wholeDesktop) const {
    platform::RectD canvas = platform::RectD::Null();
    if (platform_.displays) {
      base::Result<std::vector<platform::DisplayID>> ids =
          platform_.displays->GetActiveDisplayList(platform::kMaxDisplays);
      if (!ids.ok()) return false;
      std::vector<std::pair<platform::DisplayID, platform::RectD>> displays;
      for (platform::DisplayID id : *ids) {
        const platform::RectD frame =
            platform::RectStandardize(platform_.displays->DisplayBounds(id));
        displays.emplace_back(id, frame);
        canvas = platform::RectUnion(canvas, frame);
      }
      std::sort(displays.begin(), displays.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      if (displays != built.Displays) return false;
    }
    if (!wholeDesktop) return true;  // a window's canvas is the window's
    if (request.UseVirtualRect && !request.VirtualRect.Empty()) {
      canvas = toRectD(request.VirtualRect);
    } else if (!platform_.displays) {
      return true;  // nothing to compare the canvas with
    }
    return canvas == built.Canvas;
  }

  void releaseEngineLocked() {
    ovel_pc_stop_release(handle_);
    handle_ = nullptr;
  }

  const platform::Platform platform_;
  base::PixelBufferPool* const pool_;

  std::mutex mu_;  // serialises captures, Pause and Close
  OvelPCHandle handle_ = nullptr;  // guarded by mu_
  std::string strategy_;           // guarded by mu_; replaced by every non-empty request strategy
  CaptureStrategyConfig cfg_;      // guarded by mu_; the last request, stored whole
};

}  // namespace

std::unique_ptr<Capturer> NewScreenCapturer(const platform::Platform& platform,
                                            std::string strategy, base::PixelBufferPool* pool) {
  return std::make_unique<darwinCapturer>(platform, std::move(strategy), pool);
}

const char* getCapturerErrorMessage(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "already started";
    case 2: return "incomplete state detected and cleaned up (retry recommended)";
    case 3: return "timeout waiting for shareable content (SCShareableContent)";
    case 4: return "no displays returned from SCShareableContent";
    case 5: return "target window not found or invalid window bounds";
    case 6: return "failed to create bitmap context";
    case 7: return "no streams created (all display stream setup failed)";
    default: return "unknown error";
  }
}

}  // namespace ovel::capture::screen

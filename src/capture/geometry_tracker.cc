#include "capture/geometry_tracker.h"

#include <utility>

namespace ovel::capture {

namespace {

constexpr int kStableFrames = 2;

bool sameRect(const base::Rect& a, const base::Rect& b) {
  return a == b || (a.Empty() && b.Empty());
}

std::string corners(const base::Rect& r) {
  return "(" + std::to_string(r.Left) + "," + std::to_string(r.Top) + ")-(" +
         std::to_string(r.Right) + "," + std::to_string(r.Bottom) + ")";
}

}  // namespace

GeometryTracker::GeometryTracker(base::Logger logger, DisplayGeometry& display,
                                 base::Clock& clock)
    : logger_(std::move(logger)), display_(display), clock_(clock) {}

void GeometryTracker::Initialize() { UpdateGeometry(); }

void GeometryTracker::UpdateGeometry() {
  const windows::Size virt = display_.GetVirtualSize();
  const windows::Point origin = display_.GetVirtualOrigin();
  const windows::Size pix = display_.GetVirtualPixelSize();
  std::lock_guard lock(mu_);
  if (virt.Width > 0 && virt.Height > 0) {
    lastVirtW_ = virt.Width;
    lastVirtH_ = virt.Height;
  }
  lastOrigX_ = origin.X;
  lastOrigY_ = origin.Y;
  if (pix.Width > 0 && pix.Height > 0) {
    lastPixW_ = pix.Width;
    lastPixH_ = pix.Height;
  }
}

GeometryChange GeometryTracker::CheckForChanges(int64_t& lastEpoch) {
  const int64_t epoch = display_.GetDisplayEpoch();
  if (epoch != lastEpoch) {
    lastEpoch = epoch;
    return {true, "display_change"};
  }

  const windows::Size virt = display_.GetVirtualSize();
  const windows::Point origin = display_.GetVirtualOrigin();
  if (virt.Width > 0 && virt.Height > 0) {
    std::unique_lock lock(mu_);
    if (virt.Width != lastVirtW_ || virt.Height != lastVirtH_ || origin.X != lastOrigX_ ||
        origin.Y != lastOrigY_) {
      const int fromW = std::exchange(lastVirtW_, virt.Width);
      const int fromH = std::exchange(lastVirtH_, virt.Height);
      const int fromX = std::exchange(lastOrigX_, origin.X);
      const int fromY = std::exchange(lastOrigY_, origin.Y);
      lock.unlock();
      logger_.Info("Virtual geometry changed (poll)",
                   {{"from_w", fromW}, {"from_h", fromH}, {"to_w", virt.Width},
                    {"to_h", virt.Height}, {"from_ox", fromX}, {"from_oy", fromY},
                    {"to_ox", origin.X}, {"to_oy", origin.Y}});
      return {true, "display_change_poll"};
    }
  }

  const base::TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (pixelPollNotBefore_ && now <= *pixelPollNotBefore_) return {};
    pixelPollNotBefore_ = now + kPixelPollSpacing;
  }
  const windows::Size pix = display_.GetVirtualPixelSize();
  if (pix.Width <= 0 || pix.Height <= 0) return {};
  {
    std::lock_guard lock(mu_);
    if (pix.Width == lastPixW_ && pix.Height == lastPixH_) return {};
    lastPixW_ = pix.Width;
    lastPixH_ = pix.Height;
  }
  logger_.Info("Pixel geometry changed; scheduling restart",
               {{"pixels_w", pix.Width}, {"pixels_h", pix.Height}, {"points_w", virt.Width},
                {"points_h", virt.Height}});
  display_.ForceRefresh();
  return {true, "display_change_pixels"};
}

CanvasVerdict GeometryTracker::ValidateCanvas(const base::Rect& canvas,
                                              const std::optional<base::Rect>& expected) {
  if (expected) {
    if (!sameRect(canvas, *expected)) {
      {
        std::lock_guard lock(mu_);
        stableGeomOKCount_ = 0;
      }
      logger_.Info("Canvas bounds mismatch expected bounds",
                   {{"canvas", corners(canvas)}, {"expected", corners(*expected)}});
      return {true, "canvas_mismatch"};
    }
    return stabilize();
  }

  display_.ForceRefresh();
  const windows::Size virt = display_.GetVirtualSize();
  if (virt.Width <= 0 || virt.Height <= 0) return {};  // geometry not known yet: let it pass
  if (canvas.Width() != virt.Width || canvas.Height() != virt.Height) {
    {
      std::lock_guard lock(mu_);
      stableGeomOKCount_ = 0;
    }
    logger_.Warn("Canvas mismatch detected; dropping and scheduling restart",
                 {{"canvas_w", canvas.Width()}, {"canvas_h", canvas.Height()},
                  {"virtual_w", virt.Width}, {"virtual_h", virt.Height}});
    display_.ForceRefresh();
    return {true, "canvas_mismatch"};
  }
  return stabilize();
}

CanvasVerdict GeometryTracker::stabilize() {
  {
    std::lock_guard lock(mu_);
    if (stableGeomOKCount_ >= kStableFrames) return {};
    if (++stableGeomOKCount_ >= kStableFrames) return {};
  }
  logger_.Info("Waiting for geometry stabilization (1/2)");
  return {true, "stabilizing"};
}

}  // namespace ovel::capture

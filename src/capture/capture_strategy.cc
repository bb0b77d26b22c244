/*
 * Two capture policies, one for the foreground window alone and one for the whole virtual desktop.
 * Each builds the capture request, gives the expected frame canvas and the geometry for metadata
 * rows, and decides what to do when the foreground window moves. Both read the display's virtual
 * origin and size at each call. NewCaptureStrategy picks between them by name.
 */
#include "capture/capture_strategy.h"

namespace ovel::capture {

namespace {

// Shared by both strategies' ShouldSkipOnGeometryChange, so either drop is logged with the
// window's identity, the measured deltas and the tolerance they exceeded.
void logMovementDrop(const base::Logger& logger, const windows::Window& w,
                     const WindowMovement& m) {
  logger.Info("Dropping frame due to foreground window movement/resize",
              {{"window_id", w.ID},
               {"bundle", w.BundleID},
               {"pid", w.OwnerPID},
               {"tol_px", m.TolerancePx},
               {"dx", m.Dx},
               {"dy", m.Dy},
               {"dw", m.Dw},
               {"dh", m.Dh}});
}

}  // namespace

CaptureStrategyConfig ActiveWindowStrategy::BuildCaptureConfig(const windows::Window& foreground,
                                                               DisplayGeometry& display) const {
  const windows::Point origin = display.GetVirtualOrigin();
  CaptureStrategyConfig cfg;
  cfg.Strategy = std::string(Name());
  cfg.WindowID = foreground.ID;
  // The window's bounds, moved by the virtual desktop's origin.
  cfg.Bounds = foreground.Bounds.Offset(origin.X, origin.Y);
  // The window's stream shows a place on one display: a display moved under a window that did
  // not move shows where the window no longer is.
  const windows::Size size = display.GetVirtualSize();
  // A zero or negative display size leaves VirtualRect default, so the request records no desktop.
  if (size.Width > 0 && size.Height > 0) {
    cfg.VirtualRect = base::Rect::FromXYWH(origin.X, origin.Y, size.Width, size.Height);
  }
  return cfg;
}

std::optional<base::Rect> ActiveWindowStrategy::GetExpectedBounds(
    const windows::Window& foreground) const {
  // Only the size is checked, not the position: a window of 800x600 at (200, 100) gives {0, 0,
  // 800, 600}.
  return base::Rect{0, 0, foreground.Bounds.Width(), foreground.Bounds.Height()};
}

MetadataGeometry ActiveWindowStrategy::GetMetadataGeometry(const windows::Window& foreground,
                                                           const base::Rect&,
                                                           DisplayGeometry&) const {
  const base::Rect& b = foreground.Bounds;
  // The window alone is the canvas, so frame and display are ignored; offset and virtual size come
  // from the window's own bounds.
  return MetadataGeometry{b, windows::Point{b.Left, b.Top}, windows::Size{b.Width(), b.Height()}};
}

GeometryChangeAnswer ActiveWindowStrategy::ShouldSkipOnGeometryChange(
    const base::Logger& logger, const windows::Window& foreground,
    const WindowMovement& moved) const {
  logMovementDrop(logger, foreground, moved);
  // The window stream was built for the old bounds; only a rebuild follows the window.
  return {true, "active_window_geometry"};
}

CaptureStrategyConfig FullscreenStrategy::BuildCaptureConfig(const windows::Window&,
                                                             DisplayGeometry& display) const {
  const windows::Size size = display.GetVirtualSize();
  const windows::Point origin = display.GetVirtualOrigin();
  CaptureStrategyConfig cfg;
  cfg.Strategy = std::string(Name());
  // Without a usable display size, UseVirtualRect stays false and the request names no rectangle.
  if (size.Width > 0 && size.Height > 0) {
    cfg.UseVirtualRect = true;
    cfg.VirtualRect = base::Rect::FromXYWH(origin.X, origin.Y, size.Width, size.Height);
  }
  return cfg;
}

std::optional<base::Rect> FullscreenStrategy::GetExpectedBounds(const windows::Window&) const {
  // A desktop frame has no per-window size to match.
  return std::nullopt;
}

MetadataGeometry FullscreenStrategy::GetMetadataGeometry(const windows::Window&,
                                                         const base::Rect& frame,
                                                         DisplayGeometry& display) const {
  // The canvas is the captured frame itself; offset and size are read from the display at this
  // call.
  return MetadataGeometry{frame, display.GetVirtualOrigin(), display.GetVirtualSize()};
}

GeometryChangeAnswer FullscreenStrategy::ShouldSkipOnGeometryChange(
    const base::Logger& logger, const windows::Window& foreground,
    const WindowMovement& moved) const {
  logMovementDrop(logger, foreground, moved);
  // Skip with an empty reason drops the frame without a restart, since the desktop request never
  // depended on the window's bounds.
  return {true, ""};
}

std::unique_ptr<CaptureStrategy> NewActiveWindowStrategy() {
  return std::make_unique<ActiveWindowStrategy>();
}

std::unique_ptr<CaptureStrategy> NewFullscreenStrategy() {
  return std::make_unique<FullscreenStrategy>();
}

std::unique_ptr<CaptureStrategy> NewCaptureStrategy(std::string_view name) {
  if (name == "active_window") return NewActiveWindowStrategy();
  return NewFullscreenStrategy();
}

}  // namespace ovel::capture

// The policy that makes one capture pipeline serve two modes: the foreground window alone
// ("active_window") or the whole virtual desktop ("fullscreen").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/rect.h"
#include "base/rgba_image.h"
#include "capture/display_geometry.h"
#include "capture/windows/window.h"

namespace ovel::capture {

// What the screen capturer is asked to capture for one frame. Rectangles are in global display
// points (origin at the main display's top-left corner).
struct CaptureStrategyConfig {
  std::string Strategy;  // "active_window" or "fullscreen"
  uint32_t WindowID = 0;
  base::Rect Bounds;
  base::Duration StartTimeout{};       // never set by the strategies: the capturer's default
  base::Duration FirstFrameTimeout{};  // never set by the strategies
  base::Duration GroupWaitTimeout{};   // never set by the strategies
  bool UseVirtualRect = false;         // whole desktop: VirtualRect gives the canvas rectangle
  // The virtual desktop the request was built in (both strategies; empty when unknown): frames
  // are dropped while the displays stand otherwise.
  base::Rect VirtualRect;

  friend bool operator==(const CaptureStrategyConfig&, const CaptureStrategyConfig&) = default;
};

// The geometry a screenshot-metadata row describes.
struct MetadataGeometry {
  base::Rect Canvas;            // clip rectangle for window visibility
  windows::Point Offset;        // "VirtualScreenOffset"
  windows::Size VirtualSize;    // "VirtualScreenSize"
};

// What to do with a frame whose foreground window moved or resized.
struct GeometryChangeAnswer {
  bool Skip = false;
  std::string RestartReason;  // empty: drop the frame without a restart
};

// The movement the pipeline measured between two frames of the same foreground window.
struct WindowMovement {
  int TolerancePx = 0;
  int Dx = 0;
  int Dy = 0;
  int Dw = 0;
  int Dh = 0;
};

// Stateless; callable from any thread.
class CaptureStrategy {
 public:
  virtual ~CaptureStrategy() = default;
  // The capture request for this frame.
  virtual CaptureStrategyConfig BuildCaptureConfig(const windows::Window& foreground,
                                                   DisplayGeometry& display) const = 0;
  // The canvas rectangle a captured frame must have, or none (compare with the virtual size).
  virtual std::optional<base::Rect> GetExpectedBounds(const windows::Window& foreground) const = 0;
  // Clip rectangle, offset and virtual size for the metadata row of a captured frame, whose
  // pixels cover `frame`.
  virtual MetadataGeometry GetMetadataGeometry(const windows::Window& foreground,
                                               const base::Rect& frame,
                                               DisplayGeometry& display) const = 0;
  virtual std::string_view Name() const = 0;
  // Whether the pipeline needs the whole window list (else only the foreground window).
  virtual bool ShouldEnumerateAll() const = 0;
  // Whether the frame is blacked out by the redactor's mask.
  virtual bool ShouldRedact() const = 0;
  // Called when the same foreground window moved or resized beyond the tolerance; logs the drop
  // through logger and tells whether a restart is wanted.
  virtual GeometryChangeAnswer ShouldSkipOnGeometryChange(const base::Logger& logger,
                                                          const windows::Window& foreground,
                                                          const WindowMovement& moved) const = 0;
};

class ActiveWindowStrategy final : public CaptureStrategy {
 public:
  CaptureStrategyConfig BuildCaptureConfig(const windows::Window& foreground,
                                           DisplayGeometry& display) const override;
  std::optional<base::Rect> GetExpectedBounds(const windows::Window& foreground) const override;
  MetadataGeometry GetMetadataGeometry(const windows::Window& foreground,
                                       const base::Rect& frame,
                                       DisplayGeometry& display) const override;
  std::string_view Name() const override { return "active_window"; }
  bool ShouldEnumerateAll() const override { return false; }
  bool ShouldRedact() const override { return false; }
  GeometryChangeAnswer ShouldSkipOnGeometryChange(const base::Logger& logger,
                                                  const windows::Window& foreground,
                                                  const WindowMovement& moved) const override;
};

class FullscreenStrategy final : public CaptureStrategy {
 public:
  CaptureStrategyConfig BuildCaptureConfig(const windows::Window& foreground,
                                           DisplayGeometry& display) const override;
  std::optional<base::Rect> GetExpectedBounds(const windows::Window& foreground) const override;
  MetadataGeometry GetMetadataGeometry(const windows::Window& foreground,
                                       const base::Rect& frame,
                                       DisplayGeometry& display) const override;
  std::string_view Name() const override { return "fullscreen"; }
  bool ShouldEnumerateAll() const override { return true; }
  bool ShouldRedact() const override { return true; }
  GeometryChangeAnswer ShouldSkipOnGeometryChange(const base::Logger& logger,
                                                  const windows::Window& foreground,
                                                  const WindowMovement& moved) const override;
};

std::unique_ptr<CaptureStrategy> NewActiveWindowStrategy();
std::unique_ptr<CaptureStrategy> NewFullscreenStrategy();
// "active_window" (exactly) gives the active-window strategy; every other name, the empty one
// included, the whole-desktop strategy.
std::unique_ptr<CaptureStrategy> NewCaptureStrategy(std::string_view name);

}  // namespace ovel::capture

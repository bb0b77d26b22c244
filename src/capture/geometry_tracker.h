// Remembers the virtual-desktop geometry, finds display changes on the capture loop's ticks and
// validates each captured canvas, dropping the first matching frame after start-up and after
// every mismatch while the geometry settles.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/rect.h"
#include "capture/display_geometry.h"

namespace ovel::capture {

// The pixel size is read at most this often by CheckForChanges.
inline constexpr base::Duration kPixelPollSpacing = std::chrono::milliseconds(400);

struct GeometryChange {
  bool Changed = false;
  std::string Reason;  // "display_change", "display_change_poll" or "display_change_pixels"
};

struct CanvasVerdict {
  bool ShouldDrop = false;
  std::string Reason;  // "canvas_mismatch" or "stabilizing" when dropped
};

class GeometryTracker {
 public:
  GeometryTracker(base::Logger logger, DisplayGeometry& display,
                  base::Clock& clock = base::SystemClock());

  // Remembers the current geometry (sizes only when known). Loop worker, at start-up.
  void Initialize();
  // The same re-read; also called by a restart's re-initialisation on its worker.
  void UpdateGeometry();

  // The first change found since the last call: the epoch (lastEpoch is updated in place), then
  // size or origin, then the pixel size (polled at most every kPixelPollSpacing). Loop worker.
  GeometryChange CheckForChanges(int64_t& lastEpoch);

  // Whether to drop a captured frame: a canvas that differs from `expected` (active window) or
  // from the virtual size (whole desktop) is a "canvas_mismatch"; the first matching canvas after
  // start-up or a mismatch is "stabilizing". Loop worker.
  CanvasVerdict ValidateCanvas(const base::Rect& canvas, const std::optional<base::Rect>& expected);

 private:
  CanvasVerdict stabilize();

  const base::Logger logger_;
  DisplayGeometry& display_;
  base::Clock& clock_;

  // A restart's re-initialisation re-reads the geometry while the loop may be checking it.
  std::mutex mu_;
  int lastVirtW_ = 0;                              // guarded by mu_
  int lastVirtH_ = 0;                              // guarded by mu_
  int lastOrigX_ = 0;                              // guarded by mu_
  int lastOrigY_ = 0;                              // guarded by mu_
  int lastPixW_ = 0;                               // guarded by mu_
  int lastPixH_ = 0;                               // guarded by mu_
  int stableGeomOKCount_ = 0;                      // guarded by mu_
  std::optional<base::TimePoint> pixelPollNotBefore_;  // guarded by mu_
};

}  // namespace ovel::capture

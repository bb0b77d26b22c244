// The steps of a frame after its capture that need no pipeline state: turning the detailed
// overlay scan into redaction input and the foreground-application row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/rect.h"
#include "capture/windows/overlay.h"
#include "capture/windows/window.h"

namespace ovel::capture {

// The redaction input of one detailed overlay scan, still in the scan's flipped space (see
// flipOverlayRect); Quick Look rectangles become insert rectangles.
struct OverlayRectSplit {
  std::vector<base::Rect> insertRects;
  std::vector<base::Rect> maskRects;
};
// Mission Control and notification rectangles go to the mask, Quick Look ones to the insert list,
// others nowhere; a scan whose kinds do not match its rectangles one to one masks them all.
OverlayRectSplit splitOverlayRects(const windows::OverlayDetection& scan);

// The overlay bits that drop a frame after its capture (Spotlight, screenshot toolbar, application
// switcher, Mission Control, Control Center).
inline constexpr uint32_t kBlockingOverlays = windows::OverlaySpotlight |
                                              windows::OverlayScreenshotToolbar |
                                              windows::OverlayAppSwitcher |
                                              windows::OverlayMissionControl |
                                              windows::OverlayControlCenter;

// A scan rectangle in the frame's own space: the scan flips y against the desktop height, and a
// validated frame is that high, so y is flipped back against the frame's bottom edge.
base::Rect flipOverlayRect(const base::Rect& r, const base::Rect& frame);
// Every rectangle flipped back as above.
std::vector<base::Rect> flipOverlayRects(const std::vector<base::Rect>& rects,
                                         const base::Rect& frame);

// The window list (front-most first) with a synthetic overlay window for each insert rectangle,
// flipped back against the bottom edge of frame; each goes in front of the first window it
// overlaps, else to the end.
std::vector<windows::Window> insertOverlayWindows(const std::vector<windows::Window>& list,
                                                  const std::vector<base::Rect>& insertRects,
                                                  const base::Rect& frame);


// The user-action row that records a new foreground application (no line end).
std::string ForegroundWindowRow(base::WallTime now, std::string_view processName);

}  // namespace ovel::capture

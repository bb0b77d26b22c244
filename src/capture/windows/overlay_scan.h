// The overlay scans and detectors on plain entries, apart from where the entries and the geometry
// come from (overlay.cc) so that each rule can be exercised on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rect.h"
#include "capture/windows/filters.h"
#include "capture/windows/geometry.h"
#include "capture/windows/overlay.h"

namespace ovel::capture::windows {

// One entry of the window list with its bounds in global points, as the platform reports them.
struct overlayEntry {
  std::string BundleID;
  std::string Owner;
  std::string Title;
  int Layer = 0;
  platformRect Bounds;
};

struct overlayDetectContext {
  int vWidth = 0;
  int vHeight = 0;
  base::Rect canvas;  // (0, 0)-(vWidth, vHeight), corners ordered
  bool notifsEnabled = true;
};
overlayDetectContext makeDetectContext(Size size, bool notifsEnabled);

// A detector's finding: flag 0 means no match.
struct overlayMatch {
  uint32_t Flag = 0;
  std::vector<base::Rect> Rects;
};

// The Accessibility look-ups a detailed scan may fall back to; rectangles relative to the virtual
// origin, at most `max` of them.
struct axLookups {
  OverlaySources::RectsProvider qlServices;
  OverlaySources::RectsProvider finderQuickLook;
  OverlaySources::RectsProvider spotlight;
  std::function<std::vector<base::Rect>(std::string_view bundleID, int max)> forBundle;
};

// Flips r vertically against the canvas height (0 when height <= 0), corners ordered.
base::Rect toImageSpace(const base::Rect& r, int height);
// (trunc(x) - ox, trunc(y) - oy) plus (trunc(w), trunc(h)), corners ordered.
base::Rect entryRect(const overlayEntry& e, Point origin);

// Whether a w x h panel has Spotlight's size on a vW x vH desktop (false while the size is 0).
bool spotlightSizeMatches(int w, int h, int vWidth, int vHeight);
// A Dock window with a non-zero layer that is not the Dock itself.
bool isDockOverlayWindow(const overlayEntry& e);

overlayMatch detectQuickLook(const overlayDetectContext& ctx, std::string_view bundleID,
                             std::string_view owner, std::string_view title, const base::Rect& r);
overlayMatch detectNotification(const overlayDetectContext& ctx, std::string_view bundleID,
                                std::string_view owner, const base::Rect& r);
overlayMatch detectControlCenter(const overlayDetectContext& ctx, std::string_view bundleID,
                                 std::string_view owner, std::string_view title,
                                 const base::Rect& r);

struct missionControlResult {
  uint32_t Flag = 0;
  std::vector<base::Rect> Rects;
  int Coverage = 0;
};
missionControlResult finalizeMissionControl(const overlayDetectContext& ctx,
                                            const base::Rect& dockUnion, bool haveUnion);

// The flags-only scan over entries front to back.
uint32_t scanOverlayFlags(const std::vector<overlayEntry>& entries, Point origin, Size size);
// The detailed scan over entries front to back, with its Accessibility fallbacks.
OverlayDetection scanOverlaysDetailed(const std::vector<overlayEntry>& entries, Point origin,
                                      Size size, bool notifsEnabled, const axLookups& ax);

}  // namespace ovel::capture::windows

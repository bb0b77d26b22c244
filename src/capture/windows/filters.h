// The inventory's rules on plain values: bounds conversion, the inclusion filter, the native
// foreground test and the foreground acceptance rules. Every double-to-int conversion truncates
// toward zero; nothing here rounds.
#pragma once

#include <string_view>

#include "base/rect.h"
#include "capture/windows/switches.h"
#include "capture/windows/window.h"

namespace ovel::capture::windows {

// A platform rectangle: global points, as four doubles.
struct platformRect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

// Truncates toward zero, clamped to the int range; NaN gives 0.
int truncToInt(double v);

// (trunc(x), trunc(y))-(trunc(x + w), trunc(y + h)), corners ordered: what the filter measures.
base::Rect rawWindowRect(const platformRect& b);
// (trunc(x) - ox, trunc(y) - oy) plus (trunc(w), trunc(h)), corners ordered: the listed bounds.
base::Rect relativeBounds(const platformRect& b, int originX, int originY);
// Orders the corners so that Min <= Max.
base::Rect orderedRect(long long l, long long t, long long r, long long b);

// The smallest whole-point rectangle holding the window, relative to the origin: floor of the
// top-left corner, ceiling of the bottom-right one. What a window covers in the mask.
base::Rect coveringBounds(const platformRect& b, int originX, int originY);

// The largest whole-point rectangle inside the window, relative to the origin: ceiling of the
// top-left corner, floor of the bottom-right one (empty for a window narrower than a point).
// What an allowed window may uncover in the mask: never a point it only partly covers.
base::Rect interiorBounds(const platformRect& b, int originX, int originY);
// Whether none of the window's edges lies between whole points.
bool hasWholeBounds(const platformRect& b);

// Whether an entry of the window list hides what lies behind it: on screen and not fully
// transparent, whatever its layer, size or owner.
bool coversOthers(bool onScreen, double alpha);

// Whether an entry of the window list is listed by EnumerateWindows. A virtual size of 0 or less
// (not yet known) skips the canvas-overlap test.
bool shouldIncludeWindow(int layer, bool onScreen, double alpha, const base::Rect& raw,
                         int originX, int originY, int vWidth, int vHeight);

// The owners whose windows carry generic titles until a page has loaded.
bool isBrowserOwner(std::string_view owner);

// What the native foreground test reads of one record (missing keys already at their defaults:
// layer 0, alpha 1.0, zero bounds, empty names).
struct capturableFacts {
  int Layer = 0;
  double Alpha = 1.0;
  double Width = 0;
  double Height = 0;
  std::string_view OwnerName;
  std::string_view WindowName;
};
// The native foreground test: the first record passing it is the foreground window.
bool isCapturable(const capturableFacts& f);

// The acceptance verdict; reason is one of "nil_window", "too_small", "empty_owner",
// "generic_browser_title", empty when accepted.
struct fgVerdict {
  bool Accepted = false;
  std::string_view Reason;
};
// The rejection reason of a foreground window that lies on no active display.
inline constexpr std::string_view kOffDisplayReason = "no_display";

fgVerdict shouldAcceptForeground(const Window* w, const fgFilterSettings& settings);

}  // namespace ovel::capture::windows

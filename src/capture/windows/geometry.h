// The cached virtual-desktop geometry (the smallest rectangle holding every display, in global
// points) and the display epoch that rises once per display change.
#pragma once

#include <cstdint>

namespace ovel::capture::windows {

struct Point {
  int X = 0;
  int Y = 0;
};
struct Size {
  int Width = 0;
  int Height = 0;
};

// Origin in whole points; consumes a pending display change (which raises the epoch).
Point GetVirtualOrigin();
// Size in whole points; does not consume a display change.
Size GetVirtualSize();
// Size in pixels, from the active displays' current modes; does not consume a display change.
Size GetVirtualPixelSize();
// Queues a refresh of the native cache and re-reads it.
void ForceRefreshVirtualGeometry();
int64_t GetDisplayEpoch();

}  // namespace ovel::capture::windows

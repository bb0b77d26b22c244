// The portable geometry cache behind geometry.h: whole-point origin and size, pixel size and the
// display epoch, each an atomic of its own (no lock covers them together, so a reader may briefly
// see an origin and a size from different refreshes).
#pragma once

#include "capture/windows/geometry.h"

namespace ovel::capture::windows {

// The origin; first turns a pending display change into a new epoch and a forced refresh.
Point getVirtualOriginCached();
// The size; never looks at the display-changed flag.
Size getVirtualSizeCached();
// The pixel size; computed when not yet known (0 is never kept).
Size getVirtualPixelSizeCached();
// Re-reads the native cache into the portable values and marks them valid.
void refreshVirtualCacheLocked();

// Back to the start state: invalid, epoch 0, no pixel size. Tests only.
void resetPortableGeometryForTest();

}  // namespace ovel::capture::windows

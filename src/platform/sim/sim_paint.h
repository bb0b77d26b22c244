// Painting a scene: the exact BGRA pixels a capture stream shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen_capture.h"
#include "platform/sim/scene.h"

namespace ovel::platform::sim {

// The part of the global desktop a stream on display shows: its source rectangle moved to the
// display's origin, or the whole display.
RectD StreamSourceRegion(const SceneDisplay& display, const StreamConfiguration& configuration);

// Paints what a stream with filter shows of region (global points) into dst, a BGRA frame of
// width x height pixels with rows stride bytes apart. Outside display every pixel is opaque black;
// a filter that includes windows shows only those windows, on black.
void PaintRegion(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                 const RectD& region, uint8_t* dst, size_t width, size_t height, size_t stride);

// The colour the desktop shows at a global point: the front-most visible window there, else the
// background on a display, else black.
Rgb SceneColourAt(const Scene& scene, PointD global);

}  // namespace ovel::platform::sim

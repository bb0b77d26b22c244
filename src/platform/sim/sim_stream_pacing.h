// The simulated capture service's sample pacing: what each running stream last painted, and
// whether its next sample is a complete frame or an idle one. A stream sends one sample per
// minimum frame interval: complete when what it shows changed since its last complete frame (or
// it shows a `changing` window), otherwise idle, without pixels. Pixels that did not change are
// never painted again: a `changing` window's samples carry the frame already painted.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/sample_buffer.h"
#include "platform/screen_capture.h"
#include "platform/sim/scene.h"

namespace ovel::platform::sim {

// What decides a stream's pixels: its region, the background and every window it shows, back to
// front, clipped to the region. Equal keys paint equal frames.
struct PaintKey {
  std::vector<double> values;
  friend bool operator==(const PaintKey&, const PaintKey&) = default;
};

PaintKey StreamPaintKey(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                        const RectD& region);

// Whether the stream shows any part of a visible `changing` window.
bool ShowsChangingWindow(const Scene& scene, const SceneDisplay& display,
                         const ContentFilter& filter, const RectD& region);

// What a stream showed at a complete frame, to tell what changed by the next one.
struct ShownScene {
  struct Shown {
    WindowID Id = 0;
    RectD Part;  // the part of the window in the stream's region, global points
    Rgb Fill;
    bool Changing = false;
  };
  std::vector<double> Frame;  // the region, the display's frame and the background
  std::vector<Shown> Windows;  // back to front
};

ShownScene StreamShownScene(const Scene& scene, const SceneDisplay& display,
                            const ContentFilter& filter, const RectD& region);

// The dirty rectangles of a complete frame showing `now` after one that showed `before` (none
// for a stream's first frame, or a frame forced anew: then the whole region), in the frame's
// pixels (width x height showing region): where a window's part changed (its old and new
// bounds, an opened or closed window, a new fill), the parts of two overlapping windows that
// changed places in the order, and the visible part of every `changing` window.
std::vector<RectD> StreamDirtyRects(const ShownScene* before, const ShownScene& now,
                                    const RectD& region, size_t width, size_t height);

// One running stream's pacing state; owned by SimCapture, guarded by the scene lock.
struct StreamFeed {
  std::shared_ptr<PixelBuffer> painted;  // the last frame painted for it; null before the first
  PaintKey key;                          // what `painted` shows
  bool stale = false;                    // the next sample must be complete (a wake)
  base::TimerHandle tick;                // the next sample's timer
  uint64_t generation = 0;               // bumped at every start and stop: old ticks end
  std::optional<ShownScene> lastComplete;  // what its last complete frame showed
};

// A sample as the service sends it: a complete frame of `frame`, or an idle one without pixels.
std::shared_ptr<const SampleBuffer> MakeSample(
    std::shared_ptr<PixelBuffer> frame, FrameStatus status, base::TimePoint displayed,
    std::optional<std::vector<RectD>> dirty = std::nullopt);

}  // namespace ovel::platform::sim

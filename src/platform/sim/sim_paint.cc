/*
 * Paints what a capture stream shows into a BGRA buffer and answers single-point colour queries.
 * Canvas turns global rectangles into pixel spans by testing pixel centres. PaintRegion clears the
 * buffer to opaque black, lays the background over the displayed part unless the filter includes
 * windows, then fills windows from back to front so front-most windows win. SceneColourAt walks
 * the same window list front to back and stops at the first hit.
 */
#include "platform/sim/sim_paint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovel::platform::sim {
namespace {

// Maps global rectangles to output pixels by sampling each pixel's centre, so a 1:1 mapping is
// exact and scaled frames stay free of seams.
class Canvas {
 public:
  Canvas(const RectD& region, uint8_t* dst, size_t width, size_t height, size_t stride)
      : region_(region), dst_(dst), width_(width), height_(height), stride_(stride) {}

  void fill(const RectD& global, Rgb c) {
    // A degenerate region would make toPixel divide by zero, so nothing is drawn.
    if (RectIsEmpty(global) || region_.Width <= 0 || region_.Height <= 0) return;
    size_t x0 = toPixel(global.MinX() - region_.X, region_.Width, width_);
    size_t x1 = toPixel(global.MaxX() - region_.X, region_.Width, width_);
    size_t y0 = toPixel(global.MinY() - region_.Y, region_.Height, height_);
    size_t y1 = toPixel(global.MaxY() - region_.Y, region_.Height, height_);
    if (x1 <= x0 || y1 <= y0) return;
    // One row is built pixel by pixel (bytes B, G, R, A) and memcpy copies it into every later
    // row.
    uint8_t* first = dst_ + y0 * stride_ + x0 * 4;
    for (size_t x = 0; x < x1 - x0; ++x) {
      first[x * 4 + 0] = c.B;
      first[x * 4 + 1] = c.G;
      first[x * 4 + 2] = c.R;
      first[x * 4 + 3] = 255;
    }
    size_t bytes = (x1 - x0) * 4;
    for (size_t y = y0 + 1; y < y1; ++y) std::memcpy(dst_ + y * stride_ + x0 * 4, first, bytes);
  }

  // Opaque black everywhere, row padding included.
  void clear() {
    if (height_ == 0) return;
    // Only row 0 is written pixel by pixel; each later row copies row 0 across the full stride.
    for (size_t x = 0; x + 3 < stride_; x += 4) {
      dst_[x + 0] = 0;
      dst_[x + 1] = 0;
      dst_[x + 2] = 0;
      dst_[x + 3] = 255;
    }
    for (size_t y = 1; y < height_; ++y) std::memcpy(dst_ + y * stride_, dst_, stride_);
  }

 private:
  // First pixel whose centre lies at or after offset (points from the region's edge).
  static size_t toPixel(double offset, double extent, size_t pixels) {
    // The span is half-open: only pixels whose centres lie in [min, max) are filled, so two rects
    // that share an edge leave no seam or overlap. Example: 100 points over 200 pixels, offset
    // 10.2 gives ceil(20.4 - 0.5) = 20, since pixel 20's centre sits at 10.25 points and pixel
    // 19's at 9.75. Results are clamped to [0, pixels].
    double p = std::ceil(offset * static_cast<double>(pixels) / extent - 0.5);
    if (p <= 0) return 0;
    return std::min(static_cast<size_t>(p), pixels);
  }

  RectD region_;
  uint8_t* dst_;
  size_t width_, height_, stride_;
};

}  // namespace

RectD StreamSourceRegion(const SceneDisplay& display, const StreamConfiguration& configuration) {
  if (!configuration.SourceRect) return RectStandardize(display.Frame);
  const RectD& s = *configuration.SourceRect;
  // The source rect is relative to the display's origin: a display at (1440, 0) with source (10,
  // 20, 100, 50) gives global (1450, 20, 100, 50).
  return RectStandardize(RectD{display.Frame.X + s.X, display.Frame.Y + s.Y, s.Width, s.Height});
}

void PaintRegion(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                 const RectD& region, uint8_t* dst, size_t width, size_t height, size_t stride) {
  Canvas canvas(region, dst, width, height, stride);
  canvas.clear();
  // Parts of the region off this display keep the black from clear().
  RectD shown = RectIntersection(region, display.Frame);
  if (RectIsEmpty(shown)) return;
  auto listed = [&](WindowID id) {
    return std::any_of(filter.Windows.begin(), filter.Windows.end(),
                       [&](const ShareableWindow& w) { return w.WindowId == id; });
  };
  bool including = filter.FilterKind == ContentFilter::Kind::kDisplayIncludingWindows;
  // An excluding filter shows the background; an including filter shows listed windows on black.
  if (!including) canvas.fill(shown, scene.Background);
  // scene.Windows is front-most first, so walking it in reverse paints front windows last, over
  // the ones behind.
  for (auto it = scene.Windows.rbegin(); it != scene.Windows.rend(); ++it) {
    // An including filter paints only listed windows, and an excluding filter skips them.
    if (!it->Painted() || listed(it->Id) != including) continue;
    canvas.fill(RectIntersection(it->Frame, shown), it->FillColor());
  }
}

Rgb SceneColourAt(const Scene& scene, PointD global) {
  // A point that lies on no display is black even if a window frame covers it.
  bool on_display = std::any_of(scene.Displays.begin(), scene.Displays.end(),
                                [&](const SceneDisplay& d) { return d.Frame.Contains(global); });
  if (!on_display) return Rgb{0, 0, 0};
  for (const SceneWindow& w : scene.Windows)
    if (w.Painted() && w.Frame.Contains(global)) return w.FillColor();
  return scene.Background;
}

}  // namespace ovel::platform::sim

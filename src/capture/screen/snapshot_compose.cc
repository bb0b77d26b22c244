#include "capture/screen/snapshot_compose.h"

#include <limits>
#include <new>

#include "base/banded_region.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {

base::RgbaImage ComposeSnapshot(const HeldSnapshotFrames& held, std::span<const base::Rect> masked,
                                base::PixelBufferPool* pool) {
  const CanvasShape& shape = held.Shape;
  constexpr size_t kMaxSide = std::numeric_limits<int>::max() / 4;
  if (shape.Width == 0 || shape.Height == 0 || shape.Width > kMaxSide || shape.Height > kMaxSide) {
    return {};
  }
  const base::Rect canvas =
      base::Rect::FromXYWH(0, 0, static_cast<int>(shape.Width), static_cast<int>(shape.Height));
  try {
    base::RgbaImage image = base::RgbaImage::Allocate(canvas, pool);
    const size_t stride = static_cast<size_t>(image.Stride());
    base::BandedRegion open(canvas);
    if (!masked.empty()) open.Subtract(base::BandedRegion(masked));
    // Latest frame first, so that an earlier frame fills only what later ones leave.
    base::BandedRegion written;
    std::vector<base::Rect> areas;
    for (auto it = held.Frames.rbegin(); it != held.Frames.rend(); ++it) {
      const auto& [frame, placement] = *it;
      const std::shared_ptr<platform::PixelBuffer>& pixels = frame.sample->GetImageBuffer();
      if (!pixels) return {};
      base::BandedRegion part = open;
      part.Intersect(
          PlacedRect(placement, pixels->Width(), pixels->Height(), shape.Width, shape.Height));
      part.Subtract(written);
      if (part.Empty()) continue;  // all of it masked or shown by a later frame: never read
      areas.clear();
      part.AppendRects(&areas);
      if (!ComposeFrameAreas(*frame.sample, placement, image.Pix(), stride, shape.Width,
                             shape.Height, areas)) {
        return {};
      }
      written.Union(part);
    }
    base::BandedRegion black(canvas);
    black.Subtract(written);
    areas.clear();
    black.AppendRects(&areas);
    for (const base::Rect& r : areas) image.Fill(r, 0, 0, 0, 255);
    return image;
  } catch (const std::bad_alloc&) {
    return {};  // the capture fails and is tried again
  }
}

}  // namespace ovel::capture::screen

#include "capture/screen/snapshot_compose.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/banded_region.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {

namespace {

// What one frame shows of the image: open (not masked) parts of its place that no later frame
// shows, banded.
struct shownPart {
  size_t frame = 0;
  std::vector<base::Rect> areas;
};

bool validShape(const CanvasShape& shape) {
  constexpr size_t kMaxSide = std::numeric_limits<int>::max() / 4;
  return shape.Width > 0 && shape.Height > 0 && shape.Width <= kMaxSide &&
         shape.Height <= kMaxSide;
}

base::Rect canvasOf(const CanvasShape& shape) {
  return base::Rect::FromXYWH(0, 0, static_cast<int>(shape.Width), static_cast<int>(shape.Height));
}

// The parts each frame shows, latest frame first (a later frame wins where two places overlap);
// frames that show nothing are left out. *shown gets every pixel some frame shows. False when a
// frame has no pixels. Throws std::bad_alloc.
bool shownParts(const HeldSnapshotFrames& held, std::span<const base::Rect> masked,
                std::vector<shownPart>* parts, base::BandedRegion* shown) {
  const CanvasShape& shape = held.Shape;
  base::BandedRegion open(canvasOf(shape));
  if (!masked.empty()) open.Subtract(base::BandedRegion(masked));
  for (size_t i = held.Frames.size(); i-- > 0;) {
    const auto& [frame, placement] = held.Frames[i];
    const std::shared_ptr<platform::PixelBuffer>& pixels = frame.sample->GetImageBuffer();
    if (!pixels) return false;
    base::BandedRegion part = open;
    part.Intersect(
        PlacedRect(placement, pixels->Width(), pixels->Height(), shape.Width, shape.Height));
    part.Subtract(*shown);
    if (part.Empty()) continue;  // all of it masked or shown by a later frame: never read
    shownPart p{.frame = i};
    part.AppendRects(&p.areas);
    parts->push_back(std::move(p));
    shown->Union(part);
  }
  return true;
}

}  // namespace

base::RgbaImage ComposeSnapshot(const HeldSnapshotFrames& held, std::span<const base::Rect> masked,
                                base::PixelBufferPool* pool) {
  const CanvasShape& shape = held.Shape;
  if (!validShape(shape)) return {};
  const base::Rect canvas = canvasOf(shape);
  try {
    std::vector<shownPart> parts;
    base::BandedRegion shown;
    if (!shownParts(held, masked, &parts, &shown)) return {};
    base::RgbaImage image = base::RgbaImage::Allocate(canvas, pool);
    const size_t stride = static_cast<size_t>(image.Stride());
    for (const shownPart& part : parts) {
      const auto& [frame, placement] = held.Frames[part.frame];
      if (!ComposeFrameAreas(*frame.sample, placement, image.Pix(), stride, shape.Width,
                             shape.Height, part.areas)) {
        return {};
      }
    }
    base::BandedRegion black(canvas);
    black.Subtract(shown);
    for (const base::Rect& r : black.Rects()) image.Fill(r, 0, 0, 0, 255);
    return image;
  } catch (const std::bad_alloc&) {
    return {};  // the capture fails and is tried again
  }
}

std::unique_ptr<SnapshotRows> SnapshotRows::Open(const HeldSnapshotFrames& held,
                                                 std::span<const base::Rect> masked) {
  const CanvasShape& shape = held.Shape;
  if (!validShape(shape)) return nullptr;
  try {
    std::vector<shownPart> parts;
    base::BandedRegion shown;
    if (!shownParts(held, masked, &parts, &shown)) return nullptr;
    std::unique_ptr<SnapshotRows> rows(
        new SnapshotRows(static_cast<int>(shape.Width), static_cast<int>(shape.Height)));
    for (const shownPart& part : parts) {
      const auto& [frame, placement] = held.Frames[part.frame];
      rows->held_.push_back(frame);
      const std::shared_ptr<platform::PixelBuffer>& pixels = frame.sample->GetImageBuffer();
      if (pixels->LockBaseAddress(platform::kPixelBufferLockReadOnly)) return nullptr;
      rows->locked_.push_back(pixels);
      const uint8_t* base = pixels->BaseAddress();
      if (!base) return nullptr;
      const base::Rect place =
          PlacedRect(placement, pixels->Width(), pixels->Height(), shape.Width, shape.Height);
      for (const base::Rect& area : part.areas) {
        rows->pieces_.push_back(
            piece{area,
                  base + static_cast<size_t>(area.Top - place.Top) * pixels->BytesPerRow() +
                      static_cast<size_t>(area.Left - place.Left) * 4,
                  pixels->BytesPerRow()});
      }
    }
    std::sort(rows->pieces_.begin(), rows->pieces_.end(), [](const piece& a, const piece& b) {
      return a.area.Top != b.area.Top ? a.area.Top < b.area.Top : a.area.Left < b.area.Left;
    });
    return rows;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

SnapshotRows::~SnapshotRows() {
  for (const auto& pixels : locked_) pixels->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
}

base::Error SnapshotRows::Read(int y, int count, const uint8_t** rows) {
  if (y < 0 || count < 0 || count > kMaxRowsPerRead || y + count > height_) {
    return base::Error::New("rows out of range");
  }
  if (band_.empty()) {
    // Only a reader of whole rows needs them assembled.
    try {
      const size_t rowBytes = static_cast<size_t>(width_) * 4;
      band_.resize(rowBytes * kMaxRowsPerRead);
      zeros_.assign(rowBytes, 0);
    } catch (const std::bad_alloc&) {
      return base::Error::New("out of memory");
    }
  }
  for (int i = 0; i < count; ++i) {
    rows[i] = row(y + i, band_.data() + static_cast<size_t>(i) * width_ * 4);
  }
  return base::Error();
}

base::Error SnapshotRows::ReadPieces(int y, int count, std::vector<base::RowPiece>* pieces) {
  pieces->clear();
  if (y < 0 || count < 0 || count > kMaxRowsPerRead || y + count > height_) {
    return base::Error::New("rows out of range");
  }
  const int end = y + count;
  enter(y, end);
  for (size_t p : active_) {
    const piece& part = pieces_[p];
    const int top = std::max(part.area.Top, y);
    pieces->push_back(piece{base::Rect{part.area.Left, top, part.area.Right,
                                       std::min(part.area.Bottom, end)},
                            part.origin + static_cast<size_t>(top - part.area.Top) * part.stride,
                            part.stride});
  }
  return base::Error();
}

void SnapshotRows::enter(int y, int end) {
  std::erase_if(active_, [&](size_t p) { return pieces_[p].area.Bottom <= y; });
  bool entered = false;
  for (; entered_ < pieces_.size() && pieces_[entered_].area.Top < end; ++entered_) {
    if (pieces_[entered_].area.Bottom > y) {
      active_.push_back(entered_);
      entered = true;
    }
  }
  if (entered) {
    std::sort(active_.begin(), active_.end(), [&](size_t a, size_t b) {
      return pieces_[a].area.Left < pieces_[b].area.Left;
    });
  }
}

// Row y: where it lies when one piece spans it, zeros when none, else assembled in scratch.
const uint8_t* SnapshotRows::row(int y, uint8_t* scratch) {
  enter(y, y + 1);
  if (active_.empty()) return zeros_.data();
  const auto lineOf = [&](const piece& p) {
    return p.origin + static_cast<size_t>(y - p.area.Top) * p.stride;
  };
  if (active_.size() == 1) {
    const piece& only = pieces_[active_.front()];
    if (only.area.Left == 0 && only.area.Right == width_) return lineOf(only);
  }
  // The pieces on a row are disjoint: the gaps between them are black.
  int x = 0;
  for (size_t p : active_) {
    const piece& part = pieces_[p];
    std::memset(scratch + static_cast<size_t>(x) * 4, 0,
                static_cast<size_t>(part.area.Left - x) * 4);
    std::memcpy(scratch + static_cast<size_t>(part.area.Left) * 4, lineOf(part),
                static_cast<size_t>(part.area.Width()) * 4);
    x = part.area.Right;
  }
  std::memset(scratch + static_cast<size_t>(x) * 4, 0, static_cast<size_t>(width_ - x) * 4);
  return scratch;
}

}  // namespace ovel::capture::screen

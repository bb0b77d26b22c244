// Composing a snapshot: the frames the streams last delivered, held by reference until it is
// known what of them may be seen, then written into one RGBA image with everything else black.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "base/rgba_image.h"
#include "capture/screen/display_delegate.h"

namespace ovel::capture::screen {

// The composed image's shape: width x height pixels, 4 bytes each, rows BytesPerRow apart.
struct CanvasShape {
  size_t Width = 0;
  size_t Height = 0;
  size_t BytesPerRow = 0;
};

// The frames of one snapshot, held by reference (nothing is copied until they are composed), each
// with where it goes; a later frame wins where two places overlap.
struct HeldSnapshotFrames {
  CanvasShape Shape;
  std::vector<std::pair<HeldFrame, DelegatePlacement>> Frames;
};

// The held frames composed into storage from pool (the plain heap when null), rows 4 x width
// bytes apart. Every pixel inside a rectangle of `masked` (image pixels; they may overlap and reach
// past the image), and every pixel no frame lands on, is opaque black; every other pixel is its
// frame's, red and blue swapped. Each pixel is written once, and no frame pixel under the mask is
// read. Empty when no storage is left or a frame's pixels cannot be read: no image rather than a
// partly wrong one.
base::RgbaImage ComposeSnapshot(const HeldSnapshotFrames& held, std::span<const base::Rect> masked,
                                base::PixelBufferPool* pool);

}  // namespace ovel::capture::screen

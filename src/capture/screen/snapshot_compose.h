// Composing a snapshot: the frames the streams last delivered, held by reference until it is
// known what of them may be seen, then written into one RGBA image with everything else black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/rect.h"
#include "base/rgba_image.h"
#include "base/row_source.h"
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

// The same image handed to an encoder a band of rows at a time, without ever being whole. Read
// as pieces, it is the frames' open rectangles where they lie, and nothing for the black. Read
// as rows, a row that one frame shows edge to edge is read where it lies, a row nothing shows is
// a row of zeros, and only the rows in between are assembled, in a band a few rows high. Pixels
// keep the frames' byte order (B, G, R, A); what ComposeSnapshot writes opaque black is zero
// here, and the fourth byte is not colour. Each open pixel is read once, and no frame pixel
// under the mask is read.
class SnapshotRows final : public base::RowSource {
 public:
  // Holds and locks the frames that show something until the source ends (a frame all under the
  // mask is never locked). Null when a frame's pixels cannot be read or no storage is left.
  static std::unique_ptr<SnapshotRows> Open(const HeldSnapshotFrames& held,
                                            std::span<const base::Rect> masked);
  ~SnapshotRows() override;
  SnapshotRows(const SnapshotRows&) = delete;
  SnapshotRows& operator=(const SnapshotRows&) = delete;

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  base::PixelOrder Order() const override { return base::PixelOrder::kBGRA; }
  base::Error Read(int y, int count, const uint8_t** rows) override;
  // The open rectangles of the frames, clipped to the rows asked for, where they lie.
  base::Error ReadPieces(int y, int count, std::vector<base::RowPiece>* pieces) override;

 private:
  // An open rectangle of one frame: image pixels, and where its top-left pixel lies in the frame.
  using piece = base::RowPiece;

  SnapshotRows(int width, int height) : width_(width), height_(height) {}
  const uint8_t* row(int y, uint8_t* scratch);
  // Keeps active_ to the pieces that reach rows y..end-1.
  void enter(int y, int end);

  const int width_;
  const int height_;
  std::vector<HeldFrame> held_;                                  // keeps the samples alive
  std::vector<std::shared_ptr<platform::PixelBuffer>> locked_;  // unlocked when the source ends
  std::vector<piece> pieces_;   // sorted by top edge, then left edge
  size_t entered_ = 0;          // pieces_[0, entered_) begin at or above the last row read
  std::vector<size_t> active_;  // the pieces on the last row read, left to right
  std::vector<uint8_t> band_;   // kMaxRowsPerRead assembled rows, made by the first Read
  std::vector<uint8_t> zeros_;  // one row, made with band_
};

}  // namespace ovel::capture::screen

// An image handed out a few rows at a time, top to bottom, so that an encoder can read it from
// where its pixels already are instead of from a copy of the whole image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rect.h"
#include "base/rgba_image.h"

namespace ovel::base {

// The order of a pixel's four bytes in memory; the fourth byte is never read as colour.
enum class PixelOrder { kRGBA, kBGRA };

// A rectangle of an image (image pixels) whose pixels lie elsewhere: its top-left pixel at
// origin, its rows stride bytes apart.
struct RowPiece {
  Rect area;
  const uint8_t* origin = nullptr;
  size_t stride = 0;
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual PixelOrder Order() const = 0;
  // Points rows[0..count) at image rows y..y+count-1, each 4 x Width() bytes; they stay valid
  // until the next call or the source's end. Rows are asked for in order, each once, count at
  // most kMaxRowsPerRead. An error when the pixels cannot be read: no rows rather than wrong ones.
  virtual Error Read(int y, int count, const uint8_t** rows) = 0;
  // The same rows as the pieces that are not black: *pieces (emptied first) gets disjoint
  // rectangles within rows y..y+count-1, valid as Read's rows are, and every pixel of those rows
  // outside them is black (0, 0, 0). A source is read either this way or by Read, with the same
  // order and limits. By default each row is a piece of its own.
  virtual Error ReadPieces(int y, int count, std::vector<RowPiece>* pieces) {
    const uint8_t* rows[kMaxRowsPerRead];
    pieces->clear();
    if (count > kMaxRowsPerRead) return Error::New("rows out of range");
    if (Error err = Read(y, count, rows)) return err;
    for (int i = 0; i < count; ++i) {
      pieces->push_back(RowPiece{Rect{0, y + i, Width(), y + i + 1}, rows[i], 0});
    }
    return Error();
  }

  static constexpr int kMaxRowsPerRead = 16;
};

// The rows of an image that is already whole; the image must outlive the source.
class ImageRows final : public RowSource {
 public:
  explicit ImageRows(const RgbaImage& image) : image_(image) {}
  int Width() const override { return image_.Width(); }
  int Height() const override { return image_.Height(); }
  PixelOrder Order() const override { return PixelOrder::kRGBA; }
  Error Read(int y, int count, const uint8_t** rows) override {
    for (int i = 0; i < count; ++i) rows[i] = image_.Row(image_.Bounds().Top + y + i);
    return Error();
  }
  Error ReadPieces(int y, int count, std::vector<RowPiece>* pieces) override {
    pieces->assign(1, RowPiece{Rect{0, y, Width(), y + count}, image_.Row(image_.Bounds().Top + y),
                               static_cast<size_t>(image_.Stride())});
    return Error();
  }

 private:
  const RgbaImage& image_;
};

// The same for an image the source owns.
class OwnedImageRows final : public RowSource {
 public:
  explicit OwnedImageRows(RgbaImage image) : image_(std::move(image)), rows_(image_) {}
  int Width() const override { return rows_.Width(); }
  int Height() const override { return rows_.Height(); }
  PixelOrder Order() const override { return rows_.Order(); }
  Error Read(int y, int count, const uint8_t** rows) override { return rows_.Read(y, count, rows); }
  Error ReadPieces(int y, int count, std::vector<RowPiece>* pieces) override {
    return rows_.ReadPieces(y, count, pieces);
  }

 private:
  const RgbaImage image_;
  ImageRows rows_;
};

}  // namespace ovel::base

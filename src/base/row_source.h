// An image handed out a few rows at a time, top to bottom, so that an encoder can read it from
// where its pixels already are instead of from a copy of the whole image.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/rgba_image.h"

namespace ovel::base {

// The order of a pixel's four bytes in memory; the fourth byte is never read as colour.
enum class PixelOrder { kRGBA, kBGRA };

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

 private:
  const RgbaImage image_;
  ImageRows rows_;
};

}  // namespace ovel::base

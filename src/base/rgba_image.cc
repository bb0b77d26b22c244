/*
 * Manages pooled RGBA storage: Allocate sizes a packed buffer from a pool or the heap and Adopt
 * wraps it with its bounds, stride and pool. A move leaves the source empty, Reset sends the
 * buffer back to the recorded pool, and Release hands it out instead. Fill and Clone work on the
 * stored rows through libyuv.
 */
#include "base/rgba_image.h"

#include <cstring>
#include <utility>

#include <libyuv/planar_functions.h>

namespace ovel::base {

RgbaImage RgbaImage::Allocate(const Rect& bounds, PixelBufferPool* pool) {
  if (bounds.Empty()) return RgbaImage();
  // Rows are packed with no padding: a 100 x 50 image gets a stride of 400 and 20000 bytes.
  const int stride = bounds.Width() * 4;
  const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(bounds.Height());
  PixelBuffer buf = pool ? pool->Get(size) : PixelBuffer::Allocate(size);
  return Adopt(std::move(buf), bounds, stride, pool);
}

RgbaImage RgbaImage::Adopt(PixelBuffer buffer, const Rect& bounds, int stride,
                           PixelBufferPool* pool) {
  RgbaImage img;
  img.buffer_ = std::move(buffer);
  img.bounds_ = bounds;
  img.stride_ = stride;
  img.pool_ = pool;
  return img;
}

RgbaImage::RgbaImage(RgbaImage&& o) noexcept
    : buffer_(std::move(o.buffer_)), bounds_(o.bounds_), stride_(o.stride_), pool_(o.pool_) {
  // The moved-from image is left reading as empty, with no stale size, bounds or pool.
  o.buffer_.capacity = 0;
  o.bounds_ = Rect{};
  o.stride_ = 0;
  o.pool_ = nullptr;
}

RgbaImage& RgbaImage::operator=(RgbaImage&& o) noexcept {
  if (this != &o) {
    // Reset comes first so the storage this image held goes back to its own pool before it is
    // overwritten.
    Reset();
    buffer_ = std::move(o.buffer_);
    bounds_ = o.bounds_;
    stride_ = o.stride_;
    pool_ = o.pool_;
    o.buffer_.capacity = 0;
    o.bounds_ = Rect{};
    o.stride_ = 0;
    o.pool_ = nullptr;
  }
  return *this;
}

void RgbaImage::Fill(const Rect& r, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  // r is in image coordinates; after clipping, the offsets handed to libyuv are taken relative to
  // the image's top-left corner.
  const Rect c = r.Intersect(bounds_);
  if (c.Empty() || Empty()) return;
  // One 32-bit value per pixel in memory order R, G, B, A; libyuv's fill picks its SIMD path at
  // run time.
  const uint8_t px[4] = {red, green, blue, alpha};
  uint32_t value;
  std::memcpy(&value, px, 4);
  libyuv::ARGBRect(Pix(), stride_, c.Left - bounds_.Left, c.Top - bounds_.Top, c.Width(),
                   c.Height(), value);
}

RgbaImage RgbaImage::Clone(PixelBufferPool* pool) const {
  if (Empty()) return RgbaImage();
  RgbaImage copy = Allocate(bounds_, pool);
  libyuv::ARGBCopy(Pix(), stride_, copy.Pix(), copy.Stride(), Width(), Height());
  return copy;
}

void RgbaImage::Reset() {
  if (buffer_.data) {
    if (pool_) {
      // Without a pool, the storage is simply freed when buffer_ is replaced on the next line.
      pool_->Put(std::move(buffer_));
    }
    buffer_ = PixelBuffer{};
  }
  bounds_ = Rect{};
  stride_ = 0;
  pool_ = nullptr;
}

PixelBuffer RgbaImage::Release() {
  PixelBuffer out = std::move(buffer_);
  buffer_ = PixelBuffer{};
  bounds_ = Rect{};
  stride_ = 0;
  pool_ = nullptr;
  return out;
}

}  // namespace ovel::base

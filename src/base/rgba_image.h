// Move-only RGBA frames whose storage goes back to the pixel-buffer pool it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rect.h"

namespace ovel::base {

// Frame-sized byte storage. Fresh storage is not cleared: callers overwrite every byte anyway.
struct PixelBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;

  static PixelBuffer Allocate(size_t size) {
    return PixelBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]), size};
  }
};

// Where frame storage comes from and goes back to. Implementations are thread-safe.
class PixelBufferPool {
 public:
  virtual ~PixelBufferPool() = default;
  // Storage of at least `size` bytes.
  virtual PixelBuffer Get(size_t size) = 0;
  // Takes storage back; the pool may keep or free it.
  virtual void Put(PixelBuffer buffer) = 0;
};

// An RGBA image (4 bytes a pixel, rows `Stride()` bytes apart) covering `Bounds()`. Exactly one
// owner at a time: the storage returns to its pool when the image dies, is Reset() or moved over.
class RgbaImage {
 public:
  RgbaImage() = default;
  // Storage for bounds.Width() x bounds.Height() pixels from pool (plain heap when null); the
  // pixels are not cleared. An empty rectangle gives an empty image.
  static RgbaImage Allocate(const Rect& bounds, PixelBufferPool* pool = nullptr);
  // Adopts existing storage (at least stride x height bytes).
  static RgbaImage Adopt(PixelBuffer buffer, const Rect& bounds, int stride,
                         PixelBufferPool* pool = nullptr);

  RgbaImage(RgbaImage&& o) noexcept;
  RgbaImage& operator=(RgbaImage&& o) noexcept;
  RgbaImage(const RgbaImage&) = delete;
  RgbaImage& operator=(const RgbaImage&) = delete;
  ~RgbaImage() { Reset(); }

  bool Empty() const { return buffer_.data == nullptr; }
  const Rect& Bounds() const { return bounds_; }
  int Width() const { return bounds_.Width(); }
  int Height() const { return bounds_.Height(); }
  int Stride() const { return stride_; }
  size_t ByteSize() const { return static_cast<size_t>(stride_) * static_cast<size_t>(Height()); }
  uint8_t* Pix() { return buffer_.data.get(); }
  const uint8_t* Pix() const { return buffer_.data.get(); }
  // The first byte of row y (y in Bounds()).
  uint8_t* Row(int y) { return Pix() + static_cast<size_t>(y - bounds_.Top) * stride_; }
  const uint8_t* Row(int y) const { return Pix() + static_cast<size_t>(y - bounds_.Top) * stride_; }
  // The four bytes of pixel (x, y); both in Bounds().
  const uint8_t* At(int x, int y) const { return Row(y) + static_cast<size_t>(x - bounds_.Left) * 4; }

  // Paints r (clipped to Bounds()) in one colour.
  void Fill(const Rect& r, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255);
  // A deep copy with storage from pool.
  RgbaImage Clone(PixelBufferPool* pool = nullptr) const;

  // Returns the storage to its pool now; the image becomes empty.
  void Reset();
  // Hands the storage out without returning it to the pool; the image becomes empty.
  PixelBuffer Release();

 private:
  PixelBuffer buffer_;
  Rect bounds_;
  int stride_ = 0;
  PixelBufferPool* pool_ = nullptr;
};

}  // namespace ovel::base

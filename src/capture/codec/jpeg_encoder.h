// JPEG encoding of frames through libjpeg-turbo, read a band of rows at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rgba_image.h"
#include "base/row_source.h"

namespace ovel::capture::codec {

// Receives the encoded file; the bytes are valid only during the call.
using JPEGSink = std::function<base::Error(std::string_view jpeg)>;

// Output buffers kept between encodes, shared by the encoder and the files it lent out.
class spareBuffers;

// An encoded file in a buffer the encoder lent; the buffer goes back to the encoder's spares
// when this dies, even after the encoder is gone. Move-only.
class EncodedJPEG {
 public:
  EncodedJPEG() = default;
  EncodedJPEG(EncodedJPEG&& o) noexcept;
  EncodedJPEG& operator=(EncodedJPEG&& o) noexcept;
  EncodedJPEG(const EncodedJPEG&) = delete;
  EncodedJPEG& operator=(const EncodedJPEG&) = delete;
  ~EncodedJPEG();

  bool Empty() const { return size_ == 0; }
  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  // The encoded image's size in pixels.
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  friend class JPEGEncoder;
  void release();

  std::shared_ptr<spareBuffers> spares_;
  unsigned char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Baseline 4:4:4 JPEG with the settings TurboJPEG's tjCompress2 uses (the same bytes for the
// same pixels). Thread-safe: every call builds its own compressor; output buffers are kept
// between calls, so steady-state encoding allocates no frame-sized memory.
class JPEGEncoder {
 public:
  JPEGEncoder();
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // Encodes the source's rows at ClampQuality(quality), reading each row once, top to bottom.
  // The source's read error comes back unchanged; the encoder's own failure has no errno.
  base::Result<EncodedJPEG> EncodeRows(base::RowSource& rows, double quality);

  // Encodes image at ClampQuality(quality) and hands the bytes to sink. Answers "nil image" for
  // an image without pixels, the encoder's failure (no errno) or the sink's error unchanged.
  base::Error Encode(const base::RgbaImage& image, double quality, const JPEGSink& sink);

  // round(quality) clamped to 1..100; NaN gives 1.
  static int ClampQuality(double quality);

 private:
  std::shared_ptr<spareBuffers> spares_;
};

}  // namespace ovel::capture::codec

// JPEG encoding of RGBA frames through TurboJPEG.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rgba_image.h"

namespace ovel::capture::codec {

// Receives the encoded file; the bytes are valid only during the call.
using JPEGSink = std::function<base::Error(std::string_view jpeg)>;

// Baseline 4:4:4 JPEG from RGBA rows read with the frame's own stride (alpha is ignored).
// Thread-safe: every call builds its own compressor; output buffers are kept between calls, so
// steady-state encoding allocates no frame-sized memory.
class JPEGEncoder {
 public:
  JPEGEncoder() = default;
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // Encodes image at ClampQuality(quality) and hands the bytes to sink. Answers "nil image" for
  // an image without pixels, the encoder's failure (no errno) or the sink's error unchanged.
  base::Error Encode(const base::RgbaImage& image, double quality, const JPEGSink& sink);

  // round(quality) clamped to 1..100; NaN gives 1.
  static int ClampQuality(double quality);

 private:
  struct outBuffer {
    unsigned char* data = nullptr;
    size_t capacity = 0;
  };
  outBuffer takeBuffer(size_t size);
  void giveBack(outBuffer buf);

  std::mutex mu_;
  std::vector<outBuffer> spare_;  // guarded by mu_
};

}  // namespace ovel::capture::codec

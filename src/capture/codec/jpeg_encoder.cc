#include "capture/codec/jpeg_encoder.h"

#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace ovel::capture::codec {

namespace {

constexpr int kSubsampling = TJSAMP_444;  // screen text keeps its colour edges
// Output buffers kept for reuse: about one per saver worker.
constexpr size_t kMaxSpareBuffers = 4;

struct compressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using compressor = std::unique_ptr<void, compressorDeleter>;

base::Error encodeFailure(tjhandle handle) {
  return base::Error::New(std::string("jpeg encode failed: ") + tjGetErrorStr2(handle));
}

}  // namespace

JPEGEncoder::~JPEGEncoder() {
  for (outBuffer& b : spare_) tjFree(b.data);
}

int JPEGEncoder::ClampQuality(double quality) {
  if (!(quality >= 1.0)) return 1;
  if (quality >= 100.0) return 100;
  return static_cast<int>(std::lround(quality));
}

base::Error JPEGEncoder::Encode(const base::RgbaImage& image, double quality,
                                const JPEGSink& sink) {
  if (image.Empty() || image.Width() <= 0 || image.Height() <= 0) {
    return base::Error::New("nil image");
  }
  if (image.Stride() < image.Width() * 4) return base::Error::New("jpeg encode failed: bad stride");

  const unsigned long bound = tjBufSize(image.Width(), image.Height(), kSubsampling);
  if (bound == static_cast<unsigned long>(-1)) {
    return base::Error::New("jpeg encode failed: image too large");
  }
  compressor handle(tjInitCompress());
  if (!handle) return encodeFailure(nullptr);

  // A buffer of the worst-case size with TJFLAG_NOREALLOC: TurboJPEG never reallocates it, so
  // the buffer stays ours to reuse.
  outBuffer buf = takeBuffer(bound);
  if (buf.data == nullptr) return base::Error::New("jpeg encode failed: out of memory");
  unsigned char* out = buf.data;
  unsigned long size = buf.capacity;
  const int rc = tjCompress2(handle.get(), image.Pix(), image.Width(), image.Stride(),
                             image.Height(), TJPF_RGBA, &out, &size, kSubsampling,
                             ClampQuality(quality), TJFLAG_NOREALLOC);
  base::Error err;
  if (rc != 0) {
    err = encodeFailure(handle.get());
  } else {
    err = sink(std::string_view(reinterpret_cast<const char*>(out), size));
  }
  giveBack(buf);
  return err;
}

JPEGEncoder::outBuffer JPEGEncoder::takeBuffer(size_t size) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].capacity >= size) {
        outBuffer b = spare_[i];
        spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
        return b;
      }
    }
  }
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  return outBuffer{tjAlloc(static_cast<int>(size)), size};
}

void JPEGEncoder::giveBack(outBuffer buf) {
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpareBuffers) {
    spare_.push_back(buf);
    return;
  }
  // Keep the larger buffers: they serve every frame size up to theirs.
  auto smallest = spare_.begin();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->capacity < smallest->capacity) smallest = it;
  }
  if (smallest->capacity < buf.capacity) std::swap(*smallest, buf);
  tjFree(buf.data);
}

}  // namespace ovel::capture::codec

#include "capture/codec/jpeg_encoder.h"

// jpeglib.h uses FILE and size_t without including their headers.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace ovel::capture::codec {

namespace {

// Output buffers kept for reuse: about one per saver worker and one for the capture loop.
constexpr size_t kMaxSpareBuffers = 4;

struct outBuffer {
  unsigned char* data = nullptr;
  size_t capacity = 0;
};

// libjpeg reports a failure by calling error_exit, which must not return: it jumps back to the
// encode that is under way, with the library's message.
struct errorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jumpOnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<errorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are not failures (as with TurboJPEG), and nothing is printed.
void ignoreMessage(j_common_ptr, int) {}
void ignoreOutput(j_common_ptr) {}

// Writes into one buffer of the worst-case size: running out of it is an error, never a
// reallocation, so the buffer stays ours to reuse.
struct bufferDestination {
  jpeg_destination_mgr pub;
  unsigned char* data;
  size_t capacity;
};

void startBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<bufferDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->data;
  dest->pub.free_in_buffer = dest->capacity;
}

boolean bufferFull(j_compress_ptr cinfo) {
  ERREXIT(cinfo, JERR_BUFFER_SIZE);
  return FALSE;
}

void endBuffer(j_compress_ptr) {}

// The source's rows, its error kept for the caller; no object with a destructor outlives this
// call, so a jump out of libjpeg never skips one.
bool readRows(base::RowSource& source, int y, int count, const uint8_t** rows, base::Error* err) {
  *err = source.Read(y, count, rows);
  return !*err;
}

// One encode from jpeg_create_compress to jpeg_finish_compress. Only plain C objects live here:
// libjpeg's failures jump back to the setjmp below.
bool compress(jpeg_compress_struct* cinfo, errorManager* err, bufferDestination* dest,
              base::RowSource& source, int quality, base::Error* readErr, size_t* size) {
  if (setjmp(err->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  cinfo->dest = &dest->pub;
  cinfo->image_width = static_cast<JDIMENSION>(source.Width());
  cinfo->image_height = static_cast<JDIMENSION>(source.Height());
  cinfo->input_components = 4;
  cinfo->in_color_space =
      source.Order() == base::PixelOrder::kBGRA ? JCS_EXT_BGRA : JCS_EXT_RGBA;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // TurboJPEG's choice: the accurate transform from quality 96 up, the fast one below.
  cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  for (int c = 0; c < cinfo->num_components; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;  // 4:4:4: screen text keeps its colour edges
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  const uint8_t* rows[base::RowSource::kMaxRowsPerRead];
  while (cinfo->next_scanline < cinfo->image_height) {
    const int y = static_cast<int>(cinfo->next_scanline);
    const int count = std::min(base::RowSource::kMaxRowsPerRead, source.Height() - y);
    if (!readRows(source, y, count, rows, readErr)) return false;
    // libjpeg does not write through its row pointers.
    if (jpeg_write_scanlines(cinfo, const_cast<JSAMPARRAY>(rows), static_cast<JDIMENSION>(count)) !=
        static_cast<JDIMENSION>(count)) {
      ERREXIT(cinfo, JERR_CANT_SUSPEND);
    }
  }
  jpeg_finish_compress(cinfo);
  *size = dest->capacity - dest->pub.free_in_buffer;
  return true;
}

}  // namespace

class spareBuffers {
 public:
  ~spareBuffers() {
    for (outBuffer& b : spare_) std::free(b.data);
  }

  outBuffer Take(size_t size) {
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
    // Only the pages the encoder writes are ever touched.
    return outBuffer{static_cast<unsigned char*>(std::malloc(size)), size};
  }

  void GiveBack(outBuffer buf) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kMaxSpareBuffers) {
      spare_.push_back(buf);
      return;
    }
    // Keep the larger buffers: they serve every frame size up to theirs.
    auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                     [](const outBuffer& a, const outBuffer& b) {
                                       return a.capacity < b.capacity;
                                     });
    if (smallest->capacity < buf.capacity) std::swap(*smallest, buf);
    std::free(buf.data);
  }

 private:
  std::mutex mu_;
  std::vector<outBuffer> spare_;  // guarded by mu_
};

EncodedJPEG::EncodedJPEG(EncodedJPEG&& o) noexcept
    : spares_(std::move(o.spares_)),
      data_(std::exchange(o.data_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)),
      size_(std::exchange(o.size_, 0)),
      width_(std::exchange(o.width_, 0)),
      height_(std::exchange(o.height_, 0)) {}

EncodedJPEG& EncodedJPEG::operator=(EncodedJPEG&& o) noexcept {
  if (this != &o) {
    release();
    spares_ = std::move(o.spares_);
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
  }
  return *this;
}

EncodedJPEG::~EncodedJPEG() { release(); }

void EncodedJPEG::release() {
  if (data_ != nullptr && spares_) spares_->GiveBack(outBuffer{data_, capacity_});
  spares_.reset();
  data_ = nullptr;
  capacity_ = size_ = 0;
  width_ = height_ = 0;
}

JPEGEncoder::JPEGEncoder() : spares_(std::make_shared<spareBuffers>()) {}

JPEGEncoder::~JPEGEncoder() = default;

int JPEGEncoder::ClampQuality(double quality) {
  if (!(quality >= 1.0)) return 1;
  if (quality >= 100.0) return 100;
  return static_cast<int>(std::lround(quality));
}

base::Result<EncodedJPEG> JPEGEncoder::EncodeRows(base::RowSource& rows, double quality) {
  const int width = rows.Width();
  const int height = rows.Height();
  if (width <= 0 || height <= 0) return base::Error::New("nil image");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return base::Error::New("jpeg encode failed: image too large");
  }
  const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
  if (bound == static_cast<unsigned long>(-1)) {
    return base::Error::New("jpeg encode failed: image too large");
  }
  outBuffer buf = spares_->Take(bound);
  if (buf.data == nullptr) return base::Error::New("jpeg encode failed: out of memory");

  jpeg_compress_struct cinfo{};
  errorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jumpOnError;
  err.pub.emit_message = ignoreMessage;
  err.pub.output_message = ignoreOutput;
  bufferDestination dest{};
  dest.pub.init_destination = startBuffer;
  dest.pub.empty_output_buffer = bufferFull;
  dest.pub.term_destination = endBuffer;
  dest.data = buf.data;
  dest.capacity = buf.capacity;
  base::Error readErr;
  size_t size = 0;
  const bool ok = compress(&cinfo, &err, &dest, rows, ClampQuality(quality), &readErr, &size);
  jpeg_destroy_compress(&cinfo);
  if (!ok) {
    spares_->GiveBack(buf);
    if (readErr) return readErr;
    return base::Error::New(std::string("jpeg encode failed: ") + err.message);
  }
  EncodedJPEG out;
  out.spares_ = spares_;
  out.data_ = buf.data;
  out.capacity_ = buf.capacity;
  out.size_ = size;
  out.width_ = width;
  out.height_ = height;
  return out;
}

base::Error JPEGEncoder::Encode(const base::RgbaImage& image, double quality,
                                const JPEGSink& sink) {
  if (image.Empty() || image.Width() <= 0 || image.Height() <= 0) {
    return base::Error::New("nil image");
  }
  if (image.Stride() < image.Width() * 4) return base::Error::New("jpeg encode failed: bad stride");
  base::ImageRows rows(image);
  base::Result<EncodedJPEG> jpeg = EncodeRows(rows, quality);
  if (!jpeg.ok()) return jpeg.error();
  return sink(jpeg->Bytes());
}

}  // namespace ovel::capture::codec

#include "capture/codec/jpeg_encoder.h"

// jpeglib.h uses FILE and size_t without including their headers.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// The colour converter and the transform, used a piece and a block at a time.
extern "C" {
#include <jpegint.h>
}
// clang-format on
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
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

// Room past a plane row's last block for the SIMD converter, which stores whole vectors.
constexpr int kConvertOverrun = 64;
constexpr JSAMPLE kBlackLuma = 0;
constexpr JSAMPLE kBlackChroma = CENTERJSAMPLE;  // (0, 0, 0) is Y 0, Cb and Cr at the centre

// The YCbCr planes of one band of DCTSIZE rows, made from the source's pieces: libjpeg's own
// colour conversion runs on the pieces where they lie, rows that no piece touches point at
// constant black rows, and the 8x8 blocks that no piece touches are named so that their
// transform is skipped. Scratch rows stay black outside what the last band wrote there, so black
// is written once, not once per band.
class bandPlanes {
 public:
  explicit bandPlanes(int width)
      : width_(width),
        blocks_((width + DCTSIZE - 1) / DCTSIZE),
        padded_(blocks_ * DCTSIZE),
        rowBytes_(static_cast<size_t>(padded_) + kConvertOverrun),
        scratch_(3 * DCTSIZE * rowBytes_),
        blackRows_(2 * rowBytes_),
        black_(static_cast<size_t>(blocks_), 1) {
    for (int c = 0; c < 3; ++c) {
      for (int r = 0; r < DCTSIZE; ++r) {
        std::memset(scratchRow(c, r), blackOf(c), rowBytes_);
      }
    }
    std::memset(blackRows_.data(), kBlackLuma, rowBytes_);
    std::memset(blackRows_.data() + rowBytes_, kBlackChroma, rowBytes_);
    for (int c = 0; c < 3; ++c) {
      planes_[c] = rows_[c];
      for (int r = 0; r < DCTSIZE; ++r) blackBlock_[c][r] = blackRow(c);
    }
  }

  // Converts the pieces of rows y..y+count-1 with conv, which reads the source's byte order.
  // Throws std::bad_alloc; a libjpeg failure jumps out of conv, past no destructor.
  void Fill(j_compress_ptr conv, int y, int count, std::vector<base::RowPiece>& pieces) {
    // Left to right: what the converter stores past a piece's end is overwritten by the next
    // piece on the row, or cleared after.
    std::sort(pieces.begin(), pieces.end(), [](const base::RowPiece& a, const base::RowPiece& b) {
      return a.area.Left < b.area.Left;
    });
    for (int r = 0; r < DCTSIZE; ++r) now_[r].clear();
    std::fill(black_.begin(), black_.end(), 1);
    for (const base::RowPiece& p : pieces) {
      if (p.area.Empty()) continue;
      for (int row = p.area.Top; row < p.area.Bottom; ++row) {
        now_[row - y].emplace_back(p.area.Left, p.area.Right);
      }
      std::fill(black_.begin() + p.area.Left / DCTSIZE,
                black_.begin() + (p.area.Right - 1) / DCTSIZE + 1, 0);
    }
    for (int r = 0; r < count; ++r) {
      std::sort(now_[r].begin(), now_[r].end());
      if (!now_[r].empty() && now_[r] != written_[r]) blacken(r, written_[r]);
    }
    for (const base::RowPiece& p : pieces) {
      if (!p.area.Empty()) convert(conv, y, p);
    }
    for (int r = 0; r < count; ++r) {
      const bool open = !now_[r].empty();
      if (open) {
        finishRow(r);
        written_[r] = now_[r];
      }
      for (int c = 0; c < 3; ++c) rows_[c][r] = open ? scratchRow(c, r) : blackRow(c);
    }
    // Rows past the image repeat its last row, as libjpeg's own edge expansion does.
    for (int r = count; r < DCTSIZE; ++r) {
      for (int c = 0; c < 3; ++c) rows_[c][r] = rows_[c][count - 1];
    }
  }

  JSAMPIMAGE Planes() { return planes_; }
  // One flag per block column of the band: nonzero when every pixel of its block is black.
  const uint8_t* BlackBlocks() const { return black_.data(); }
  // DCTSIZE rows of black for component c.
  JSAMPARRAY BlackBlock(int c) { return blackBlock_[c]; }

 private:
  static JSAMPLE blackOf(int c) { return c == 0 ? kBlackLuma : kBlackChroma; }
  JSAMPROW scratchRow(int c, int r) {
    return scratch_.data() + (static_cast<size_t>(c) * DCTSIZE + r) * rowBytes_;
  }
  JSAMPROW blackRow(int c) { return blackRows_.data() + (c == 0 ? 0 : rowBytes_); }

  // Back to black: spans this row held, with the padding a span at the right edge filled.
  void blacken(int r, const std::vector<std::pair<int, int>>& spans) {
    for (const auto& [left, right] : spans) {
      const int end = right == width_ ? padded_ : right;
      for (int c = 0; c < 3; ++c) {
        std::memset(scratchRow(c, r) + left, blackOf(c), static_cast<size_t>(end - left));
      }
    }
  }

  // Only plain objects here: a libjpeg failure inside color_convert jumps past this frame.
  void convert(j_compress_ptr conv, int y, const base::RowPiece& p) {
    const uint8_t* in[DCTSIZE];
    JSAMPROW out[3][DCTSIZE];
    JSAMPARRAY outPlanes[3] = {out[0], out[1], out[2]};
    const int n = p.area.Height();
    for (int i = 0; i < n; ++i) {
      in[i] = p.origin + static_cast<size_t>(i) * p.stride;
      for (int c = 0; c < 3; ++c) out[c][i] = scratchRow(c, p.area.Top - y + i) + p.area.Left;
    }
    conv->image_width = static_cast<JDIMENSION>(p.area.Width());
    // libjpeg does not write through its input rows.
    (*conv->cconvert->color_convert)(conv, const_cast<JSAMPARRAY>(in), outPlanes, 0, n);
  }

  // Clears what the converter stored past each span and repeats the last pixel into the last
  // block's padding, as libjpeg's own edge expansion does.
  void finishRow(int r) {
    const std::vector<std::pair<int, int>>& spans = now_[r];
    for (size_t k = 0; k < spans.size(); ++k) {
      const int right = spans[k].second;
      const int next = k + 1 < spans.size() ? spans[k + 1].first : padded_;
      const int end = std::min(next, right + kConvertOverrun);
      for (int c = 0; c < 3; ++c) {
        JSAMPROW row = scratchRow(c, r);
        if (right == width_) {
          std::memset(row + width_, row[width_ - 1], static_cast<size_t>(padded_ - width_));
        } else if (end > right) {
          std::memset(row + right, blackOf(c), static_cast<size_t>(end - right));
        }
      }
    }
  }

  const int width_;
  const int blocks_;
  const int padded_;
  const size_t rowBytes_;
  std::vector<JSAMPLE> scratch_;    // 3 planes x DCTSIZE rows
  std::vector<JSAMPLE> blackRows_;  // a luma row and a chroma row
  std::vector<uint8_t> black_;      // per block column of the band
  std::vector<std::pair<int, int>> now_[DCTSIZE];      // spans of this band's rows
  std::vector<std::pair<int, int>> written_[DCTSIZE];  // what the scratch rows hold beside black
  JSAMPROW rows_[3][DCTSIZE] = {};
  JSAMPARRAY planes_[3] = {};
  JSAMPROW blackBlock_[3][DCTSIZE] = {};
};

// What the transform hook needs: the band's black blocks, and the coefficients of a black
// block per component, made once by libjpeg's own transform.
struct transformSkip {
  bandPlanes* band = nullptr;
  void (*forward)(j_compress_ptr, jpeg_component_info*, JSAMPARRAY, JBLOCKROW, JDIMENSION,
                  JDIMENSION, JDIMENSION) = nullptr;
  JBLOCK blackCoefficients[3];
};

// Blocks that are wholly black get the coefficients every black block has; the others go
// through libjpeg's transform. The file is the same either way.
void transformOpenBlocks(j_compress_ptr cinfo, jpeg_component_info* comp, JSAMPARRAY samples,
                         JBLOCKROW coefficients, JDIMENSION startRow, JDIMENSION startCol,
                         JDIMENSION count) {
  auto* skip = static_cast<transformSkip*>(cinfo->client_data);
  const uint8_t* black = skip->band->BlackBlocks() + startCol / DCTSIZE;
  for (JDIMENSION i = 0; i < count;) {
    if (black[i]) {
      std::memcpy(coefficients[i], skip->blackCoefficients[comp->component_index], sizeof(JBLOCK));
      ++i;
      continue;
    }
    JDIMENSION j = i + 1;
    while (j < count && !black[j]) ++j;
    skip->forward(cinfo, comp, samples, coefficients + i, startRow, startCol + i * DCTSIZE, j - i);
    i = j;
  }
}

// The source's pieces, its error kept for the caller; no object with a destructor outlives this
// call, so a jump out of libjpeg never skips one.
bool readPieces(base::RowSource& source, int y, int count, std::vector<base::RowPiece>* pieces,
                base::Error* err) {
  *err = source.ReadPieces(y, count, pieces);
  return !*err;
}

// The buffers one encode uses besides libjpeg's own.
struct encodeScratch {
  bandPlanes band;
  std::vector<base::RowPiece> pieces;
  transformSkip skip;
};

// One encode from jpeg_create_compress to jpeg_finish_compress. Only plain C objects live here:
// libjpeg's failures jump back to the setjmp below. conv converts the source's pixels, cinfo
// takes the planes.
bool compress(jpeg_compress_struct* cinfo, jpeg_compress_struct* conv, errorManager* err,
              bufferDestination* dest, base::RowSource& source, int quality,
              encodeScratch* scratch, base::Error* readErr, size_t* size) {
  if (setjmp(err->jump) != 0) return false;
  jpeg_create_compress(conv);
  conv->input_components = 4;
  conv->in_color_space =
      source.Order() == base::PixelOrder::kBGRA ? JCS_EXT_BGRA : JCS_EXT_RGBA;
  jpeg_set_defaults(conv);
  jpeg_set_colorspace(conv, JCS_YCbCr);
  jinit_color_converter(conv);
  (*conv->cconvert->start_pass)(conv);

  jpeg_create_compress(cinfo);
  cinfo->dest = &dest->pub;
  cinfo->image_width = static_cast<JDIMENSION>(source.Width());
  cinfo->image_height = static_cast<JDIMENSION>(source.Height());
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_YCbCr;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // TurboJPEG's choice: the accurate transform from quality 96 up, the fast one below.
  cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  for (int c = 0; c < cinfo->num_components; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;  // 4:4:4: screen text keeps its colour edges
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  cinfo->raw_data_in = TRUE;
  jpeg_start_compress(cinfo, TRUE);

  transformSkip* skip = &scratch->skip;
  skip->band = &scratch->band;
  skip->forward = cinfo->fdct->forward_DCT;
  for (int c = 0; c < cinfo->num_components; ++c) {
    (*skip->forward)(cinfo, &cinfo->comp_info[c], scratch->band.BlackBlock(c),
                     &skip->blackCoefficients[c], 0, 0, 1);
  }
  cinfo->client_data = skip;
  cinfo->fdct->forward_DCT = transformOpenBlocks;

  while (cinfo->next_scanline < cinfo->image_height) {
    const int y = static_cast<int>(cinfo->next_scanline);
    const int count = std::min(DCTSIZE, source.Height() - y);
    if (!readPieces(source, y, count, &scratch->pieces, readErr)) return false;
    scratch->band.Fill(conv, y, count, scratch->pieces);
    if (jpeg_write_raw_data(cinfo, scratch->band.Planes(), DCTSIZE) != DCTSIZE) {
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
  jpeg_compress_struct conv{};
  errorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  conv.err = &err.pub;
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
  bool ok = false;
  try {
    encodeScratch scratch{bandPlanes(width), {}, {}};
    ok = compress(&cinfo, &conv, &err, &dest, rows, ClampQuality(quality), &scratch, &readErr,
                  &size);
  } catch (const std::bad_alloc&) {
    std::snprintf(err.message, sizeof(err.message), "out of memory");
  }
  jpeg_destroy_compress(&cinfo);
  jpeg_destroy_compress(&conv);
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

/*
 * Checks JPEGEncoder's two entry points: Encode, which hands the finished file to a sink callback,
 * and EncodeRows, which pulls rows from a RowSource and returns an EncodedJPEG holding the bytes.
 * Cases cover padded strides, images not starting at 0,0, and quality rounding and clamping as
 * seen in the quantisation table. They also cover error propagation, output buffer reuse, and byte
 * equality with a plain TurboJPEG 4:4:4 encode. solid and busy build flat and noisy images with
 * garbage padding, and SwappedRows feeds BGRA rows through a reused band.
 */
#include "capture/codec/jpeg_encoder.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "capture/codec/jpeg_test_util.h"

namespace ovel::capture::codec {
namespace {

using testing::Decode;
using testing::ExpectedLuminanceTable;
using testing::LuminanceTable;

// Stride is in bytes and may exceed w * 4, so tests choose how much padding each row carries.
base::RgbaImage solid(int w, int h, int stride, uint8_t r, uint8_t g, uint8_t b) {
  base::PixelBuffer buf = base::PixelBuffer::Allocate(static_cast<size_t>(stride) * h);
  std::memset(buf.data.get(), 0xEE, buf.capacity);  // the row padding stays garbage
  base::RgbaImage img = base::RgbaImage::Adopt(std::move(buf), base::Rect{0, 0, w, h}, stride);
  img.Fill(img.Bounds(), r, g, b);
  return img;
}

// Copies the file out while the sink runs; on an encode error the test is marked failed and an
// empty string comes back, which a later Decode rejects.
std::string encode(JPEGEncoder& enc, const base::RgbaImage& img, double quality) {
  std::string out;
  base::Error err = enc.Encode(img, quality, [&](std::string_view jpeg) {
    out.assign(jpeg);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(JPEGEncoderTest, ReadsRowsWithTheFramesStride) {
  JPEGEncoder enc;
  // A stride of 37 * 4 + 28 = 176 leaves 28 garbage bytes per row; a channel drifting more than 3
  // from 10, 200, 90 would mean padding or a wrong row start was read.
  const base::RgbaImage img = solid(37, 21, 37 * 4 + 28, 10, 200, 90);
  auto d = Decode(encode(enc, img, 98));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 37);
  EXPECT_EQ(d->height, 21);
  for (size_t i = 0; i < d->rgb.size(); i += 3) {
    ASSERT_NEAR(d->rgb[i], 10, 3) << i;
    ASSERT_NEAR(d->rgb[i + 1], 200, 3) << i;
    ASSERT_NEAR(d->rgb[i + 2], 90, 3) << i;
  }
}

TEST(JPEGEncoderTest, RegionImagesStartAtTheirFirstPixel) {
  JPEGEncoder enc;
  // x runs from -1440 to -1400 and y from 100 to 130, giving 40 by 30 pixels whose first pixel is
  // not at 0,0.
  base::RgbaImage img = base::RgbaImage::Allocate(base::Rect{-1440, 100, -1400, 130});
  img.Fill(img.Bounds(), 0, 0, 255);
  auto d = Decode(encode(enc, img, 90));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 40);
  EXPECT_EQ(d->height, 30);
  // Byte 2 is the blue channel of the first decoded pixel.
  EXPECT_NEAR(d->rgb[2], 255, 3);
}

struct QualityCase {
  double requested;
  int used;
};

class JPEGQualityTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(JPEGQualityTest, QualityIsRoundedAndClampedIntoTheQuantisationTable) {
  JPEGEncoder enc;
  EXPECT_EQ(JPEGEncoder::ClampQuality(GetParam().requested), GetParam().used);
  const std::string jpeg = encode(enc, solid(16, 16, 64, 1, 2, 3), GetParam().requested);
  auto table = LuminanceTable(jpeg);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, ExpectedLuminanceTable(GetParam().used));
}

// Shows rounding to nearest (97.5 to 98, 49.4 to 49), clamping into 1..100 (0, -7, 150) and NaN
// mapping to 1.
INSTANTIATE_TEST_SUITE_P(
    Qualities, JPEGQualityTest,
    ::testing::Values(QualityCase{98, 98}, QualityCase{50, 50}, QualityCase{1, 1},
                      QualityCase{0, 1}, QualityCase{-7, 1}, QualityCase{150, 100},
                      QualityCase{100, 100}, QualityCase{97.5, 98}, QualityCase{49.4, 49},
                      QualityCase{std::numeric_limits<double>::quiet_NaN(), 1}));

TEST(JPEGEncoderTest, ImageWithoutPixelsIsAnError) {
  JPEGEncoder enc;
  bool called = false;
  base::Error err = enc.Encode(base::RgbaImage(), 98, [&](std::string_view) {
    called = true;
    return base::Error();
  });
  // An empty image is refused before encoding, so the sink never runs.
  EXPECT_EQ(err.Message(), "nil image");
  EXPECT_FALSE(called);
}

TEST(JPEGEncoderTest, StrideShorterThanARowIsRefused) {
  JPEGEncoder enc;
  base::PixelBuffer buf = base::PixelBuffer::Allocate(64 * 4);
  // Width 8 needs 32 bytes per row but the stride is 16; the error carries errno 0.
  auto img = base::RgbaImage::Adopt(std::move(buf), base::Rect{0, 0, 8, 8}, 16);
  base::Error err = enc.Encode(img, 98, [](std::string_view) { return base::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), 0);
}

TEST(JPEGEncoderTest, SinkErrorComesBackUnchanged) {
  JPEGEncoder enc;
  const base::Error full = base::Error::FromErrno(ENOSPC, "write shot.jpeg");
  base::Error err = enc.Encode(solid(8, 8, 32, 0, 0, 0), 98,
                               [&](std::string_view) { return full; });
  // The sink's own error is returned, errno included, rather than a new one.
  EXPECT_TRUE(err.Is(full));
  EXPECT_EQ(err.Errno(), ENOSPC);
}

TEST(JPEGEncoderTest, ReusedOutputBufferServesSmallerAndLargerFrames) {
  JPEGEncoder enc;
  // Sizes alternate up and down, so the encoder's kept output buffer must both grow and serve
  // files smaller than its capacity.
  for (int size : {64, 16, 256, 32}) {
    auto d = Decode(encode(enc, solid(size, size / 2, size * 4, 50, 60, 70), 80));
    ASSERT_TRUE(d.has_value()) << size;
    EXPECT_EQ(d->width, size);
    EXPECT_EQ(d->height, size / 2);
  }
}

// Noise with flat patches, so both the transform and the entropy coder have work to do.
base::RgbaImage busy(int w, int h, int stride, uint32_t seed) {
  // Starting from solid keeps its 0xEE bytes in the stride padding.
  base::RgbaImage img = solid(w, h, stride, 0, 0, 0);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Row(y);
    // Every byte, alpha included, is 30 where (pixel x + y) mod 40 is below 20, giving diagonal
    // flat bands 20 pixels wide, and random elsewhere.
    for (int x = 0; x < w * 4; ++x) row[x] = (x / 4 + y) % 40 < 20 ? 30 : static_cast<uint8_t>(rng());
  }
  return img;
}


// A source that hands out rows of an image kept in the other byte order, through a scratch band
// it overwrites on every read, and can fail at a given row.
class SwappedRows final : public base::RowSource {
 public:
  SwappedRows(const base::RgbaImage& image, int failAt = -1) : image_(image), failAt_(failAt) {
    // One band holds at most kMaxRowsPerRead packed rows and is reused by every Read.
    band_.resize(static_cast<size_t>(image.Width()) * 4 * kMaxRowsPerRead);
  }
  int Width() const override { return image_.Width(); }
  int Height() const override { return image_.Height(); }
  base::PixelOrder Order() const override { return base::PixelOrder::kBGRA; }
  base::Error Read(int y, int count, const uint8_t** rows) override {
    // Rows must be requested in order with no gap or repeat; next_ is public so tests can confirm
    // every row was read.
    EXPECT_EQ(y, next_) << "rows are read in order, each once";
    EXPECT_LE(count, kMaxRowsPerRead);
    next_ = y + count;
    // Fails when the failing row lies in the requested band, before the band is touched.
    if (failAt_ >= y && failAt_ < y + count) return base::Error::FromErrno(EIO, "read frame");
    // Refilling with 0x5A on every read keeps rows from an earlier read from surviving, and leaves
    // the never-copied alpha byte at 0x5A.
    std::fill(band_.begin(), band_.end(), 0x5A);
    for (int i = 0; i < count; ++i) {
      const uint8_t* src = image_.Row(y + i);
      uint8_t* dst = band_.data() + static_cast<size_t>(i) * Width() * 4;
      for (int x = 0; x < Width(); ++x) {
        // Swaps red and blue so the rows match the BGRA order Order() reports.
        dst[x * 4] = src[x * 4 + 2];
        dst[x * 4 + 1] = src[x * 4 + 1];
        dst[x * 4 + 2] = src[x * 4];
      }
      rows[i] = dst;
    }
    return base::Error();
  }
  int next_ = 0;

 private:
  const base::RgbaImage& image_;
  const int failAt_;
  std::vector<uint8_t> band_;
};

// The saved files are what TurboJPEG makes of the same pixels with the same settings, whichever
// way the rows arrive: the reference the agent's cost is measured against encodes exactly this.
TEST(JPEGEncoderTest, MakesTurboJPEGsBytesFromWholeImagesAndFromRowBands) {
  JPEGEncoder enc;
  for (const auto& [w, h, quality] : {std::tuple{37, 21, 98}, {640, 333, 98}, {129, 70, 80},
                                      {16, 16, 100}, {300, 41, 50}}) {
    // A stride of w * 4 + 12 adds 12 padding bytes per row, and seeding with w * h gives each size
    // its own noise.
    const base::RgbaImage img = busy(w, h, w * 4 + 12, static_cast<uint32_t>(w * h));
    const std::string reference = testing::TurboEncode(img, quality);
    EXPECT_EQ(encode(enc, img, quality), reference) << w << "x" << h << " q" << quality;
    SwappedRows rows(img);
    base::Result<EncodedJPEG> banded = enc.EncodeRows(rows, quality);
    ASSERT_TRUE(banded.ok()) << banded.error().Message();
    EXPECT_EQ(rows.next_, h);
    EXPECT_EQ(banded->Width(), w);
    EXPECT_EQ(banded->Height(), h);
    // The banded rows are BGRA with alpha 0x5A, yet must equal the RGBA reference byte for byte,
    // so channel order is honoured and alpha ignored.
    EXPECT_TRUE(banded->Bytes() == reference) << w << "x" << h << " q" << quality;
  }
}

TEST(JPEGEncoderTest, ARowThatCannotBeReadEndsTheEncodeWithItsError) {
  JPEGEncoder enc;
  const base::RgbaImage img = busy(64, 100, 256, 7);
  // Failures in the first, a middle and the last row.
  for (int failAt : {0, 40, 99}) {
    SwappedRows rows(img, failAt);
    base::Result<EncodedJPEG> out = enc.EncodeRows(rows, 98);
    ASSERT_FALSE(out.ok()) << failAt;
    EXPECT_EQ(out.error().Errno(), EIO);
  }
  // The encoder is whole afterwards.
  SwappedRows rows(img);
  EXPECT_TRUE(enc.EncodeRows(rows, 98).ok());
}

// A file outlives the encoder that lent its buffer, and a buffer given back serves the next file.
TEST(JPEGEncoderTest, AnEncodedFileOutlivesItsEncoder) {
  const base::RgbaImage img = busy(200, 120, 800, 3);
  const std::string reference = testing::TurboEncode(img, 98);
  EncodedJPEG kept;
  {
    JPEGEncoder enc;
    base::ImageRows rows(img);
    base::Result<EncodedJPEG> first = enc.EncodeRows(rows, 98);
    ASSERT_TRUE(first.ok());
    kept = std::move(first).value();
    const std::string firstBytes(kept.Bytes());
    base::Result<EncodedJPEG> second = enc.EncodeRows(rows, 98);
    ASSERT_TRUE(second.ok());
    // While the first file is still held, the second encode must write into a different buffer.
    EXPECT_NE(second->Bytes().data(), kept.Bytes().data()) << "a lent buffer is not lent twice";
    EXPECT_EQ(kept.Bytes(), firstBytes);
  }
  EXPECT_TRUE(kept.Bytes() == reference);
  EncodedJPEG moved = std::move(kept);
  // After the move the source is empty and the bytes belong to the target.
  EXPECT_TRUE(kept.Empty());
  EXPECT_TRUE(moved.Bytes() == reference);
}

}  // namespace
}  // namespace ovel::capture::codec

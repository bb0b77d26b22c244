#include "capture/codec/jpeg_encoder.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "capture/codec/jpeg_test_util.h"

namespace ovel::capture::codec {
namespace {

using testing::Decode;
using testing::ExpectedLuminanceTable;
using testing::LuminanceTable;

base::RgbaImage solid(int w, int h, int stride, uint8_t r, uint8_t g, uint8_t b) {
  base::PixelBuffer buf = base::PixelBuffer::Allocate(static_cast<size_t>(stride) * h);
  std::memset(buf.data.get(), 0xEE, buf.capacity);  // the row padding stays garbage
  base::RgbaImage img = base::RgbaImage::Adopt(std::move(buf), base::Rect{0, 0, w, h}, stride);
  img.Fill(img.Bounds(), r, g, b);
  return img;
}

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
  base::RgbaImage img = base::RgbaImage::Allocate(base::Rect{-1440, 100, -1400, 130});
  img.Fill(img.Bounds(), 0, 0, 255);
  auto d = Decode(encode(enc, img, 90));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->width, 40);
  EXPECT_EQ(d->height, 30);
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
  EXPECT_EQ(err.Message(), "nil image");
  EXPECT_FALSE(called);
}

TEST(JPEGEncoderTest, StrideShorterThanARowIsRefused) {
  JPEGEncoder enc;
  base::PixelBuffer buf = base::PixelBuffer::Allocate(64 * 4);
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
  EXPECT_TRUE(err.Is(full));
  EXPECT_EQ(err.Errno(), ENOSPC);
}

TEST(JPEGEncoderTest, ReusedOutputBufferServesSmallerAndLargerFrames) {
  JPEGEncoder enc;
  for (int size : {64, 16, 256, 32}) {
    auto d = Decode(encode(enc, solid(size, size / 2, size * 4, 50, 60, 70), 80));
    ASSERT_TRUE(d.has_value()) << size;
    EXPECT_EQ(d->width, size);
    EXPECT_EQ(d->height, size / 2);
  }
}

}  // namespace
}  // namespace ovel::capture::codec

/*
 * Encodes 32 small solid images from four threads sharing one JPEGEncoder, with widths cycling
 * through 32, 48, 64 and 80, and counts the encodes that succeed and decode to the requested size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/codec/jpeg_encoder.h"
#include "capture/codec/jpeg_test_util.h"

namespace ovel::capture::codec {
namespace {

TEST(JPEGEncoderConcurrencyTest, ParallelEncodesShareTheEncoderSafely) {
  JPEGEncoder enc;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          const int w = 32 + 16 * ((t + i) % 4);
          auto img = base::RgbaImage::Allocate(base::Rect{0, 0, w, 24});
          img.Fill(img.Bounds(), static_cast<uint8_t>(40 * t), 100, 200);
          std::string out;
          base::Error err = enc.Encode(img, 90, [&](std::string_view jpeg) {
            out.assign(jpeg);
            return base::Error();
          });
          auto d = testing::Decode(out);
          if (!err && d && d->width == w && d->height == 24) ++good;
        }
      });
    }
  }
  // The jthreads join when their vector leaves the block above, so all 4 × 8 encodes have finished
  // before the count is read.
  EXPECT_EQ(good, 32);
}

}  // namespace
}  // namespace ovel::capture::codec

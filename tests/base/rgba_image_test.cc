/*
 * Tests RgbaImage storage ownership with a pool that counts Get and Put. A move transfers storage,
 * assignment returns the old buffer, Reset can be repeated safely, and Release hands storage out
 * without returning it. Also checks that Fill is clipped and uses image coordinates, and that
 * Clone copies pixels.
 */
#include "base/rgba_image.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

class CountingPool : public PixelBufferPool {
 public:
  PixelBuffer Get(size_t size) override {
    ++gets;
    return PixelBuffer::Allocate(size);
  }
  void Put(PixelBuffer b) override {
    ++puts;
    EXPECT_NE(b.data, nullptr);
  }
  int gets = 0, puts = 0;
};

TEST(RgbaImageTest, StorageReturnsToItsPoolExactlyOnce) {
  CountingPool pool;
  {
    RgbaImage a = RgbaImage::Allocate(Rect{0, 0, 4, 3}, &pool);
    // Four bytes per pixel: 4 pixels wide gives a stride of 16, and 3 rows give 48 bytes.
    EXPECT_EQ(a.Stride(), 16);
    EXPECT_EQ(a.ByteSize(), 48u);
    RgbaImage b = std::move(a);
    EXPECT_TRUE(a.Empty());
    RgbaImage c = RgbaImage::Allocate(Rect{0, 0, 2, 2}, &pool);
    c = std::move(b);  // c's old storage goes back now
    EXPECT_EQ(pool.puts, 1);
    c.Reset();
    c.Reset();
    // The second Reset, on an already empty image, returns nothing more.
    EXPECT_EQ(pool.puts, 2);
    RgbaImage d = RgbaImage::Allocate(Rect{0, 0, 1, 1}, &pool);
    PixelBuffer released = d.Release();  // handed out: not returned
  }
  EXPECT_EQ(pool.gets, 3);
  // Three buffers were taken and two returned, c's original and the one moved in from a; d's was
  // released.
  EXPECT_EQ(pool.puts, 2);
}

TEST(RgbaImageTest, FillIsClippedAndUsesImageCoordinates) {
  // The image spans x 10 to 14 and y 20 to 24, so At takes those absolute coordinates.
  RgbaImage img = RgbaImage::Allocate(Rect{10, 20, 14, 24});
  // A fill larger than the image is clipped to the image.
  img.Fill(Rect{0, 0, 100, 100}, 0, 0, 0, 0);
  img.Fill(Rect{12, 22, 50, 50}, 1, 2, 3, 255);
  EXPECT_EQ(img.At(11, 21)[0], 0);
  EXPECT_EQ(img.At(12, 22)[0], 1);
  EXPECT_EQ(img.At(13, 23)[2], 3);
  RgbaImage copy = img.Clone();
  EXPECT_EQ(copy.At(13, 23)[1], 2);
  EXPECT_TRUE(RgbaImage::Allocate(Rect{0, 0, 0, 5}).Empty());
}

}  // namespace
}  // namespace ovel::base

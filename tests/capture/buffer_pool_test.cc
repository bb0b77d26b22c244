#include "capture/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace ovel::capture {
namespace {

TEST(RGBABufferPoolTest, ZeroSizeAnswersNoBuffer) {
  RGBABufferPool pool;
  base::PixelBuffer b = pool.Get(0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
}

TEST(RGBABufferPoolTest, ReturnedBufferIsReusedWithItsBytesUncleared) {
  RGBABufferPool pool;
  base::PixelBuffer b = pool.Get(4096);
  ASSERT_NE(b.data, nullptr);
  std::memset(b.data.get(), 0xAB, 4096);
  const uint8_t* first = b.data.get();
  pool.Put(std::move(b));

  base::PixelBuffer again = pool.Get(1000);  // smaller requests reuse a larger buffer
  EXPECT_EQ(again.data.get(), first);
  EXPECT_EQ(again.capacity, 4096u);
  EXPECT_EQ(again.data[999], 0xAB);
  EXPECT_EQ(pool.Pooled(), 0u);
}

TEST(RGBABufferPoolTest, TooSmallPooledBufferIsDroppedForAFreshOne) {
  RGBABufferPool pool;
  pool.Put(base::PixelBuffer::Allocate(8 << 20));
  base::PixelBuffer b = pool.Get(10 << 20);
  EXPECT_GE(b.capacity, size_t{10} << 20);
  EXPECT_EQ(pool.Pooled(), 0u);
}

TEST(RGBABufferPoolTest, BuffersOverTheCapBypassThePool) {
  RGBABufferPool pool;
  base::PixelBuffer atCap = pool.Get(maxPoolBytes);
  const uint8_t* atCapData = atCap.data.get();
  pool.Put(std::move(atCap));
  EXPECT_EQ(pool.Pooled(), 1u);
  EXPECT_EQ(pool.Get(maxPoolBytes).data.get(), atCapData);

  base::PixelBuffer over = pool.Get(maxPoolBytes + 1);
  EXPECT_GE(over.capacity, maxPoolBytes + 1);
  pool.Put(std::move(over));
  EXPECT_EQ(pool.Pooled(), 0u);
}

TEST(RGBABufferPoolTest, IdleBuffersAreBounded) {
  RGBABufferPool pool;
  for (size_t i = 0; i < kMaxPooledBuffers + 3; ++i) pool.Put(base::PixelBuffer::Allocate(64));
  EXPECT_EQ(pool.Pooled(), kMaxPooledBuffers);
}

TEST(RGBABufferPoolTest, ImageHandleReturnsItsBufferExactlyOnce) {
  RGBABufferPool pool;
  {
    base::RgbaImage a = base::RgbaImage::Allocate(base::Rect{0, 0, 64, 32}, &pool);
    base::RgbaImage b = std::move(a);
    base::RgbaImage c;
    c = std::move(b);
    a.Reset();
    EXPECT_EQ(pool.Pooled(), 0u);
  }
  EXPECT_EQ(pool.Pooled(), 1u);
}

TEST(ProcessPoolTest, SharedFunctionsUseOnePoolAndResetEmptiesIt) {
  ResetRGBABufferPoolForTest();
  base::PixelBuffer b = GetRGBABuffer(1024);
  const uint8_t* data = b.data.get();
  PutRGBABuffer(std::move(b));
  EXPECT_EQ(RGBAPool().Pooled(), 1u);
  base::PixelBuffer again = GetRGBABuffer(1024);
  EXPECT_EQ(again.data.get(), data);
  PutRGBABuffer(std::move(again));
  ResetRGBABufferPoolForTest();
  EXPECT_EQ(RGBAPool().Pooled(), 0u);
}

}  // namespace
}  // namespace ovel::capture

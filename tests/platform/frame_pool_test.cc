#include "platform/sim/frame_pool.h"

#include <gtest/gtest.h>

namespace ovel::platform::sim {
namespace {

TEST(FramePoolTest, FramesOutlivingThePoolAreFreedByTheirLastHolder) {
  auto pool = FramePool::Create();
  auto frame = pool->Get(4, 2, 64);
  EXPECT_EQ(frame->BytesPerRow(), 64u);
  auto held = frame;
  frame.reset();
  EXPECT_EQ(pool->Idle(), 0u) << "still held";
  pool.reset();
  held->MutableData()[0] = 1;  // the storage lives as long as its holder
  held.reset();
}

}  // namespace
}  // namespace ovel::platform::sim

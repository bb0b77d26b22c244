#include "capture/screen/snapshot_compose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/screen/placed_frame.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

using platform::PixelBuffer;
using platform::SampleBuffer;

// Hands out storage full of stale bytes, as a pool of earlier frames does.
class StalePool final : public base::PixelBufferPool {
 public:
  base::PixelBuffer Get(size_t size) override {
    base::PixelBuffer b = base::PixelBuffer::Allocate(size);
    std::memset(b.data.get(), 0x5A, size);
    return b;
  }
  void Put(base::PixelBuffer) override {}
};

// A BGRA frame whose every pixel tells where it is (B = x, G = y, R = tag), rows padded.
std::shared_ptr<PixelBuffer> taggedFrame(size_t w, size_t h, uint8_t tag) {
  auto buf = PixelBuffer::Create(w, h, w * 4 + 20);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = buf->MutableData() + y * buf->BytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      row[x * 4 + 0] = static_cast<uint8_t>(x);
      row[x * 4 + 1] = static_cast<uint8_t>(y);
      row[x * 4 + 2] = tag;
      row[x * 4 + 3] = 255;
    }
  }
  return buf;
}


bool inAny(const std::vector<base::Rect>& rects, int x, int y) {
  for (const base::Rect& r : rects) {
    if (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom) return true;
  }
  return false;
}

// Two displays side by side with a gap and a strip below them that no frame covers; the second
// frame is larger than its copy size. Random masks, overlapping and reaching past the canvas:
// every pixel is either its frame's (red and blue swapped, in the right place) or opaque black,
// black exactly where the mask is or no frame lands, whatever the pool's storage held.
TEST(ComposeSnapshotTest, EveryPixelIsItsFramesOrBlackExactlyWhereMaskedOrUncovered) {
  HeldSnapshotFrames held;
  held.Shape = CanvasShape{70, 40, 280};
  held.Frames.push_back(testing::PlacedFrame(taggedFrame(30, 30, 1), 0, 0, 30, 30));
  held.Frames.push_back(testing::PlacedFrame(taggedFrame(40, 40, 2), 34, 0, 36, 30));
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pos(-10, 75), len(0, 30), count(0, 6);
  StalePool pool;
  for (int round = 0; round < 200; ++round) {
    std::vector<base::Rect> mask;
    for (int n = count(rng); n > 0; --n) {
      mask.push_back(base::Rect::FromXYWH(pos(rng), pos(rng), len(rng), len(rng)));
    }
    const base::RgbaImage img = ComposeSnapshot(held, mask, &pool);
    ASSERT_EQ(img.Bounds(), base::Rect::FromXYWH(0, 0, 70, 40));
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 70; ++x) {
        const uint8_t* p = img.At(x, y);
        const bool first = x < 30 && y < 30;
        const bool second = x >= 34 && y < 30;
        std::vector<uint8_t> want = {0, 0, 0, 255};
        if (!inAny(mask, x, y) && (first || second)) {
          const int fx = first ? x : x - 34;
          want = {static_cast<uint8_t>(first ? 1 : 2), static_cast<uint8_t>(y),
                  static_cast<uint8_t>(fx), 255};
        }
        ASSERT_EQ(std::vector<uint8_t>(p, p + 4), want)
            << "pixel " << x << "," << y << " in round " << round;
      }
    }
  }
}

TEST(ComposeSnapshotTest, ALaterFrameWinsWhereTwoPlacesOverlap) {
  HeldSnapshotFrames held;
  held.Shape = CanvasShape{20, 10, 80};
  held.Frames.push_back(testing::PlacedFrame(taggedFrame(20, 10, 1), 0, 0, 20, 10));
  held.Frames.push_back(testing::PlacedFrame(taggedFrame(10, 10, 2), 5, 0, 10, 10));
  const base::RgbaImage img = ComposeSnapshot(held, {}, nullptr);
  ASSERT_FALSE(img.Empty());
  EXPECT_EQ(img.At(4, 3)[0], 1);
  EXPECT_EQ(img.At(5, 3)[0], 2);
  EXPECT_EQ(img.At(5, 3)[2], 0) << "the second frame's own column 0";
  EXPECT_EQ(img.At(14, 3)[0], 2);
  EXPECT_EQ(img.At(15, 3)[0], 1);
}

// A frame wholly under the mask is never even locked for reading, so one that cannot be read
// does not stop the rest; one that must be read and cannot be gives no image at all.
TEST(ComposeSnapshotTest, OnlyFramesWithSomethingToShowAreRead) {
  auto hidden = taggedFrame(10, 10, 1);
  int locks = 0;
  hidden->SetLockHook([&locks] { ++locks; });
  hidden->SetLockFails(true);
  HeldSnapshotFrames held;
  held.Shape = CanvasShape{20, 10, 80};
  held.Frames.push_back(testing::PlacedFrame(hidden, 0, 0, 10, 10));
  held.Frames.push_back(testing::PlacedFrame(taggedFrame(10, 10, 2), 10, 0, 10, 10));
  const std::vector<base::Rect> mask = {base::Rect{0, 0, 10, 10}};
  const base::RgbaImage img = ComposeSnapshot(held, mask, nullptr);
  ASSERT_FALSE(img.Empty());
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(std::vector<uint8_t>(img.At(3, 3), img.At(3, 3) + 4),
            (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(img.At(12, 3)[0], 2);

  const std::vector<base::Rect> partly = {base::Rect{0, 0, 9, 10}};
  EXPECT_TRUE(ComposeSnapshot(held, partly, nullptr).Empty());
}

// What ComposeSnapshot writes, as SnapshotRows hands it out: frame bytes unswapped, black zero.
std::vector<uint8_t> asRowSourceBytes(const uint8_t* rgba) {
  return {rgba[2], rgba[1], rgba[0]};
}

struct RowsLayout {
  std::string name;
  CanvasShape shape;
  // frame width, height, tag, origin x, origin y, copy width, copy height
  std::vector<std::array<uint64_t, 7>> frames;
};

// Random masks over several arrangements (two displays with a gap and an uncovered strip; one
// display whose frame is larger than its copy, so whole rows are read where they lie; two frames
// overlapping): read in bands of random height, the rows are exactly the composed image's, in the
// frames' byte order.
TEST(SnapshotRowsTest, GivesTheComposedImagesRowsBandByBand) {
  const std::vector<RowsLayout> layouts = {
      {"gap", CanvasShape{70, 40, 280}, {{30, 30, 1, 0, 0, 30, 30}, {40, 40, 2, 34, 0, 36, 30}}},
      {"whole rows", CanvasShape{50, 33, 200}, {{64, 40, 3, 0, 0, 50, 33}}},
      {"overlap", CanvasShape{40, 30, 160}, {{40, 30, 4, 0, 0, 40, 30}, {20, 20, 5, 10, 5, 20, 20}}},
  };
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> pos(-10, 75), len(0, 40), count(0, 5), band(1, 16);
  for (const RowsLayout& layout : layouts) {
    HeldSnapshotFrames held;
    held.Shape = layout.shape;
    for (const auto& f : layout.frames) {
      held.Frames.push_back(
          testing::PlacedFrame(taggedFrame(f[0], f[1], static_cast<uint8_t>(f[2])), f[3], f[4],
                               f[5], f[6]));
    }
    const int width = static_cast<int>(layout.shape.Width);
    const int height = static_cast<int>(layout.shape.Height);
    for (int round = 0; round < 100; ++round) {
      std::vector<base::Rect> mask;
      for (int n = count(rng); n > 0; --n) {
        mask.push_back(base::Rect::FromXYWH(pos(rng), pos(rng), len(rng), len(rng)));
      }
      const base::RgbaImage want = ComposeSnapshot(held, mask, nullptr);
      ASSERT_FALSE(want.Empty());
      std::unique_ptr<SnapshotRows> rows = SnapshotRows::Open(held, mask);
      ASSERT_TRUE(rows) << layout.name;
      ASSERT_EQ(rows->Width(), width);
      ASSERT_EQ(rows->Height(), height);
      EXPECT_EQ(rows->Order(), base::PixelOrder::kBGRA);
      const uint8_t* got[base::RowSource::kMaxRowsPerRead];
      for (int y = 0; y < height;) {
        const int n = std::min(band(rng), height - y);
        ASSERT_FALSE(rows->Read(y, n, got));
        for (int i = 0; i < n; ++i) {
          for (int x = 0; x < width; ++x) {
            ASSERT_EQ(std::vector<uint8_t>(got[i] + x * 4, got[i] + x * 4 + 3),
                      asRowSourceBytes(want.At(x, y + i)))
                << layout.name << ": pixel " << x << "," << y + i << " in round " << round;
          }
        }
        y += n;
      }
    }
  }
}

// The source holds what it reads: the frames stay locked (and alive) while it lasts, even when
// the snapshot that held them is gone, and are unlocked when it ends. A frame all under the mask
// is never locked; a frame that must be read and cannot be gives no source.
TEST(SnapshotRowsTest, LocksOnlyFramesWithSomethingToShowAndOnlyWhileItLasts) {
  auto hidden = taggedFrame(10, 10, 1);
  int hiddenLocks = 0;
  hidden->SetLockHook([&hiddenLocks] { ++hiddenLocks; });
  hidden->SetLockFails(true);
  auto shown = taggedFrame(10, 10, 2);
  std::unique_ptr<SnapshotRows> rows;
  {
    HeldSnapshotFrames held;
    held.Shape = CanvasShape{20, 10, 80};
    held.Frames.push_back(testing::PlacedFrame(hidden, 0, 0, 10, 10));
    held.Frames.push_back(testing::PlacedFrame(shown, 10, 0, 10, 10));
    const std::vector<base::Rect> partly = {base::Rect{0, 0, 9, 10}};
    EXPECT_FALSE(SnapshotRows::Open(held, partly));
    const std::vector<base::Rect> mask = {base::Rect{0, 0, 10, 10}};
    rows = SnapshotRows::Open(held, mask);
  }
  ASSERT_TRUE(rows);
  EXPECT_EQ(hiddenLocks, 0) << "the masked frame is never locked";
  EXPECT_NE(shown->BaseAddress(), nullptr) << "locked while the source lasts";
  const uint8_t* got[base::RowSource::kMaxRowsPerRead];
  ASSERT_FALSE(rows->Read(0, 10, got));
  EXPECT_EQ(got[3][12 * 4 + 2], 2) << "the shown frame's pixel";
  EXPECT_EQ(got[3][3 * 4], 0);
  EXPECT_TRUE(rows->Read(5, 10, got)) << "past the last row";
  rows.reset();
  EXPECT_EQ(shown->BaseAddress(), nullptr);
}

}  // namespace
}  // namespace ovel::capture::screen

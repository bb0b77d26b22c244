// Frames encoded from the held buffers' pieces, as saved frames are, against the old road: the
// frame composed whole with the mask black and encoded by TurboJPEG with the same settings.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/banded_region.h"
#include "capture/codec/jpeg_encoder.h"
#include "capture/codec/jpeg_test_util.h"
#include "capture/screen/snapshot_compose.h"
#include "capture/screen/placed_frame.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

using platform::PixelBuffer;
using platform::SampleBuffer;

constexpr int kQuality = 98;
// How far a decoded pixel of the new road may lie from the composed frame's: the error of a
// q98 encode of busy pixels.
constexpr int kTolerance = 12;

// BGRA pixels like a screen's: flat areas, gradients and noise, rows padded.
std::shared_ptr<PixelBuffer> desktopFrame(size_t w, size_t h, uint32_t seed) {
  auto buf = PixelBuffer::Create(w, h, w * 4 + 36);
  std::mt19937 rng(seed);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = buf->MutableData() + y * buf->BytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = row + x * 4;
      switch ((x / 24 + y / 16) % 3) {
        case 0: p[0] = 240, p[1] = 230, p[2] = 20; break;
        case 1: p[0] = static_cast<uint8_t>(x * 3), p[1] = static_cast<uint8_t>(y * 5), p[2] = 90; break;
        default: {
          const uint32_t v = rng();
          p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8),
          p[2] = static_cast<uint8_t>(v >> 16);
        }
      }
      p[3] = 255;
    }
  }
  return buf;
}



struct layout {
  const char* name;
  CanvasShape shape;
  std::vector<std::pair<HeldFrame, DelegatePlacement>> frames;
};

std::vector<layout> layouts() {
  std::vector<layout> out;
  // One display at one pixel per point, sides that are not whole blocks.
  out.push_back({"1x", CanvasShape{203, 117, 203 * 4}, {}});
  out.back().frames.push_back(testing::PlacedFrame(desktopFrame(203, 117, 1), 0, 0, 203, 117));
  // A 2x display saved at one pixel per point: its frames arrive larger than the part taken.
  out.push_back({"2x", CanvasShape{320, 181, 320 * 4}, {}});
  out.back().frames.push_back(testing::PlacedFrame(desktopFrame(640, 362, 2), 0, 0, 320, 181));
  // Two displays with a gap between them and a strip below that no frame covers; the second
  // lies on no block boundary.
  out.push_back({"gaps", CanvasShape{250, 140, 250 * 4}, {}});
  out.back().frames.push_back(testing::PlacedFrame(desktopFrame(100, 90, 3), 0, 0, 100, 90));
  out.back().frames.push_back(testing::PlacedFrame(desktopFrame(140, 120, 4), 109, 5, 137, 117));
  return out;
}

// Random masks over every layout: the file is TurboJPEG's file of the composed frame, byte for
// byte, at quality 98 and at 75; decoded, every 8x8 block that the mask or the gaps cover wholly is exactly black, and
// every other pixel lies within the error of a q98 encode of the composed frame's.
TEST(SnapshotEncodeTest, FramesEncodedFromTheirPiecesMatchTheComposedFramesEncode) {
  codec::JPEGEncoder encoder;
  std::mt19937 rng(35);
  for (const layout& l : layouts()) {
    const int w = static_cast<int>(l.shape.Width), h = static_cast<int>(l.shape.Height);
    HeldSnapshotFrames held{l.shape, l.frames};
    std::uniform_int_distribution<int> x(-20, w), y(-20, h), side(1, 120), count(0, 12);
    for (int round = 0; round < 30; ++round) {
      std::vector<base::Rect> mask;
      for (int n = count(rng); n > 0; --n) {
        mask.push_back(base::Rect::FromXYWH(x(rng), y(rng), side(rng), side(rng)));
      }
      const base::RgbaImage composed = ComposeSnapshot(held, mask, nullptr);
      ASSERT_FALSE(composed.Empty());
      std::unique_ptr<SnapshotRows> rows = SnapshotRows::Open(held, mask);
      ASSERT_TRUE(rows);
      base::Result<codec::EncodedJPEG> jpeg = encoder.EncodeRows(*rows, kQuality);
      ASSERT_TRUE(jpeg.ok()) << jpeg.error().Message();
      EXPECT_TRUE(jpeg->Bytes() == codec::testing::TurboEncode(composed, kQuality))
          << l.name << " round " << round;
      // Below quality 96 the fast transform runs, and black blocks skip it as well.
      std::unique_ptr<SnapshotRows> again = SnapshotRows::Open(held, mask);
      ASSERT_TRUE(again);
      base::Result<codec::EncodedJPEG> low = encoder.EncodeRows(*again, 75);
      ASSERT_TRUE(low.ok());
      EXPECT_TRUE(low->Bytes() == codec::testing::TurboEncode(composed, 75))
          << l.name << " round " << round;

      // Masked means black in the composed frame and not shown by any frame.
      base::BandedRegion shown;
      for (const auto& [frame, placement] : l.frames) {
        const auto& px = frame.sample->GetImageBuffer();
        shown.Union(base::BandedRegion(
            PlacedRect(placement, px->Width(), px->Height(), l.shape.Width, l.shape.Height)));
      }
      if (!mask.empty()) shown.Subtract(base::BandedRegion(mask));
      const auto decoded = codec::testing::Decode(jpeg->Bytes());
      ASSERT_TRUE(decoded.has_value());
      for (int by = 0; by < h; by += 8) {
        for (int bx = 0; bx < w; bx += 8) {
          const base::Rect block{bx, by, std::min(bx + 8, w), std::min(by + 8, h)};
          base::BandedRegion open(block);
          open.Intersect(shown);
          for (int py = block.Top; py < block.Bottom; ++py) {
            for (int px = block.Left; px < block.Right; ++px) {
              const uint8_t* got = &decoded->rgb[(static_cast<size_t>(py) * w + px) * 3];
              const uint8_t* want = composed.At(px, py);
              for (int c = 0; c < 3; ++c) {
                if (open.Empty()) {
                  ASSERT_EQ(got[c], 0) << l.name << " masked block " << bx << "," << by;
                } else {
                  ASSERT_LE(std::abs(got[c] - want[c]), kTolerance)
                      << l.name << " pixel " << px << "," << py << " round " << round;
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ovel::capture::screen

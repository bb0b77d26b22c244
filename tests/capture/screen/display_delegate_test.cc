#include "capture/screen/display_delegate.h"

#include <gtest/gtest.h>

#include <string>

#include "capture/screen/screen_fixture.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

using platform::PixelBuffer;
using platform::SampleBuffer;
using platform::StreamOutputType;

class NullStream final : public platform::Stream {
 public:
  base::Error AddStreamOutput(std::shared_ptr<platform::StreamOutput>, StreamOutputType,
                              std::shared_ptr<platform::DispatchQueue>) override {
    return {};
  }
  void StartCapture(platform::CompletionHandler) override {}
  void StopCapture(platform::CompletionHandler) override {}
};

// A BGRA frame of one colour with padded rows.
std::shared_ptr<PixelBuffer> frameOf(size_t w, size_t h, uint8_t b, uint8_t g, uint8_t r,
                                     uint8_t a = 255) {
  auto buf = PixelBuffer::Create(w, h, w * 4 + 12);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* row = buf->MutableData() + y * buf->BytesPerRow();
    for (size_t x = 0; x < w; ++x) {
      row[x * 4 + 0] = b;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = r;
      row[x * 4 + 3] = a;
    }
  }
  return buf;
}

std::shared_ptr<const SampleBuffer> sampleOf(std::shared_ptr<PixelBuffer> image) {
  return SampleBuffer::Create({true, true, 1, std::move(image)});
}

class DelegateTest : public ScreenSimTest {
 protected:
  void SetUp() override { start(SceneBuilder().Build()); }

  std::shared_ptr<OvelDisplayDelegate2> makeOutput(std::shared_ptr<Canvas> canvas, uint64_t ox,
                                                   uint64_t oy, uint64_t cw, uint64_t ch) {
    DelegatePlacement p;
    p.Context = std::move(canvas);
    p.OriginX = ox;
    p.OriginY = oy;
    p.CopyWidth = cw;
    p.CopyHeight = ch;
    p.Lock = lock_;
    return OvelDisplayDelegate2::Create(*platform_.dispatch, std::move(p));
  }

  void deliver(OvelDisplayDelegate2& out, std::shared_ptr<const SampleBuffer> sample,
               StreamOutputType type = StreamOutputType::kScreen) {
    out.DidOutputSampleBuffer(stream_, std::move(sample), type);
    ASSERT_TRUE(out.drain(std::chrono::seconds(10)));
  }

  // The rectangle of canvas pixels that are not opaque black.
  static base::Rect paintedArea(const Canvas& c) {
    base::Rect area;
    for (size_t y = 0; y < c.Height; ++y) {
      for (size_t x = 0; x < c.Width; ++x) {
        const uint8_t* p = c.Data.get() + y * c.BytesPerRow + x * 4;
        if (p[0] || p[1] || p[2] || p[3] != 255) {
          area = area.Union(base::Rect::FromXYWH(static_cast<int>(x), static_cast<int>(y), 1, 1));
        }
      }
    }
    return area;
  }

  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  NullStream stream_;
};

TEST_F(DelegateTest, NewCanvasIsOpaqueBlack) {
  auto canvas = Canvas::Create(3, 2);
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->BytesPerRow, 12u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(canvas->Data[i], i % 4 == 3 ? 255 : 0) << i;
  EXPECT_EQ(Canvas::Create(0, 10), nullptr);
  EXPECT_EQ(Canvas::Create(1u << 20, 1u << 20), nullptr) << "absurd sizes are refused";
}

TEST_F(DelegateTest, CopySwapsRedAndBlueAndKeepsAlpha) {
  auto canvas = Canvas::Create(4, 4);
  auto out = makeOutput(canvas, 1, 2, 2, 2);
  deliver(*out, sampleOf(frameOf(2, 2, 0x10, 0x20, 0x30, 0x7F)));
  const uint8_t* p = canvas->Data.get() + 2 * canvas->BytesPerRow + 1 * 4;
  EXPECT_EQ(p[0], 0x30);
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(p[2], 0x10);
  EXPECT_EQ(p[3], 0x7F);
  EXPECT_EQ(paintedArea(*canvas), base::Rect::FromXYWH(1, 2, 2, 2));
}

TEST_F(DelegateTest, CopyCoversTheSmallerOfFrameCopySizeAndCanvas) {
  struct Case {
    std::string name;
    size_t frame_w, frame_h;
    uint64_t ox, oy, copy_w, copy_h;
    base::Rect painted;
  };
  for (const Case& c : std::vector<Case>{
           {"frame larger than copy size", 12, 10, 0, 0, 6, 4, base::Rect::FromXYWH(0, 0, 6, 4)},
           {"frame smaller than copy size", 3, 2, 2, 1, 6, 4, base::Rect::FromXYWH(2, 1, 3, 2)},
           {"region reaching past the canvas", 10, 10, 5, 6, 10, 10,
            base::Rect::FromXYWH(5, 6, 3, 2)},
           {"region outside the canvas", 4, 4, 20, 0, 4, 4, base::Rect{}},
       }) {
    SCOPED_TRACE(c.name);
    auto canvas = Canvas::Create(8, 8);
    auto out = makeOutput(canvas, c.ox, c.oy, c.copy_w, c.copy_h);
    deliver(*out, sampleOf(frameOf(c.frame_w, c.frame_h, 1, 2, 3)));
    EXPECT_EQ(paintedArea(*canvas), c.painted);
  }
}

TEST_F(DelegateTest, UnusableSamplesAreIgnored) {
  struct Case {
    std::string name;
    SampleBuffer::Options options;
    StreamOutputType type = StreamOutputType::kScreen;
  };
  auto img = [] { return frameOf(2, 2, 9, 9, 9); };
  for (const Case& c : std::vector<Case>{
           {"audio", {true, true, 1, img()}, StreamOutputType::kAudio},
           {"two samples", {true, true, 2, img()}},
           {"invalid", {false, true, 1, img()}},
           {"data not ready", {true, false, 1, img()}},
           {"no image", {true, true, 1, nullptr}},
       }) {
    SCOPED_TRACE(c.name);
    auto canvas = Canvas::Create(2, 2);
    auto out = makeOutput(canvas, 0, 0, 2, 2);
    deliver(*out, SampleBuffer::Create(c.options), c.type);
    EXPECT_EQ(paintedArea(*canvas), base::Rect{});
  }
}

TEST_F(DelegateTest, FramesThatCannotBeReadAreDropped) {
  auto canvas = Canvas::Create(2, 2);
  auto out = makeOutput(canvas, 0, 0, 2, 2);
  auto locked_out = frameOf(2, 2, 9, 9, 9);
  locked_out->SetLockFails(true);
  deliver(*out, sampleOf(locked_out));
  EXPECT_EQ(paintedArea(*canvas), base::Rect{});
  deliver(*out, sampleOf(frameOf(2, 2, 9, 9, 9)));
  EXPECT_EQ(paintedArea(*canvas), base::Rect::FromXYWH(0, 0, 2, 2));
}

TEST_F(DelegateTest, NothingIsWrittenAfterTheContextWasCleared) {
  auto canvas = Canvas::Create(2, 2);
  auto out = makeOutput(canvas, 0, 0, 2, 2);
  {
    std::lock_guard guard(*lock_);
    out->clearContextLocked();
  }
  deliver(*out, sampleOf(frameOf(2, 2, 9, 9, 9)));
  EXPECT_EQ(paintedArea(*canvas), base::Rect{});
}

TEST_F(DelegateTest, OnlyFramesOfTheCurrentRunReachTheCanvas) {
  auto canvas = Canvas::Create(2, 2);
  auto out = makeOutput(canvas, 0, 0, 2, 2);
  auto copied = [&] {
    std::lock_guard guard(*lock_);
    return out->copiedSinceStartLocked();
  };
  EXPECT_FALSE(copied());
  deliver(*out, sampleOf(frameOf(2, 2, 9, 9, 9)));
  EXPECT_TRUE(copied());

  // Stopped: a late frame is not taken.
  {
    std::lock_guard guard(*lock_);
    out->beginRunLocked(false);
  }
  deliver(*out, sampleOf(frameOf(2, 2, 7, 7, 7)));
  EXPECT_FALSE(copied());
  EXPECT_EQ(canvas->Data[0], 9);

  // A frame handed off before a new run started is dropped even when it is copied after.
  {
    std::lock_guard guard(*lock_);
    out->beginRunLocked(true);
  }
  std::mutex gate;
  std::unique_lock held(gate);
  auto blocked = frameOf(2, 2, 5, 5, 5);
  blocked->SetLockHook([&] { std::lock_guard pass(gate); });
  out->DidOutputSampleBuffer(stream_, sampleOf(blocked), StreamOutputType::kScreen);
  {
    std::lock_guard guard(*lock_);
    out->beginRunLocked(true);
  }
  held.unlock();
  ASSERT_TRUE(out->drain(std::chrono::seconds(10)));
  EXPECT_FALSE(copied());
  EXPECT_EQ(canvas->Data[0], 9);
  deliver(*out, sampleOf(frameOf(2, 2, 3, 3, 3)));
  EXPECT_TRUE(copied());
  EXPECT_EQ(canvas->Data[0], 3);
}

}  // namespace
}  // namespace ovel::capture::screen

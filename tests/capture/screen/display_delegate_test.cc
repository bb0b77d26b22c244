/*
 * Tests OvelDisplayDelegate2, the per-display stream output that holds the latest complete sample
 * for a canvas placement, plus the free functions ComposeFrame and ChangesAreHarmless. Synthetic
 * SampleBuffers are fed through DidOutputSampleBuffer on a NullStream, and the delegate's state is
 * read through its *Locked methods while holding the mutex shared through the placement. Time
 * comes from a ManualClock, and display times are offsets from start_. The proof tests trace which
 * samples after a marked frame decide kUnchanged, kChanged or kWaiting at a given moment, and when
 * the screen counts as busy.
 */
#include "capture/screen/display_delegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "capture/screen/screen_fixture.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

using namespace std::chrono_literals;
using platform::FrameStatus;
using platform::PixelBuffer;
using platform::SampleBuffer;
using platform::StreamOutputType;

// Accepts any output and ignores start and stop; delegates only need some stream to be passed to
// DidOutputSampleBuffer.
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
  // Rows are 12 bytes longer than the pixels need (a 2-pixel frame has 20-byte rows), so
  // composition that assumed tight rows would shift every row after the first.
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
  // Option fields in order: valid, data ready, sample count, image; the unusable-sample cases turn
  // each one off.
  return SampleBuffer::Create({true, true, 1, std::move(image)});
}

class DelegateTest : public ::testing::Test {
 protected:
  // No SampleTaken or Waiting is set, so deliveries notify nobody; lock_ is shared with the test's
  // locked reads.
  std::shared_ptr<OvelDisplayDelegate2> makeOutput(uint64_t ox, uint64_t oy, uint64_t cw,
                                                   uint64_t ch) {
    DelegatePlacement p;
    p.OriginX = ox;
    p.OriginY = oy;
    p.CopyWidth = cw;
    p.CopyHeight = ch;
    p.Lock = lock_;
    return OvelDisplayDelegate2::Create(clock_, std::move(p));
  }

  void deliver(OvelDisplayDelegate2& out, std::shared_ptr<const SampleBuffer> sample,
               StreamOutputType type = StreamOutputType::kScreen) {
    out.DidOutputSampleBuffer(stream_, std::move(sample), type);
  }
  // A sample of the given kind displayed `at` after the test's start.
  void sample(OvelDisplayDelegate2& out, base::Duration at, bool complete) {
    SampleBuffer::Options o;
    o.Status = complete ? FrameStatus::kComplete : FrameStatus::kIdle;
    o.DisplayTime = start_ + at;
    if (complete) o.Image = frameOf(2, 2, 1, 2, 3);
    deliver(out, SampleBuffer::Create(o));
  }
  // A complete frame displayed `at` that changed only `dirty` (image pixels).
  void changed(OvelDisplayDelegate2& out, base::Duration at, std::vector<platform::RectD> dirty) {
    SampleBuffer::Options o;
    o.DisplayTime = start_ + at;
    o.Image = frameOf(100, 100, 1, 2, 3);
    o.DirtyRects = std::move(dirty);
    deliver(out, SampleBuffer::Create(o));
  }
  // The *Locked accessors expect the placement's mutex held, so these wrappers take lock_ around
  // one call.
  HeldFrame latest(OvelDisplayDelegate2& out) {
    std::lock_guard guard(*lock_);
    return out.latestLocked();
  }
  StreamProof prove(OvelDisplayDelegate2& out, uint64_t mark, base::Duration at, bool* busy) {
    std::lock_guard guard(*lock_);
    return out.proveLocked(mark, start_ + at, busy);
  }

  // The rectangle of image pixels that are not opaque black.
  static base::Rect paintedArea(const std::vector<uint8_t>& img, size_t w, size_t h) {
    base::Rect area;
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = img.data() + y * w * 4 + x * 4;
        if (p[0] || p[1] || p[2] || p[3] != 255) {
          area = area.Union(base::Rect::FromXYWH(static_cast<int>(x), static_cast<int>(y), 1, 1));
        }
      }
    }
    return area;
  }
  static std::vector<uint8_t> blackImage(size_t w, size_t h) {
    std::vector<uint8_t> img(w * h * 4, 0);
    for (size_t i = 3; i < img.size(); i += 4) img[i] = 255;
    return img;
  }

  base::ManualClock clock_;
  // Declared after clock_, so it reads a constructed clock.
  const base::TimePoint start_ = clock_.Now();
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  NullStream stream_;
};

// Samples come thirty times a second and mostly nobody waits for them, so the engine counts its
// waiters and a sample notifies only while one waits: that one must be woken.
TEST_F(DelegateTest, ASampleWakesTheSnapshotWaitingForIt) {
  DelegatePlacement p;
  p.CopyWidth = 2;
  p.CopyHeight = 2;
  p.Lock = lock_;
  // Waiting counts waiters under lock_, and a delivery notifies SampleTaken only while it is above
  // zero.
  p.SampleTaken = std::make_shared<std::condition_variable>();
  p.Waiting = std::make_shared<int>(0);
  auto out = OvelDisplayDelegate2::Create(clock_, p);
  bool woken = false;
  std::thread waiter([&] {
    std::unique_lock guard(*lock_);
    // Counted under the lock before the first check, so a sample arriving in between sees a
    // waiter.
    ++*p.Waiting;
    // Bounded: a sample that wakes nobody fails here in seconds instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timedOut = false;
    // Rechecks for a held sample after every wake, so a spurious wake does not end the wait.
    while (!timedOut && !out->latestLocked().sample) {
      timedOut = p.SampleTaken->wait_until(guard, deadline) == std::cv_status::timeout;
    }
    woken = !timedOut;
    --*p.Waiting;
  });
  // Delivers only once the waiter is counted; with Waiting at zero the notify path would not be
  // exercised.
  ASSERT_TRUE(ovel::testing::Eventually([&] {
    std::lock_guard guard(*lock_);
    return *p.Waiting == 1;
  }));
  sample(*out, 0ms, true);
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST_F(DelegateTest, ComposeSwapsRedAndBlueAndKeepsAlpha) {
  // Origin (1, 2) in a 4 x 4 image with 16-byte rows puts pixel (1, 2) at byte 2 x 16 + 1 x 4 =
  // 36; B 0x10, G 0x20, R 0x30 come out R, G, B with alpha 0x7F untouched.
  auto out = makeOutput(1, 2, 2, 2);
  auto img = blackImage(4, 4);
  ASSERT_TRUE(ComposeFrame(*sampleOf(frameOf(2, 2, 0x10, 0x20, 0x30, 0x7F)), out->placement(),
                           img.data(), 16, 4, 4));
  const uint8_t* p = img.data() + 2 * 16 + 1 * 4;
  EXPECT_EQ(p[0], 0x30);
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(p[2], 0x10);
  EXPECT_EQ(p[3], 0x7F);
  EXPECT_EQ(paintedArea(img, 4, 4), base::Rect::FromXYWH(1, 2, 2, 2));
}

TEST_F(DelegateTest, ComposeCoversTheSmallerOfFrameCopySizeAndImage) {
  struct Case {
    std::string name;
    size_t frame_w, frame_h;
    uint64_t ox, oy, copy_w, copy_h;
    base::Rect painted;
  };
  // Into an 8 x 8 image the painted width is the least of frame width, copy width and room right
  // of the origin, likewise height: origin (5, 6) with 10 x 10 gives 3 by 2; origin 20 writes
  // nothing yet succeeds.
  for (const Case& c : std::vector<Case>{
           {"frame larger than copy size", 12, 10, 0, 0, 6, 4, base::Rect::FromXYWH(0, 0, 6, 4)},
           {"frame smaller than copy size", 3, 2, 2, 1, 6, 4, base::Rect::FromXYWH(2, 1, 3, 2)},
           {"region reaching past the image", 10, 10, 5, 6, 10, 10,
            base::Rect::FromXYWH(5, 6, 3, 2)},
           {"region outside the image", 4, 4, 20, 0, 4, 4, base::Rect{}},
       }) {
    SCOPED_TRACE(c.name);
    auto out = makeOutput(c.ox, c.oy, c.copy_w, c.copy_h);
    auto img = blackImage(8, 8);
    ASSERT_TRUE(ComposeFrame(*sampleOf(frameOf(c.frame_w, c.frame_h, 1, 2, 3)), out->placement(),
                             img.data(), 32, 8, 8));
    EXPECT_EQ(paintedArea(img, 8, 8), c.painted);
  }
}

TEST_F(DelegateTest, FramesThatCannotBeReadAreNotComposed) {
  auto out = makeOutput(0, 0, 2, 2);
  auto unreadable = frameOf(2, 2, 9, 9, 9);
  // Locking the pixels fails, so ComposeFrame returns false and the image stays all black.
  unreadable->SetLockFails(true);
  auto img = blackImage(2, 2);
  EXPECT_FALSE(ComposeFrame(*sampleOf(unreadable), out->placement(), img.data(), 8, 2, 2));
  EXPECT_EQ(paintedArea(img, 2, 2), base::Rect{});
}

TEST_F(DelegateTest, UnusableSamplesAreIgnored) {
  struct Case {
    std::string name;
    SampleBuffer::Options options;
    StreamOutputType type = StreamOutputType::kScreen;
  };
  auto img = [] { return frameOf(2, 2, 9, 9, 9); };
  // Each case breaks one condition: screen output, exactly one sample, valid, data ready, an image
  // on a complete sample. Any one leaves no held frame and no seen-until time.
  for (const Case& c : std::vector<Case>{
           {"audio", {true, true, 1, img()}, StreamOutputType::kAudio},
           {"two samples", {true, true, 2, img()}},
           {"invalid", {false, true, 1, img()}},
           {"data not ready", {true, false, 1, img()}},
           {"complete without an image", {true, true, 1, nullptr}},
       }) {
    SCOPED_TRACE(c.name);
    auto out = makeOutput(0, 0, 2, 2);
    deliver(*out, SampleBuffer::Create(c.options), c.type);
    std::lock_guard guard(*lock_);
    EXPECT_EQ(out->latestLocked().sample, nullptr);
    EXPECT_FALSE(out->seenUntilLocked().has_value());
  }
}

// Delivery keeps a reference to the stream's buffer and reads none of its pixels.
TEST_F(DelegateTest, ACompleteFrameIsHeldByReferenceWithoutReadingIt) {
  auto out = makeOutput(0, 0, 2, 2);
  auto frame = frameOf(2, 2, 9, 9, 9);
  std::atomic<int> locks{0};
  // Counts locks of the pixel buffer; zero after delivery, with the same buffer pointer held,
  // shows the delegate kept it without reading pixels.
  frame->SetLockHook([&] { ++locks; });
  deliver(*out, sampleOf(frame));
  EXPECT_EQ(latest(*out).sample->GetImageBuffer(), frame);
  EXPECT_EQ(locks.load(), 0);
}

TEST_F(DelegateTest, IdleSamplesAreCountedAndNeverReplaceTheFrame) {
  auto out = makeOutput(0, 0, 2, 2);
  // Idle samples at 33 and 66 ms raise the idle count and move seen-until to 66 ms while the 0 ms
  // frame stays held.
  sample(*out, 0ms, true);
  const HeldFrame first = latest(*out);
  sample(*out, 33ms, false);
  sample(*out, 66ms, false);
  std::lock_guard guard(*lock_);
  EXPECT_EQ(out->idleSamplesLocked(), 2u);
  EXPECT_EQ(out->completeFramesLocked(), 1u);
  EXPECT_EQ(out->latestLocked().sample, first.sample);
  EXPECT_EQ(*out->seenUntilLocked(), start_ + 66ms);
}

TEST_F(DelegateTest, SamplesWithoutDisplayTimeCountAsShownWhenTheyArrive) {
  auto out = makeOutput(0, 0, 2, 2);
  // No display time is set, so the clock's reading at delivery, 5 s after start, is used.
  clock_.Advance(5s);
  deliver(*out, sampleOf(frameOf(2, 2, 1, 1, 1)));
  EXPECT_EQ(latest(*out).displayed, start_ + 5s);
}

TEST_F(DelegateTest, OnlySamplesOfTheCurrentRunAreTaken) {
  auto out = makeOutput(0, 0, 2, 2);
  sample(*out, 0ms, true);
  {
    std::lock_guard guard(*lock_);
    out->beginRunLocked(false);  // stopped: frames let go, late ones not taken
  }
  sample(*out, 33ms, true);
  EXPECT_EQ(latest(*out).sample, nullptr);
  {
    std::lock_guard guard(*lock_);
    // A running run starts with no seen-until time and takes samples again, so the 66 ms frame is
    // held.
    out->beginRunLocked(true);
    EXPECT_FALSE(out->seenUntilLocked().has_value());
  }
  sample(*out, 66ms, true);
  EXPECT_EQ(latest(*out).displayed, start_ + 66ms);
}

// The proof of a snapshot's frame at a moment: the samples after the frame up to and including
// the first one displayed at or after the moment.
TEST_F(DelegateTest, ProofOfAFrameAtAMoment) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, bool>> after;  // ms, complete
    StreamProof proof;
    bool busy = false;
  };
  // Mark at 0 ms, moment 50 ms. Idle 33 then 66: 66 is first at or after 50 and nothing complete
  // came, unchanged. Idle 33 alone reaches no sample at 50, waiting. Idle 66 then complete 99: the
  // proof stops at 66. busy is checked only for kChanged.
  for (const Case& c : std::vector<Case>{
           {"idle sample after the moment", {{33, false}, {66, false}}, StreamProof::kUnchanged},
           {"idle sample at the moment", {{50, false}}, StreamProof::kUnchanged},
           {"nothing yet at the moment", {{33, false}}, StreamProof::kWaiting},
           {"complete frame in between", {{33, true}, {66, false}}, StreamProof::kChanged, false},
           {"complete frame is the first at the moment", {{33, false}, {66, true}},
            StreamProof::kChanged, false},
           {"complete frame only after that sample", {{66, false}, {99, true}},
            StreamProof::kUnchanged},
           {"screen changing all the time", {{33, true}, {66, true}}, StreamProof::kChanged, true},
       }) {
    SCOPED_TRACE(c.name);
    auto out = makeOutput(0, 0, 2, 2);
    sample(*out, 0ms, true);
    const uint64_t mark = latest(*out).seq;
    for (auto [ms, complete] : c.after) sample(*out, std::chrono::milliseconds(ms), complete);
    bool busy = false;
    EXPECT_EQ(prove(*out, mark, 50ms, &busy), c.proof);
    if (c.proof == StreamProof::kChanged) {
      EXPECT_EQ(busy, c.busy);
    }
  }
}

// Far more idle samples than any history an output keeps (minutes of a still screen at 30 a
// second): forgetting them never turns into "changed", and a complete frame among them is never
// forgotten.
TEST_F(DelegateTest, ProofHoldsThroughMoreIdleSamplesThanAnyHistoryKept) {
  // Idle samples every 33 ms; a moment 1 ms before the last makes that last sample the first at or
  // after it.
  constexpr int kIdle = 20000;
  for (bool changedEarly : {false, true}) {
    SCOPED_TRACE(changedEarly ? "a complete frame before the idle samples" : "a still screen");
    auto out = makeOutput(0, 0, 2, 2);
    sample(*out, 0ms, true);
    const uint64_t mark = latest(*out).seq;
    if (changedEarly) sample(*out, 10ms, true);
    for (int i = 1; i <= kIdle; ++i) sample(*out, i * 33ms, false);
    // Starts true so the check shows prove sets it false.
    bool busy = true;
    EXPECT_EQ(prove(*out, mark, kIdle * 33ms - 1ms, &busy),
              changedEarly ? StreamProof::kChanged : StreamProof::kUnchanged);
    EXPECT_FALSE(busy);
  }
}

// A playing video in the allowed area (10..50) keeps changing before the first read (at 100 ms)
// and after the snapshot's frame; what else changed between the snapshot and the moment (170 ms)
// decides. Allowed and unmasked in both reads: 0..60; masked in both: 70..100. Each changed area
// is judged on its own: one apart from the video where both reads mask is never seen.
TEST_F(DelegateTest, OnlyChangesInsideTheAllowedAnimatingOrTheMaskedAreaKeepAProof) {
  using platform::RectD;
  // RectD is x, y, width, height: the video covers 10..50, inside the animating allowance 0..60.
  const RectD video{10, 10, 40, 40};
  struct Case {
    std::string name;
    std::optional<std::vector<RectD>> also;  // changed besides the video; nullopt: not known
    bool allowance;
    StreamProof proof;
  };
  for (const Case& c : std::vector<Case>{
           {"the video alone", std::vector<RectD>{}, true, StreamProof::kUnchanged},
           {"inside the video", std::vector<RectD>{{20, 20, 10, 10}}, true, StreamProof::kUnchanged},
           {"apart from the video, where both reads mask", std::vector<RectD>{{75, 75, 15, 15}},
            true, StreamProof::kUnchanged},
           {"allowed but not animating", std::vector<RectD>{{52, 52, 6, 6}}, true,
            StreamProof::kChanged},
           {"reaching out of the allowed area", std::vector<RectD>{{40, 40, 40, 40}}, true,
            StreamProof::kChanged},
           {"without an allowance", std::vector<RectD>{}, false, StreamProof::kChanged},
           {"where it changed not known", std::nullopt, true, StreamProof::kChanged},
       }) {
    SCOPED_TRACE(c.name);
    auto out = makeOutput(0, 0, 100, 100);
    // Video-only changes up to the read at 100 ms show it animating before; the 110 ms frame is
    // the snapshot's, and 143 and 176 ms, the first at or after 170 ms, are judged.
    for (int ms : {34, 67, 100}) changed(*out, std::chrono::milliseconds(ms), {video});
    changed(*out, 110ms, {video});
    const uint64_t mark = latest(*out).seq;
    {
      std::lock_guard guard(*lock_);
      out->settledUpToLocked(mark, start_ + 100ms);  // the snapshot of the reads at 100 ms
    }
    // {20,20,10,10} merges into the video; 75..90 lies in hidden 70..100; 52..58 is allowed but
    // was not changing before the read; 40..80 overlaps the video and runs past 60. No dirty rects
    // means where it changed is unknown.
    if (c.also) {
      std::vector<RectD> dirty = *c.also;
      dirty.push_back(video);
      changed(*out, 143ms, dirty);
    } else {
      SampleBuffer::Options o;
      o.DisplayTime = start_ + 143ms;
      o.Image = frameOf(100, 100, 1, 2, 3);
      deliver(*out, SampleBuffer::Create(o));
    }
    changed(*out, 176ms, {video});
    std::lock_guard guard(*lock_);
    capture::ProofAllowance allowance;
    allowance.Animating = {base::Rect{0, 0, 60, 60}};
    // Rect{l, t, r, b}: animating 0..60 and hidden 70..100 on both axes.
    allowance.Hidden = {base::Rect{70, 70, 100, 100}};
    bool busy = false;
    EXPECT_EQ(out->proveLocked(mark, start_ + 170ms, &busy, c.allowance ? &allowance : nullptr,
                               start_ + 100ms),
              c.proof);
  }
}

// Changes only where both reads mask the frame are never seen in it: the snapshot stands.
TEST_F(DelegateTest, ChangesOnlyWhereBothReadsMaskKeepAProof) {
  auto out = makeOutput(0, 0, 100, 100);
  changed(*out, 0ms, {{0, 0, 100, 100}});
  const uint64_t mark = latest(*out).seq;
  {
    std::lock_guard guard(*lock_);
    out->settledUpToLocked(mark, start_ + 10ms);
  }
  changed(*out, 33ms, {{75, 75, 10, 10}});  // a video in a refused window
  changed(*out, 66ms, {{75, 75, 10, 10}});
  std::lock_guard guard(*lock_);
  capture::ProofAllowance allowance;
  allowance.Hidden = {base::Rect{70, 70, 100, 100}};
  bool busy = false;
  // Hidden 70..100 covers the 75..85 change; narrowed to 80..100 it leaves 75..80 outside the
  // masked area.
  EXPECT_EQ(out->proveLocked(mark, start_ + 50ms, &busy, &allowance, start_ + 10ms),
            StreamProof::kUnchanged);
  allowance.Hidden = {base::Rect{80, 80, 100, 100}};
  EXPECT_EQ(out->proveLocked(mark, start_ + 50ms, &busy, &allowance, start_ + 10ms),
            StreamProof::kChanged) << "reaching into what one read shows";
}

TEST_F(DelegateTest, AnIdleSampleWithin100msMeansTheScreenIsNotBusy) {
  // A complete frame at 150 ms is first at or after the 140 ms moment, so changed; the idle sample
  // lies 70 ms before the moment in one case, 120 ms in the other, and only the latter is busy.
  for (auto [idle_ms, busy_expected] : std::vector<std::pair<int, bool>>{{70, false}, {20, true}}) {
    SCOPED_TRACE(idle_ms);
    auto out = makeOutput(0, 0, 2, 2);
    sample(*out, 0ms, true);
    const uint64_t mark = latest(*out).seq;
    sample(*out, std::chrono::milliseconds(idle_ms), false);
    sample(*out, 150ms, true);
    bool busy = false;
    EXPECT_EQ(prove(*out, mark, 140ms, &busy), StreamProof::kChanged);
    EXPECT_EQ(busy, busy_expected);
  }
}

// Changed areas are judged each on its own; rectangles that overlap or touch are one area. The
// allowed window's video already changing before the reads: 0..60 x 0..50; masked by both reads:
// 60..100 x 0..100; allowed but still before the reads: 0..60 x 50..100.
TEST(ChangesAreHarmlessTest, EachConnectedAreaLiesWhollyInOneAllowance) {
  // Rects are l, t, r, b. The video lies inside changingBefore and Animating, the caret at 80..84
  // inside Hidden. Pieces split at x = 60, or touching there at a corner, form one area spanning
  // both allowances, so none holds it whole. 10..20 x 60..70 is animating-allowed but outside
  // changingBefore; 90..120 runs past Hidden. A zero-width rect alone counts as harmless.
  capture::ProofAllowance allowance;
  allowance.Animating = {base::Rect{0, 0, 60, 100}};
  allowance.Hidden = {base::Rect{60, 0, 100, 100}};
  const std::vector<base::Rect> changingBefore = {base::Rect{0, 0, 60, 50}};
  struct Case {
    std::string name;
    std::vector<base::Rect> dirty;
    bool harmless;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, true},
           {"the video", {{10, 10, 50, 40}}, true},
           {"the video and, apart, a caret where both reads mask",
            {{10, 10, 50, 40}, {80, 20, 84, 38}}, true},
           {"one change split at the mask edge", {{40, 20, 60, 30}, {60, 20, 80, 30}}, false},
           {"split pieces touching only at a corner", {{40, 20, 60, 30}, {60, 30, 80, 40}}, false},
           {"pieces joined through a third", {{10, 10, 20, 20}, {20, 20, 70, 21}, {70, 5, 90, 9}},
            false},
           {"allowed, not changing before the reads", {{10, 60, 20, 70}}, false},
           {"reaching out of the frame's allowances", {{90, 90, 120, 120}}, false},
           {"an empty rectangle alone", {{5, 5, 5, 9}}, true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangesAreHarmless(c.dirty, changingBefore, allowance), c.harmless);
  }
}

}  // namespace
}  // namespace ovel::capture::screen

#include "capture/screen/display_delegate.h"

#include <algorithm>
#include <limits>

#include <libyuv/convert_from_argb.h>

#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

// libyuv takes its strides as int; no image row comes near that.
bool fitsInt(size_t v) { return v <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::shared_ptr<OvelDisplayDelegate2> OvelDisplayDelegate2::Create(base::Clock& clock,
                                                                   DelegatePlacement placement) {
  if (!placement.Lock) placement.Lock = std::make_shared<std::mutex>();
  return std::shared_ptr<OvelDisplayDelegate2>(new OvelDisplayDelegate2(clock, std::move(placement)));
}

OvelDisplayDelegate2::OvelDisplayDelegate2(base::Clock& clock, DelegatePlacement placement)
    : clock_(clock), lock_(placement.Lock), placement_(std::move(placement)) {}

void OvelDisplayDelegate2::streamEnded() {
  std::lock_guard guard(*lock_);
  accepting_ = false;
  if (placement_.SampleTaken) placement_.SampleTaken->notify_all();
}

void OvelDisplayDelegate2::beginRunLocked(bool accepting) {
  accepting_ = accepting;
  latest_ = HeldFrame{};
  seenUntil_.reset();
  seen_.clear();
  forgottenUpTo_ = seq_;
}

void OvelDisplayDelegate2::DidOutputSampleBuffer(
    platform::Stream&, std::shared_ptr<const platform::SampleBuffer> sample,
    platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::kScreen || !sample || !sample->IsValid() ||
      !sample->DataIsReady() || sample->GetNumSamples() != 1) {
    return;
  }
  const bool complete = sample->Status() == platform::FrameStatus::kComplete;
  if (complete && !sample->GetImageBuffer()) return;
  const base::TimePoint displayed = sample->DisplayTime().value_or(clock_.Now());
  std::lock_guard guard(*lock_);
  // A stopped stream's late samples could show what the screen held before a pause.
  if (!accepting_) return;
  const uint64_t seq = ++seq_;
  if (complete) {
    ++completeFrames_;
    // An older frame never replaces a newer one.
    if (!latest_.sample || displayed >= latest_.displayed) {
      latest_ = HeldFrame{std::move(sample), seq, displayed};
    }
  } else {
    ++idleSamples_;
  }
  seenUntil_ = seenUntil_ ? std::max(*seenUntil_, displayed) : displayed;
  seen_.push_back(Seen{seq, displayed, complete});
  if (seen_.size() > kSeenKept) {
    forgottenUpTo_ = seen_.front().seq;
    seen_.pop_front();
  }
  if (placement_.SampleTaken) placement_.SampleTaken->notify_all();
}

StreamProof OvelDisplayDelegate2::proveLocked(uint64_t mark, base::TimePoint moment,
                                              bool* busy) const {
  *busy = false;
  // The first sample after the frame that was displayed at or after the moment.
  std::optional<base::TimePoint> upTo;
  for (const Seen& s : seen_) {
    if (s.seq > mark && s.displayed >= moment && (!upTo || s.displayed < *upTo)) upTo = s.displayed;
  }
  if (!upTo) return StreamProof::kWaiting;
  // Samples after the frame that this output no longer remembers may have been complete.
  bool changed = forgottenUpTo_ > mark;
  for (const Seen& s : seen_) {
    if (s.seq > mark && s.complete && s.displayed <= *upTo) changed = true;
  }
  if (!changed) return StreamProof::kUnchanged;
  *busy = std::none_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return !s.complete && s.displayed <= *upTo && s.displayed + kBusyWindow >= *upTo;
  });
  return StreamProof::kChanged;
}

bool ComposeFrame(const platform::SampleBuffer& sample, const DelegatePlacement& placement,
                  uint8_t* dst, size_t dst_stride, size_t width, size_t height) {
  const std::shared_ptr<platform::PixelBuffer>& frame = sample.GetImageBuffer();
  if (!frame || frame->LockBaseAddress(platform::kPixelBufferLockReadOnly)) return false;
  const uint8_t* base = frame->BaseAddress();
  if (!base) {
    frame->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
    return false;
  }
  // Clipped to the frame and to the image: a placement from stale geometry may reach past the
  // image, and nothing may be written outside it.
  const uint64_t ox = placement.OriginX;
  const uint64_t oy = placement.OriginY;
  const uint64_t room_x = ox < width ? width - ox : 0;
  const uint64_t room_y = oy < height ? height - oy : 0;
  const size_t rows =
      static_cast<size_t>(std::min({placement.CopyHeight, uint64_t{frame->Height()}, room_y}));
  const size_t cols =
      static_cast<size_t>(std::min({placement.CopyWidth, uint64_t{frame->Width()}, room_x}));
  if (rows > 0 && cols > 0 && fitsInt(frame->BytesPerRow()) && fitsInt(dst_stride)) {
    // libyuv's "ARGB" is B, G, R, A in memory and its "ABGR" is R, G, B, A: the swizzle the
    // image needs, in the one pass that reads the frame.
    libyuv::ARGBToABGR(base, static_cast<int>(frame->BytesPerRow()), dst + oy * dst_stride + ox * 4,
                       static_cast<int>(dst_stride), static_cast<int>(cols),
                       static_cast<int>(rows));
  }
  frame->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
  return true;
}

}  // namespace ovel::capture::screen

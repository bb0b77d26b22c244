#include "capture/screen/display_delegate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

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

bool OvelDisplayDelegate2::streamEnded() {
  std::lock_guard guard(*lock_);
  accepting_ = false;
  failed_ = true;
  if (placement_.SampleTaken) placement_.SampleTaken->notify_all();
  return !std::exchange(failureReported_, true);
}

void OvelDisplayDelegate2::beginRunLocked(bool accepting) {
  accepting_ = accepting;
  if (accepting) failed_ = false;
  latest_ = HeldFrame{};
  seenUntil_.reset();
  seen_.clear();
  changes_.clear();
}

void OvelDisplayDelegate2::settledUpToLocked(uint64_t mark, std::optional<base::TimePoint> since) {
  while (!changes_.empty() && changes_.front().lastSeq <= mark &&
         (!since || changes_.front().lastShown + kBusyWindow < *since)) {
    changes_.pop_front();
  }
}

std::optional<std::vector<base::Rect>> OvelDisplayDelegate2::dirtyInImage(
    const platform::SampleBuffer& sample) const {
  const auto& rects = sample.DirtyRects();
  const auto& image = sample.GetImageBuffer();
  if (!rects || !image) return std::nullopt;
  auto whole = [](double v) {
    return static_cast<int>(std::clamp(v, -1e9, 1e9));
  };
  const int ox = static_cast<int>(std::min<uint64_t>(placement_.OriginX, 1u << 30));
  const int oy = static_cast<int>(std::min<uint64_t>(placement_.OriginY, 1u << 30));
  const base::Rect composed = base::Rect::FromXYWH(
      ox, oy, static_cast<int>(std::min<uint64_t>({placement_.CopyWidth, image->Width(), 1u << 30})),
      static_cast<int>(std::min<uint64_t>({placement_.CopyHeight, image->Height(), 1u << 30})));
  std::vector<base::Rect> out;
  for (const platform::RectD& r : *rects) {
    const platform::RectD d = platform::RectStandardize(r);
    const base::Rect in{whole(std::floor(d.MinX())) + ox, whole(std::floor(d.MinY())) + oy,
                        whole(std::ceil(d.MaxX())) + ox, whole(std::ceil(d.MaxY())) + oy};
    const base::Rect clipped = in.Intersect(composed);
    if (!clipped.Empty()) out.push_back(clipped);
  }
  return out;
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
  std::optional<std::vector<base::Rect>> dirty;
  if (complete) dirty = dirtyInImage(*sample);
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
  if (seen_.size() > kSeenKept) seen_.pop_front();
  if (complete) {
    changes_.push_back(Changes{seq, seq, displayed, displayed, std::move(dirty)});
    if (changes_.size() > kChangesKept) {
      Changes& second = changes_[1];
      Changes& first = changes_.front();
      second.firstSeq = first.firstSeq;
      second.firstShown = std::min(first.firstShown, second.firstShown);
      second.lastShown = std::max(first.lastShown, second.lastShown);
      if (first.dirty && second.dirty) {
        second.dirty->insert(second.dirty->end(), first.dirty->begin(), first.dirty->end());
      } else {
        second.dirty.reset();
      }
      changes_.pop_front();
    }
  }
  // Thirty samples a second per display, mostly with nobody waiting for them.
  if (placement_.SampleTaken && (!placement_.Waiting || *placement_.Waiting > 0)) {
    placement_.SampleTaken->notify_all();
  }
}

StreamProof OvelDisplayDelegate2::proveLocked(uint64_t mark, base::TimePoint moment, bool* busy,
                                              const capture::ProofAllowance* allowance,
                                              std::optional<base::TimePoint> since) const {
  *busy = false;
  // The first sample after the frame that was displayed at or after the moment.
  std::optional<base::TimePoint> upTo;
  for (const Seen& s : seen_) {
    if (s.seq > mark && s.displayed >= moment && (!upTo || s.displayed < *upTo)) upTo = s.displayed;
  }
  if (!upTo) return StreamProof::kWaiting;
  // Complete frames are never forgotten before a snapshot settles them, however many idle
  // samples came since: a still screen stays proven for as long as it stays still.
  auto inSpan = [&](const Changes& c) { return c.lastSeq > mark && c.firstShown <= *upTo; };
  if (std::none_of(changes_.begin(), changes_.end(), inSpan)) return StreamProof::kUnchanged;
  if (allowance && since) {
    const bool known = std::all_of(changes_.begin(), changes_.end(),
                                   [&](const Changes& c) { return !inSpan(c) || c.dirty; });
    if (known) {
      if (changesAllowed(mark, *upTo, *allowance, *since)) return StreamProof::kUnchanged;
      return StreamProof::kChanged;  // changed where it may be seen: busy or not, no excuse
    }
  }
  *busy = std::none_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return !s.complete && s.displayed <= *upTo && s.displayed + kBusyWindow >= *upTo;
  });
  return StreamProof::kChanged;
}

namespace {

// Whether r lies wholly inside the union of `area`. Only the rectangles that meet r are walked:
// an area of a crowded desktop holds tens of thousands.
bool covered(const base::Rect& r, const std::vector<base::Rect>& area) {
  std::vector<base::Rect> left = {r};
  std::vector<base::Rect> next;
  for (const base::Rect& a : area) {
    if (!a.Overlaps(r)) continue;
    next.clear();
    for (const base::Rect& piece : left) {
      for (const base::Rect& rest : base::RectSubtract(piece, a)) next.push_back(rest);
    }
    left.swap(next);
    if (left.empty()) return true;
  }
  return left.empty();
}

}  // namespace

bool OvelDisplayDelegate2::changesAllowed(uint64_t mark, base::TimePoint upTo,
                                          const capture::ProofAllowance& allowance,
                                          base::TimePoint since) const {
  // What was already changing just before the first read, inside the allowed area.
  std::vector<base::Rect> animating;
  for (const Changes& c : changes_) {
    if (!c.dirty || c.firstShown + kBusyWindow < since || c.lastShown > since) continue;
    for (const base::Rect& d : *c.dirty) {
      for (const base::Rect& a : allowance.Animating) {
        const base::Rect both = d.Intersect(a);
        if (!both.Empty()) animating.push_back(both);
      }
    }
  }
  // All inside the one or all inside the other: a window restacked over an animating allowed
  // area changes the masked area beside it too, and that is a change.
  bool inAnimating = true;
  bool inHidden = true;
  for (const Changes& c : changes_) {
    if (c.lastSeq <= mark || c.firstShown > upTo) continue;
    for (const base::Rect& d : *c.dirty) {
      inAnimating = inAnimating && covered(d, animating);
      inHidden = inHidden && covered(d, allowance.Hidden);
      if (!inAnimating && !inHidden) return false;
    }
  }
  return true;
}

base::Rect PlacedRect(const DelegatePlacement& placement, size_t frame_w, size_t frame_h,
                      size_t width, size_t height) {
  // A placement from stale geometry may reach past the image: nothing may land outside it.
  const uint64_t ox = placement.OriginX;
  const uint64_t oy = placement.OriginY;
  if (ox >= width || oy >= height || !fitsInt(width) || !fitsInt(height)) return base::Rect{};
  const uint64_t cols = std::min({placement.CopyWidth, uint64_t{frame_w}, uint64_t{width - ox}});
  const uint64_t rows = std::min({placement.CopyHeight, uint64_t{frame_h}, uint64_t{height - oy}});
  return base::Rect::FromXYWH(static_cast<int>(ox), static_cast<int>(oy), static_cast<int>(cols),
                              static_cast<int>(rows));
}

bool ComposeFrame(const platform::SampleBuffer& sample, const DelegatePlacement& placement,
                  uint8_t* dst, size_t dst_stride, size_t width, size_t height) {
  const std::shared_ptr<platform::PixelBuffer>& frame = sample.GetImageBuffer();
  if (!frame) return false;
  const base::Rect all = PlacedRect(placement, frame->Width(), frame->Height(), width, height);
  return ComposeFrameAreas(sample, placement, dst, dst_stride, width, height, {&all, 1});
}

bool ComposeFrameAreas(const platform::SampleBuffer& sample, const DelegatePlacement& placement,
                       uint8_t* dst, size_t dst_stride, size_t width, size_t height,
                       std::span<const base::Rect> areas) {
  const std::shared_ptr<platform::PixelBuffer>& frame = sample.GetImageBuffer();
  if (!frame || frame->LockBaseAddress(platform::kPixelBufferLockReadOnly)) return false;
  const uint8_t* base = frame->BaseAddress();
  if (!base) {
    frame->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
    return false;
  }
  const base::Rect place = PlacedRect(placement, frame->Width(), frame->Height(), width, height);
  const size_t src_stride = frame->BytesPerRow();
  if (fitsInt(src_stride) && fitsInt(dst_stride)) {
    for (const base::Rect& area : areas) {
      const base::Rect r = area.Intersect(place);
      if (r.Empty()) continue;
      const size_t fx = static_cast<size_t>(r.Left - place.Left);
      const size_t fy = static_cast<size_t>(r.Top - place.Top);
      // libyuv's "ARGB" is B, G, R, A in memory and its "ABGR" is R, G, B, A: the swizzle the
      // image needs, in the one pass that reads the frame.
      libyuv::ARGBToABGR(base + fy * src_stride + fx * 4, static_cast<int>(src_stride),
                         dst + static_cast<size_t>(r.Top) * dst_stride +
                             static_cast<size_t>(r.Left) * 4,
                         static_cast<int>(dst_stride), r.Width(), r.Height());
    }
  }
  frame->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
  return true;
}

}  // namespace ovel::capture::screen

#include "capture/screen/display_delegate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <libyuv/convert_from_argb.h>

#include "base/banded_region.h"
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

StreamSpan OvelDisplayDelegate2::spanLocked(uint64_t mark, base::TimePoint moment,
                                            std::optional<base::TimePoint> since) const {
  StreamSpan out;
  // The first sample after the frame that was displayed at or after the moment.
  std::optional<base::TimePoint> upTo;
  for (const Seen& s : seen_) {
    if (s.seq > mark && s.displayed >= moment && (!upTo || s.displayed < *upTo)) upTo = s.displayed;
  }
  if (!upTo) return out;
  // Complete frames are never forgotten before a snapshot settles them, however many idle
  // samples came since: a still screen stays proven for as long as it stays still.
  auto inSpan = [&](const Changes& c) { return c.lastSeq > mark && c.firstShown <= *upTo; };
  if (std::none_of(changes_.begin(), changes_.end(), inSpan)) {
    out.proof = StreamProof::kUnchanged;
    return out;
  }
  out.proof = StreamProof::kChanged;
  out.busy = std::none_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return !s.complete && s.displayed <= *upTo && s.displayed + kBusyWindow >= *upTo;
  });
  out.dirty.emplace();
  // What kept changing just before the reads: where at least two of the complete frames shown in
  // the kBusyWindow before them all changed. One frame alone (a stream's first, which changes
  // everything, or a window raised once) is no sign of content that keeps changing.
  std::optional<base::BandedRegion> changing;
  int changingFrames = 0;
  for (const Changes& c : changes_) {
    if (!since || c.firstShown + kBusyWindow < *since || c.lastShown > *since) continue;
    const base::BandedRegion area = c.dirty ? base::BandedRegion(*c.dirty) : base::BandedRegion();
    if (changing) {
      changing->Intersect(area);
    } else {
      changing = area;
    }
    changingFrames += static_cast<int>(c.lastSeq - c.firstSeq + 1);
  }
  if (changing && changingFrames >= 2) out.changingBefore = changing->Rects();
  for (const Changes& c : changes_) {
    if (!inSpan(c)) continue;
    if (!c.dirty) {
      out.dirty.reset();
    } else if (out.dirty) {
      out.dirty->insert(out.dirty->end(), c.dirty->begin(), c.dirty->end());
    }
  }
  return out;
}

StreamProof OvelDisplayDelegate2::proveLocked(uint64_t mark, base::TimePoint moment, bool* busy,
                                              const capture::ProofAllowance* allowance,
                                              std::optional<base::TimePoint> since) const {
  const StreamSpan span = spanLocked(mark, moment, since);
  *busy = false;
  if (span.proof != StreamProof::kChanged) return span.proof;
  if (allowance && since && span.dirty) {
    return ChangesAreHarmless(*span.dirty, span.changingBefore, *allowance)
               ? StreamProof::kUnchanged
               : StreamProof::kChanged;  // changed where it may be seen: busy or not, no excuse
  }
  *busy = span.busy;
  return StreamProof::kChanged;
}

namespace {

// Whether two rectangles share a pixel or an edge.
bool touching(const base::Rect& a, const base::Rect& b) {
  return a.Left <= b.Right && b.Left <= a.Right && a.Top <= b.Bottom && b.Top <= a.Bottom;
}

// The connected areas of rects (indices), each the rectangles that overlap or touch, directly or
// through others. Past kMaxJudged rectangles they count as one area, which only errs towards
// "changed".
std::vector<std::vector<size_t>> connectedAreas(std::span<const base::Rect> rects) {
  constexpr size_t kMaxJudged = 4096;
  std::vector<std::vector<size_t>> areas;
  if (rects.size() > kMaxJudged) {
    areas.emplace_back(rects.size());
    for (size_t i = 0; i < rects.size(); ++i) areas.back()[i] = i;
    return areas;
  }
  std::vector<size_t> parent(rects.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (size_t i = 0; i < rects.size(); ++i) {
    for (size_t j = i + 1; j < rects.size(); ++j) {
      if (touching(rects[i], rects[j])) parent[root(i)] = root(j);
    }
  }
  std::vector<size_t> slot(rects.size(), SIZE_MAX);
  for (size_t i = 0; i < rects.size(); ++i) {
    size_t& s = slot[root(i)];
    if (s == SIZE_MAX) {
      s = areas.size();
      areas.emplace_back();
    }
    areas[s].push_back(i);
  }
  return areas;
}

}  // namespace

bool ChangesAreHarmless(std::span<const base::Rect> dirty,
                        std::span<const base::Rect> changingBefore,
                        const capture::ProofAllowance& allowance) {
  std::vector<base::Rect> changed;
  for (const base::Rect& d : dirty) {
    if (!d.Empty()) changed.push_back(d);
  }
  if (changed.empty()) return true;
  base::BandedRegion animating(changingBefore);
  animating.Intersect(base::BandedRegion(allowance.Animating));
  const base::BandedRegion hidden(allowance.Hidden);
  auto inside = [&](const base::BandedRegion& area, const std::vector<size_t>& rects) {
    return std::all_of(rects.begin(), rects.end(), [&](size_t i) {
      return area.Locate(changed[i]) == base::BandedRegion::Overlap::kInside;
    });
  };
  for (const std::vector<size_t>& area : connectedAreas(changed)) {
    if (!inside(animating, area) && !inside(hidden, area)) return false;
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

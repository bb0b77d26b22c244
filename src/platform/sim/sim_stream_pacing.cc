/*
 * Works out what a stream shows and what changed between two of its frames. forShownWindows visits
 * the shown windows from back to front, each with its clipped part. StreamPaintKey flattens
 * region, display, background and each part and fill into one list of numbers. StreamShownScene
 * holds the same facts as a structure, and StreamDirtyRects compares two of them and returns the
 * changed areas in frame pixels. MakeSample wraps a frame and its status into a sample buffer.
 */
#include "platform/sim/sim_stream_pacing.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ovel::platform::sim {
namespace {

bool listed(const ContentFilter& filter, WindowID id) {
  return std::any_of(filter.Windows.begin(), filter.Windows.end(),
                     [&](const ShareableWindow& w) { return w.WindowId == id; });
}

// The windows the stream shows, back to front, with the part of each it shows.
template <typename Visit>
void forShownWindows(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                     const RectD& region, Visit visit) {
  const RectD shown = RectIntersection(region, display.Frame);
  // A region that misses the display shows no windows.
  if (RectIsEmpty(shown)) return;
  const bool including = filter.FilterKind == ContentFilter::Kind::kDisplayIncludingWindows;
  for (auto it = scene.Windows.rbegin(); it != scene.Windows.rend(); ++it) {
    // Uses the same selection rule as PaintRegion, so keys and dirty rects follow exactly the
    // windows that are painted.
    if (!it->Painted() || listed(filter, it->Id) != including) continue;
    const RectD part = RectIntersection(it->Frame, shown);
    // Windows clipped away entirely are skipped, so changes outside the region leave the key
    // unchanged.
    if (RectIsEmpty(part)) continue;
    visit(*it, part);
  }
}

}  // namespace

PaintKey StreamPaintKey(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                        const RectD& region) {
  PaintKey key;
  auto add = [&](std::initializer_list<double> v) {
    key.values.insert(key.values.end(), v.begin(), v.end());
  };
  // Fixed layout: 8 values for region and display, 3 for background, then 7 for each shown window
  // in back-to-front order. The Changing flag is not part of the key.
  add({region.X, region.Y, region.Width, region.Height, display.Frame.X, display.Frame.Y,
       display.Frame.Width, display.Frame.Height});
  add({double(scene.Background.R), double(scene.Background.G), double(scene.Background.B)});
  forShownWindows(scene, display, filter, region, [&](const SceneWindow& w, const RectD& part) {
    const Rgb c = w.FillColor();
    add({part.X, part.Y, part.Width, part.Height, double(c.R), double(c.G), double(c.B)});
  });
  return key;
}

bool ShowsChangingWindow(const Scene& scene, const SceneDisplay& display,
                         const ContentFilter& filter, const RectD& region) {
  bool changing = false;
  forShownWindows(scene, display, filter, region,
                  [&](const SceneWindow& w, const RectD&) { changing = changing || w.Changing; });
  return changing;
}

std::shared_ptr<const SampleBuffer> MakeSample(std::shared_ptr<PixelBuffer> frame,
                                               FrameStatus status, base::TimePoint displayed,
                                               std::optional<std::vector<RectD>> dirty) {
  SampleBuffer::Options o;
  o.Status = status;
  o.DisplayTime = displayed;
  // Only complete frames carry an image and dirty rects; other statuses have neither.
  if (status == FrameStatus::kComplete) {
    o.Image = std::move(frame);
    o.DirtyRects = std::move(dirty);
  }
  return SampleBuffer::Create(std::move(o));
}

ShownScene StreamShownScene(const Scene& scene, const SceneDisplay& display,
                            const ContentFilter& filter, const RectD& region) {
  ShownScene shown;
  // The same 11 values that open the paint key; StreamDirtyRects compares them as a whole.
  shown.Frame = {region.X,        region.Y,         region.Width,
                 region.Height,   display.Frame.X,  display.Frame.Y,
                 display.Frame.Width, display.Frame.Height, double(scene.Background.R),
                 double(scene.Background.G), double(scene.Background.B)};
  forShownWindows(scene, display, filter, region, [&](const SceneWindow& w, const RectD& part) {
    shown.Windows.push_back(ShownScene::Shown{w.Id, part, w.FillColor(), w.Changing});
  });
  return shown;
}

namespace {

bool overlap(const RectD& a, const RectD& b) {
  return !RectIsEmpty(a) && !RectIsEmpty(b) && !RectIsEmpty(RectIntersection(a, b));
}

// a minus b, as up to four rectangles.
std::vector<RectD> subtract(const RectD& a, const RectD& b) {
  // Without overlap, a is returned unchanged as one piece.
  if (!overlap(a, b)) return {a};
  const RectD i = RectIntersection(a, b);
  std::vector<RectD> out;
  auto add = [&](double x0, double y0, double x1, double y1) {
    if (x1 > x0 && y1 > y0) out.push_back(RectD{x0, y0, x1 - x0, y1 - y0});
  };
  // Two full-width strips beside the intersection in y, then two strips at the intersection's
  // height to its left and right. Example: a = (0,0,10,10), b = (3,3,4,4) gives (0,0,10,3),
  // (0,7,10,3), (0,3,3,4) and (7,3,3,4), which do not overlap.
  add(a.MinX(), a.MinY(), a.MaxX(), i.MinY());
  add(a.MinX(), i.MaxY(), a.MaxX(), a.MaxY());
  add(a.MinX(), i.MinY(), i.MinX(), i.MaxY());
  add(i.MaxX(), i.MinY(), a.MaxX(), i.MaxY());
  return out;
}

}  // namespace

std::vector<RectD> StreamDirtyRects(const ShownScene* before, const ShownScene& now,
                                    const RectD& region, size_t width, size_t height) {
  std::vector<RectD> dirty;  // global points
  // With no earlier frame, or when region, display or background differ, the whole region is
  // dirty.
  if (!before || before->Frame != now.Frame) {
    dirty.push_back(region);
  } else {
    // Where each window stands in either frame; crowded desktops hold thousands of windows, so
    // no scans.
    std::unordered_map<WindowID, size_t> wasAt, isAt;
    wasAt.reserve(before->Windows.size());
    isAt.reserve(now.Windows.size());
    // emplace keeps the first index if an id appears twice.
    for (size_t i = 0; i < before->Windows.size(); ++i) wasAt.emplace(before->Windows[i].Id, i);
    for (size_t i = 0; i < now.Windows.size(); ++i) isAt.emplace(now.Windows[i].Id, i);
    // A window whose part or fill changed, or that came or went: its old and new parts.
    for (const auto& w : before->Windows) {
      const auto it = isAt.find(w.Id);
      // A window no longer shown dirties its old part.
      if (it == isAt.end()) {
        dirty.push_back(w.Part);
        continue;
      }
      const ShownScene::Shown& o = now.Windows[it->second];
      // A move, resize or recolour dirties both the old and the new part.
      if (o.Part != w.Part || !(o.Fill == w.Fill)) {
        dirty.push_back(w.Part);
        dirty.push_back(o.Part);
      }
    }
    constexpr size_t kNew = static_cast<size_t>(-1);
    // kNew marks windows that were not shown before; they are dirty already and are left out of
    // the stacking checks.
    std::vector<size_t> oldIndex(now.Windows.size(), kNew);
    for (size_t i = 0; i < now.Windows.size(); ++i) {
      const auto it = wasAt.find(now.Windows[i].Id);
      if (it == wasAt.end()) {
        dirty.push_back(now.Windows[i].Part);
      } else {
        oldIndex[i] = it->second;
      }
    }
    // Two overlapping windows that changed places in the order (one raised over the other):
    // the bounds of both, as the window server redraws a window it restacks.
    bool restacked = false;
    for (size_t i = 0, last = 0; i < now.Windows.size() && !restacked; ++i) {
      if (oldIndex[i] == kNew) continue;
      // The old indices of surviving windows must rise along the new order. Example: before
      // [A,B,C], now [B,A,C] gives old indices 1, 0, 2; since 0 < 1, the windows were restacked.
      restacked = oldIndex[i] < last;
      last = oldIndex[i];
    }
    // The pair check is quadratic, so it runs only when a restack was found. A pair counts when
    // the later window (now in front) was earlier before and the two parts overlap.
    for (size_t i = 0; restacked && i < now.Windows.size(); ++i) {
      if (oldIndex[i] == kNew) continue;
      for (size_t j = i + 1; j < now.Windows.size(); ++j) {
        if (oldIndex[j] == kNew || oldIndex[i] < oldIndex[j]) continue;
        if (!overlap(now.Windows[i].Part, now.Windows[j].Part)) continue;
        dirty.push_back(now.Windows[i].Part);
        dirty.push_back(now.Windows[j].Part);
      }
    }
    // The visible part of a `changing` window: its part less every part in front of it.
    for (size_t i = 0; i < now.Windows.size(); ++i) {
      // A Changing window repaints every frame, so what can be seen of it is dirty even when
      // nothing else moved.
      if (!now.Windows[i].Changing) continue;
      const RectD& part = now.Windows[i].Part;
      std::vector<RectD> visible = {part};
      for (size_t j = i + 1; j < now.Windows.size() && !visible.empty(); ++j) {
        const RectD& front = now.Windows[j].Part;
        // Front parts that miss the whole window part are skipped before any splitting is done.
        if (!overlap(part, front)) continue;
        std::vector<RectD> next;
        for (const RectD& v : visible) {
          for (const RectD& piece : subtract(v, front)) next.push_back(piece);
        }
        visible.swap(next);
      }
      dirty.insert(dirty.end(), visible.begin(), visible.end());
    }
  }
  // In the frame's pixels, outward to whole pixels, clipped to the frame.
  std::vector<RectD> out;
  // A degenerate region would divide by zero, so it yields no rects.
  if (!(region.Width > 0) || !(region.Height > 0)) return out;
  const double sx = static_cast<double>(width) / region.Width;
  const double sy = static_cast<double>(height) / region.Height;
  for (const RectD& r : dirty) {
    if (RectIsEmpty(r)) continue;
    // Rounds outward so every partly touched pixel is included. Example: region x 0, width 100
    // points over 200 pixels (sx = 2), rect 10.2 to 20.3 gives x0 = floor(20.4) = 20 and x1 =
    // ceil(40.6) = 41.
    const double x0 = std::max(0.0, std::floor((r.MinX() - region.X) * sx));
    const double y0 = std::max(0.0, std::floor((r.MinY() - region.Y) * sy));
    const double x1 = std::min(double(width), std::ceil((r.MaxX() - region.X) * sx));
    const double y1 = std::min(double(height), std::ceil((r.MaxY() - region.Y) * sy));
    // Pieces wholly outside the frame drop out here; overlapping or repeated rects are not merged.
    if (x1 > x0 && y1 > y0) out.push_back(RectD{x0, y0, x1 - x0, y1 - y0});
  }
  return out;
}

}  // namespace ovel::platform::sim

#include "platform/sim/sim_stream_pacing.h"

#include <algorithm>

namespace ovel::platform::sim {
namespace {

bool visible(const SceneWindow& w) { return w.Onscreen && w.Alpha > 0; }

bool listed(const ContentFilter& filter, WindowID id) {
  return std::any_of(filter.Windows.begin(), filter.Windows.end(),
                     [&](const ShareableWindow& w) { return w.WindowId == id; });
}

// The windows the stream shows, back to front, with the part of each it shows.
template <typename Visit>
void forShownWindows(const Scene& scene, const SceneDisplay& display, const ContentFilter& filter,
                     const RectD& region, Visit visit) {
  const RectD shown = RectIntersection(region, display.Frame);
  if (RectIsEmpty(shown)) return;
  const bool including = filter.FilterKind == ContentFilter::Kind::kDisplayIncludingWindows;
  for (auto it = scene.Windows.rbegin(); it != scene.Windows.rend(); ++it) {
    if (!visible(*it) || listed(filter, it->Id) != including) continue;
    const RectD part = RectIntersection(it->Frame, shown);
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
                                               FrameStatus status, base::TimePoint displayed) {
  SampleBuffer::Options o;
  o.Status = status;
  o.DisplayTime = displayed;
  if (status == FrameStatus::kComplete) o.Image = std::move(frame);
  return SampleBuffer::Create(std::move(o));
}

}  // namespace ovel::platform::sim

#include "capture/windows/overlay.h"

#include <array>
#include <string>

#include "capture/windows/ax_rects.h"
#include "capture/windows/enumerator.h"
#include "capture/windows/geometry_cache.h"
#include "capture/windows/overlay_scan.h"
#include "capture/windows/switches.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

constexpr std::array<const char*, 8> kFlagNames = {
    "Spotlight", "ScreenshotToolbar", "AppSwitcher", "MissionControl",
    "Siri",      "Notification",      "ControlCenter", "QuickLook"};

// Turns native rectangles (global points) into rectangles relative to the virtual origin. The
// origin is read only when there is something to convert.
std::vector<base::Rect> relativeToOrigin(const std::vector<platform::RectD>& rects, int n) {
  std::vector<base::Rect> out;
  if (n <= 0) return out;
  const Point origin = getVirtualOriginCached();
  for (int i = 0; i < n; ++i) {
    const platform::RectD& r = rects[static_cast<size_t>(i)];
    const platformRect b{r.X, r.Y, r.Width, r.Height};
    if (truncToInt(b.Width) <= 0 || truncToInt(b.Height) <= 0) continue;
    out.push_back(relativeBounds(b, origin.X, origin.Y));
  }
  return out;
}

template <typename Lookup>
std::vector<base::Rect> lookUp(int max, Lookup lookup) {
  if (max <= 0) return {};
  std::vector<platform::RectD> rects(static_cast<size_t>(max));
  return relativeToOrigin(rects, lookup(rects.data(), max));
}

// The platform's on-screen list as scan entries; nullopt when there is no list.
std::optional<std::vector<overlayEntry>> platformEntries() {
  const std::optional<platform::WindowInfoList> list = getWindowList();
  if (!list) return std::nullopt;
  std::vector<overlayEntry> entries;
  entries.reserve(list->size());
  for (const std::optional<platform::WindowInfo>& info : *list) {
    if (!info) continue;
    overlayEntry e;
    const int pid = getWindowOwnerPID(*info);
    e.Owner = getOwnerName(*info);
    e.BundleID = getBundleIDForPID(pid);
    e.Layer = getWindowLayer(*info);
    const platform::RectD b = getBoundsValue(*info);
    e.Bounds = platformRect{b.X, b.Y, b.Width, b.Height};
    e.Title = getWindowName(*info);
    entries.push_back(std::move(e));
  }
  return entries;
}

// An injected source's entries, moved back into global points; nullopt when it has none.
std::optional<std::vector<overlayEntry>> injectedEntries(const OverlaySources& sources,
                                                         Point origin) {
  if (!sources.windowSource) return std::nullopt;
  std::vector<OverlayWindowEntry> injected = sources.windowSource();
  if (injected.empty()) return std::nullopt;
  std::vector<overlayEntry> entries;
  entries.reserve(injected.size());
  for (OverlayWindowEntry& in : injected) {
    const base::Rect g = in.Bounds.Offset(origin.X, origin.Y);
    entries.push_back(overlayEntry{std::move(in.BundleID), std::move(in.Owner),
                                   std::move(in.Title), in.Layer,
                                   platformRect{static_cast<double>(g.Left),
                                                static_cast<double>(g.Top),
                                                static_cast<double>(g.Width()),
                                                static_cast<double>(g.Height())}});
  }
  return entries;
}

struct scanInputs {
  Point origin;
  Size size;
  std::optional<std::vector<overlayEntry>> entries;
};

scanInputs readInputs(const OverlaySources& sources) {
  scanInputs in;
  in.origin = sources.origin ? *sources.origin : getVirtualOriginCached();
  in.size = sources.size ? *sources.size : getVirtualSizeCached();
  in.entries = injectedEntries(sources, in.origin);
  if (!in.entries) in.entries = platformEntries();
  return in;
}

axLookups lookupsFor(const OverlaySources& sources) {
  axLookups ax;
  ax.qlServices = sources.axQLServicesProvider ? sources.axQLServicesProvider
                                               : OverlaySources::RectsProvider(axRectsForQuickLookServices);
  ax.finderQuickLook = sources.axFinderQuickLookProvider
                           ? sources.axFinderQuickLookProvider
                           : OverlaySources::RectsProvider(axRectsForFinderQuickLook);
  ax.spotlight = sources.axSpotlightProvider
                     ? sources.axSpotlightProvider
                     : OverlaySources::RectsProvider(
                           [](int max) { return axRectsForBundle("com.apple.Spotlight", max); });
  ax.forBundle = axRectsForBundle;
  return ax;
}

}  // namespace

std::vector<base::Rect> axRectsForBundle(std::string_view bundleID, int max) {
  if (bundleID.empty()) return {};
  const std::string id(bundleID);
  return lookUp(max, [&](platform::RectD* out, int m) { return axGetRectsForBundle(id.c_str(), out, m); });
}

std::vector<base::Rect> axRectsForQuickLookServices(int max) {
  return lookUp(max, axGetRectsForQuickLookServices);
}

std::vector<base::Rect> axRectsForFinderQuickLook(int max) {
  return lookUp(max, axGetRectsForFinderQuickLook);
}

base::Result<uint32_t> DetectSystemOverlays() { return DetectSystemOverlays(OverlaySources{}); }

base::Result<uint32_t> DetectSystemOverlays(const OverlaySources& sources) {
  const scanInputs in = readInputs(sources);
  if (!in.entries) return ErrWindowList();
  return scanOverlayFlags(*in.entries, in.origin, in.size);
}

base::Result<OverlayDetection> DetectSystemOverlaysDetailed() {
  return DetectSystemOverlaysDetailed(OverlaySources{});
}

base::Result<OverlayDetection> DetectSystemOverlaysDetailed(const OverlaySources& sources) {
  const scanInputs in = readInputs(sources);
  if (!in.entries) return ErrWindowList();
  return scanOverlaysDetailed(*in.entries, in.origin, in.size, redactNotificationsEnabled(),
                              lookupsFor(sources));
}

std::vector<std::string> OverlayFlagNames(uint32_t flags) {
  std::vector<std::string> names;
  for (size_t bit = 0; bit < kFlagNames.size(); ++bit) {
    if (flags & (1u << bit)) names.emplace_back(kFlagNames[bit]);
  }
  return names;
}

}  // namespace ovel::capture::windows

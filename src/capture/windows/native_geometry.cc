// The native side of the virtual-desktop geometry: the rectangle cache and the pixel size.
#include <memory>
#include <mutex>

#include "capture/windows/filters.h"
#include "capture/windows/native_platform.h"
#include "capture/windows/virtual_rect_cache.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

struct nativeGeometry {
  std::mutex mu;
  std::shared_ptr<VirtualRectCache> cache;  // guarded by mu; made on first use
};

nativeGeometry& geometryState() {
  static nativeGeometry g;
  return g;
}

// The process's cache, made on first use; null while no dispatch facility is bound.
std::shared_ptr<VirtualRectCache> virtualRectCache() {
  nativeGeometry& g = geometryState();
  std::lock_guard lock(g.mu);
  if (!g.cache) {
    const platform::Platform p = boundPlatform();
    if (p.dispatch == nullptr) return nullptr;
    g.cache = std::make_shared<VirtualRectCache>(p.screen_capture, *p.dispatch);
  }
  return g.cache;
}

}  // namespace

platform::RectD getVirtualRectUsingSC() {
  const std::shared_ptr<VirtualRectCache> cache = virtualRectCache();
  return cache ? cache->Get() : platform::RectD::Zero();
}

void forceRefreshVirtualRectAsync() {
  if (const std::shared_ptr<VirtualRectCache> cache = virtualRectCache()) cache->ForceRefreshAsync();
}

double getVirtualRectCacheAge() {
  const std::shared_ptr<VirtualRectCache> cache = virtualRectCache();
  return cache ? cache->CacheAgeSeconds() : -1.0;
}

void win_getVirtualPixelSize(int* width, int* height) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  platform::Displays* displays = boundPlatform().displays;
  if (displays == nullptr) return;
  const base::Result<std::vector<platform::DisplayID>> list =
      displays->GetActiveDisplayList(platform::kMaxDisplays);
  if (!list.ok() || list->empty()) return;
  platform::RectD acc = platform::RectD::Null();
  size_t taken = 0;
  for (platform::DisplayID id : *list) {
    if (taken++ == platform::kMaxDisplays) break;
    platform::RectD r = displays->DisplayBounds(id);
    if (const std::optional<platform::DisplayMode> mode = displays->CopyDisplayMode(id)) {
      r.Width = static_cast<double>(mode->PixelWidth);
      r.Height = static_cast<double>(mode->PixelHeight);
    }
    acc = platform::RectUnion(acc, r);
  }
  if (platform::RectIsNull(acc)) return;
  if (width != nullptr) *width = truncToInt(acc.Width);
  if (height != nullptr) *height = truncToInt(acc.Height);
}

bool win_isOnAnyDisplay(const platform::RectD& bounds) {
  platform::Displays* displays = boundPlatform().displays;
  if (displays == nullptr || !(bounds.Width > 0) || !(bounds.Height > 0)) return false;
  const base::Result<std::vector<platform::DisplayID>> list =
      displays->GetActiveDisplayList(platform::kMaxDisplays);
  if (!list.ok()) return false;
  for (platform::DisplayID id : *list) {
    const platform::RectD d = displays->DisplayBounds(id);
    const bool overlaps = bounds.X < d.X + d.Width && d.X < bounds.X + bounds.Width &&
                          bounds.Y < d.Y + d.Height && d.Y < bounds.Y + bounds.Height;
    if (overlaps) return true;
  }
  return false;
}

void resetNativeStateForTest() {
  resetDisplayStateForTest();
  nativeGeometry& g = geometryState();
  std::lock_guard lock(g.mu);
  g.cache.reset();
}

}  // namespace ovel::capture::windows

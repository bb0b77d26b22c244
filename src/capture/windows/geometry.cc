#include "capture/windows/geometry.h"

#include <atomic>
#include <cstdint>

#include "capture/windows/filters.h"
#include "capture/windows/geometry_cache.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

// Process-wide: every frame's reads share one view of the desktop.
std::atomic<int64_t> cachedOriginX{0};
std::atomic<int64_t> cachedOriginY{0};
std::atomic<int64_t> cachedWidth{0};
std::atomic<int64_t> cachedHeight{0};
std::atomic<int32_t> cacheValid{0};
std::atomic<int64_t> displayEpoch{0};
std::atomic<int64_t> cachedPixelWidth{0};
std::atomic<int64_t> cachedPixelHeight{0};

int asInt(const std::atomic<int64_t>& v) { return static_cast<int>(v.load()); }

}  // namespace

void refreshVirtualCacheLocked() {
  const platform::RectD r = getVirtualRectUsingSC();
  cachedOriginX.store(truncToInt(r.X));
  cachedOriginY.store(truncToInt(r.Y));
  cachedWidth.store(truncToInt(r.Width));
  cachedHeight.store(truncToInt(r.Height));
  cacheValid.store(1);
}

Point getVirtualOriginCached() {
  if (win_consumeDisplayChanged() != 0) {
    cacheValid.store(0);
    displayEpoch.fetch_add(1);
    cachedPixelWidth.store(0);
    cachedPixelHeight.store(0);
    forceRefreshVirtualRectAsync();
  }
  if (cacheValid.load() != 1) refreshVirtualCacheLocked();
  return Point{asInt(cachedOriginX), asInt(cachedOriginY)};
}

Size getVirtualSizeCached() {
  if (cacheValid.load() != 1) refreshVirtualCacheLocked();
  return Size{asInt(cachedWidth), asInt(cachedHeight)};
}

Size getVirtualPixelSizeCached() {
  const int64_t w = cachedPixelWidth.load();
  const int64_t h = cachedPixelHeight.load();
  if (w > 0 && h > 0) return Size{static_cast<int>(w), static_cast<int>(h)};
  int pw = 0;
  int ph = 0;
  win_getVirtualPixelSize(&pw, &ph);
  pw = pw < 0 ? 0 : pw;
  ph = ph < 0 ? 0 : ph;
  cachedPixelWidth.store(pw);
  cachedPixelHeight.store(ph);
  return Size{pw, ph};
}

void resetPortableGeometryForTest() {
  cacheValid.store(0);
  cachedOriginX.store(0);
  cachedOriginY.store(0);
  cachedWidth.store(0);
  cachedHeight.store(0);
  displayEpoch.store(0);
  cachedPixelWidth.store(0);
  cachedPixelHeight.store(0);
}

Point GetVirtualOrigin() { return getVirtualOriginCached(); }
Size GetVirtualSize() { return getVirtualSizeCached(); }
Size GetVirtualPixelSize() { return getVirtualPixelSizeCached(); }

void ForceRefreshVirtualGeometry() {
  forceRefreshVirtualRectAsync();
  refreshVirtualCacheLocked();
}

int64_t GetDisplayEpoch() { return displayEpoch.load(); }

}  // namespace ovel::capture::windows

#include "capture/windows/filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/strings.h"

namespace ovel::capture::windows {
namespace {

int clampToInt(long long v) {
  return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

constexpr std::array<std::string_view, 8> kBrowserOwners = {
    "Google Chrome", "Chrome", "Safari", "Firefox", "Microsoft Edge", "Arc", "Brave Browser",
    "Opera"};

// Windows narrower or lower than this are utility panels, never the foreground window.
constexpr double kMinForegroundWidth = 100.0;
constexpr double kMinForegroundHeight = 80.0;
constexpr double kMinAlpha = 0.01;
constexpr int kMinListedSide = 12;

}  // namespace

int truncToInt(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(t);
}

base::Rect orderedRect(long long l, long long t, long long r, long long b) {
  return base::Rect{clampToInt(std::min(l, r)), clampToInt(std::min(t, b)),
                    clampToInt(std::max(l, r)), clampToInt(std::max(t, b))};
}

base::Rect rawWindowRect(const platformRect& b) {
  return orderedRect(truncToInt(b.X), truncToInt(b.Y), truncToInt(b.X + b.Width),
                     truncToInt(b.Y + b.Height));
}

base::Rect relativeBounds(const platformRect& b, int originX, int originY) {
  const long long x = static_cast<long long>(truncToInt(b.X)) - originX;
  const long long y = static_cast<long long>(truncToInt(b.Y)) - originY;
  return orderedRect(x, y, x + truncToInt(b.Width), y + truncToInt(b.Height));
}

base::Rect coveringBounds(const platformRect& b, int originX, int originY) {
  auto floorToInt = [](double v) { return truncToInt(std::floor(v)); };
  auto ceilToInt = [](double v) { return truncToInt(std::ceil(v)); };
  return orderedRect(static_cast<long long>(floorToInt(b.X)) - originX,
                     static_cast<long long>(floorToInt(b.Y)) - originY,
                     static_cast<long long>(ceilToInt(b.X + b.Width)) - originX,
                     static_cast<long long>(ceilToInt(b.Y + b.Height)) - originY);
}

base::Rect interiorBounds(const platformRect& b, int originX, int originY) {
  auto floorToInt = [](double v) { return truncToInt(std::floor(v)); };
  auto ceilToInt = [](double v) { return truncToInt(std::ceil(v)); };
  const double l = std::min(b.X, b.X + b.Width), r = std::max(b.X, b.X + b.Width);
  const double t = std::min(b.Y, b.Y + b.Height), bo = std::max(b.Y, b.Y + b.Height);
  const long long left = static_cast<long long>(ceilToInt(l)) - originX;
  const long long top = static_cast<long long>(ceilToInt(t)) - originY;
  const long long right = static_cast<long long>(floorToInt(r)) - originX;
  const long long bottom = static_cast<long long>(floorToInt(bo)) - originY;
  // Narrower than a point: nothing inside, and no corners to swap.
  if (right <= left || bottom <= top) return base::Rect{};
  return orderedRect(left, top, right, bottom);
}

bool hasWholeBounds(const platformRect& b) {
  auto whole = [](double v) { return std::isfinite(v) && std::floor(v) == v; };
  return whole(b.X) && whole(b.Y) && whole(b.X + b.Width) && whole(b.Y + b.Height);
}

bool coversOthers(bool onScreen, double alpha) { return onScreen && !(alpha <= 0.0); }

bool shouldIncludeWindow(int layer, bool onScreen, double alpha, const base::Rect& raw,
                         int originX, int originY, int vWidth, int vHeight) {
  if (layer != 0 || !onScreen) return false;
  if (alpha < kMinAlpha) return false;
  if (raw.Width() <= 0 || raw.Height() <= 0) return false;
  const base::Rect r = orderedRect(static_cast<long long>(raw.Left) - originX,
                                   static_cast<long long>(raw.Top) - originY,
                                   static_cast<long long>(raw.Right) - originX,
                                   static_cast<long long>(raw.Bottom) - originY);
  if (r.Width() < kMinListedSide || r.Height() < kMinListedSide) return false;
  if (vWidth > 0 && vHeight > 0) return r.Overlaps(base::Rect{0, 0, vWidth, vHeight});
  return true;
}

bool isBrowserOwner(std::string_view owner) {
  return std::find(kBrowserOwners.begin(), kBrowserOwners.end(), owner) != kBrowserOwners.end();
}

bool isCapturable(const capturableFacts& f) {
  if (f.Layer != 0) return false;
  if (f.Alpha < kMinAlpha) return false;
  if (f.Width < kMinForegroundWidth || f.Height < kMinForegroundHeight) return false;
  if (f.OwnerName == "screencaptureui" || f.OwnerName == "Screenshot") return false;
  if (!isBrowserOwner(f.OwnerName)) return true;
  // A browser window without a real title is a transient frame (new tab, page still loading).
  return !f.WindowName.empty() && f.WindowName != "Window";
}

fgVerdict shouldAcceptForeground(const Window* w, const fgFilterSettings& settings) {
  if (w == nullptr) return {false, "nil_window"};
  if (w->Bounds.Width() < kMinForegroundWidth || w->Bounds.Height() < kMinForegroundHeight) {
    return {false, "too_small"};
  }
  const std::string_view owner = base::TrimSpace(w->ProcessName);
  if (settings.requireOwner && owner.empty()) return {false, "empty_owner"};
  if (settings.filterBrowserTitles && isBrowserOwner(owner)) {
    const std::string_view title = base::TrimSpace(w->Title);
    if (title.empty() || title == "Window") return {false, "generic_browser_title"};
  }
  return {true, {}};
}

}  // namespace ovel::capture::windows

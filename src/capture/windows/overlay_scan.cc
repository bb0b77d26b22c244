/*
 * Runs the overlay scans on plain window entries, front to back. The quick scan sets flags for the
 * screenshot toolbar, the app switcher, Spotlight and Mission Control, and leaves its loop at the
 * first early-stop bit. The detailed scan drops empty and off-canvas entries and tries Quick Look
 * on every entry. On non-zero layers it then tries notifications and Control Center, and it
 * gathers Dock overlay windows into one union that becomes Mission Control or a redact rectangle.
 * Accessibility fallbacks run last, in a fixed order. Every stored rectangle passes through
 * toImageSpace, which flips it against the desktop height.
 */
#include "capture/windows/overlay_scan.h"

#include <algorithm>

#include "base/strings.h"

namespace ovel::capture::windows {
namespace {

using base::Rect;

// Once any of these bits is set the quick scan stops reading entries, but the Dock-union check
// after its loop still runs on the Dock windows seen so far.
constexpr uint32_t kEarlyStopBits = OverlaySpotlight | OverlayScreenshotToolbar |
                                    OverlayAppSwitcher | OverlayMissionControl | OverlaySiri;

// Notification banners sit in the top-right corner; this is the most of a notification-centre
// window that is taken as the banner itself.
constexpr int kBannerMaxWidth = 420;
// Example: a 380 x 600 notification-centre window gives a corner 380 wide and 110 high at its
// bottom-right, in platform coordinates.
constexpr int kBannerMaxHeight = 110;
// How many rectangles each Accessibility look-up may return.
constexpr int kQLServicesMax = 4;
constexpr int kFinderQuickLookMax = 6;
constexpr int kSpotlightMax = 4;
constexpr int kLastResortMax = 4;

constexpr std::string_view kQuickLookService = "com.apple.quicklook.QuickLookUIService";
constexpr std::string_view kControlCenterBundle = "com.apple.controlcenter";

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Widening before multiplying keeps the area, and the later multiplication by 100 or by the
// threshold, within 64 bits.
int64_t desktopArea(int vWidth, int vHeight) {
  return static_cast<int64_t>(vWidth) * static_cast<int64_t>(vHeight);
}

// Whole percent of the desktop that a w x h rectangle covers (the desktop size must be positive).
int64_t coveragePct(int64_t w, int64_t h, int vWidth, int vHeight) {
  // Integer division truncates: 400 x 100 on a 2000 x 1000 desktop is 40000 * 100 / 2000000 = 2. A
  // zero desktop would divide by zero, so every caller checks the size first.
  return w * h * 100 / desktopArea(vWidth, vHeight);
}

bool missionControlAreaReached(int64_t area, int vWidth, int vHeight) {
  // Compares areas, not whole percents. On 1920 x 1080 the bar is 2073600 * 60 / 100 = 1244160
  // square points.
  return area >= desktopArea(vWidth, vHeight) * missionControlCoverageThresholdPct / 100;
}

bool isSpotlightOwner(const overlayEntry& e) {
  // The bundle identifier must match exactly, while the owner name is compared without regard to
  // ASCII case.
  return e.BundleID == "com.apple.Spotlight" || base::EqualFoldAscii(e.Owner, "Spotlight");
}

// A rectangle from an Accessibility look-up counts when it is not empty and, once the desktop
// size is known, lies at least partly on it.
bool onCanvas(const overlayDetectContext& ctx, const Rect& r) {
  if (r.Empty()) return false;
  // While the desktop size is unknown, any non-empty rectangle is accepted.
  if (ctx.vWidth <= 0 || ctx.vHeight <= 0) return true;
  return r.Overlaps(ctx.canvas);
}

bool controlCenterSizeMatches(const overlayDetectContext& ctx, int w, int h) {
  // On 1920 x 1080 this needs w >= max(137, 120) = 137, h >= max(77, 120) = 120, and truncated
  // coverage under 20%.
  return w >= std::max(ctx.vWidth / 14, 120) && h >= std::max(ctx.vHeight / 14, 120) &&
         coveragePct(w, h, ctx.vWidth, ctx.vHeight) < 20;
}

void appendRects(OverlayDetection& d, const std::vector<Rect>& rects, uint32_t kind) {
  for (const Rect& r : rects) {
    d.RedactRects.push_back(r);
    d.RedactKinds.push_back(kind);
  }
}

void appendQuickLookAXFallback(const overlayDetectContext& ctx, const axLookups& ax,
                               OverlayDetection& d) {
  // Each on-canvas rectangle sets the Quick Look flag and is stored flipped, with Quick Look as
  // its kind.
  auto take = [&](const OverlaySources::RectsProvider& provider, int max) {
    if (!provider) return;
    for (const Rect& r : provider(max)) {
      if (!onCanvas(ctx, r)) continue;
      d.Flags |= OverlayQuickLook;
      appendRects(d, {toImageSpace(r, ctx.vHeight)}, OverlayQuickLook);
    }
  };
  take(ax.qlServices, kQLServicesMax);
  take(ax.finderQuickLook, kFinderQuickLookMax);
}

void appendSpotlightAXFallback(const overlayDetectContext& ctx, const axLookups& ax,
                               OverlayDetection& d) {
  // This fallback sets only the flag and adds no rectangle. It returns at the first rectangle that
  // fits Spotlight's size, or at any on-canvas rectangle while the size is unknown.
  if (!ax.spotlight) return;
  const bool sizeKnown = ctx.vWidth > 0 && ctx.vHeight > 0;
  for (const Rect& r : ax.spotlight(kSpotlightMax)) {
    if (!onCanvas(ctx, r)) continue;
    if (!sizeKnown || spotlightSizeMatches(r.Width(), r.Height(), ctx.vWidth, ctx.vHeight)) {
      d.Flags |= OverlaySpotlight;
      return;
    }
  }
}

// Runs only when no other step found a rectangle; adds rectangles without kinds.
void appendLastResortLookups(const overlayDetectContext& ctx, const axLookups& ax,
                             OverlayDetection& d) {
  if (!ax.forBundle) return;
  // These rectangles get no kinds, so RedactKinds stays shorter than RedactRects.
  for (const Rect& r : ax.forBundle(kQuickLookService, kLastResortMax)) {
    if (!onCanvas(ctx, r)) continue;
    d.Flags |= OverlayQuickLook;
    d.RedactRects.push_back(toImageSpace(r, ctx.vHeight));
  }
  for (const Rect& r : ax.forBundle(kControlCenterBundle, kLastResortMax)) {
    // Control Center rectangles skip the canvas test. When the width is known, the size test
    // applies only if the height is also known, and the right edge must pass three quarters of the
    // width (beyond 1440 on a 1920 desktop).
    if (r.Empty()) continue;
    if (ctx.vWidth > 0) {
      if (ctx.vHeight > 0 && !controlCenterSizeMatches(ctx, r.Width(), r.Height())) continue;
      if (r.Right <= 3 * ctx.vWidth / 4) continue;
    }
    d.Flags |= OverlayControlCenter;
    d.RedactRects.push_back(toImageSpace(r, ctx.vHeight));
  }
}

}  // namespace

overlayDetectContext makeDetectContext(Size size, bool notifsEnabled) {
  overlayDetectContext ctx;
  ctx.vWidth = size.Width;
  ctx.vHeight = size.Height;
  ctx.canvas = orderedRect(0, 0, size.Width, size.Height);
  ctx.notifsEnabled = notifsEnabled;
  return ctx;
}

Rect toImageSpace(const Rect& r, int height) {
  // A non-positive height flips against 0. With height 1000, (10,100)-(50,300) becomes
  // (10,700)-(50,900).
  const long long h = height > 0 ? height : 0;
  return orderedRect(r.Left, h - r.Bottom, r.Right, h - r.Top);
}

Rect entryRect(const overlayEntry& e, Point origin) {
  return relativeBounds(e.Bounds, origin.X, origin.Y);
}

bool spotlightSizeMatches(int w, int h, int vWidth, int vHeight) {
  if (vWidth <= 0 || vHeight <= 0 || w <= 0 || h <= 0) return false;
  // On 1920 x 1080 the bounds come to minW 320, maxW min(1728, 1000) = 1000, maxH min(360, 220) =
  // 220, and h must be at least 30.
  const int minW = std::max(vWidth / 6, 300);
  const int maxW = static_cast<int>(std::min<int64_t>(9LL * vWidth / 10, 1000));
  const int maxH = std::min(vHeight / 3, 220);
  return minW <= w && w <= maxW && 30 <= h && h <= maxH;
}

bool isDockOverlayWindow(const overlayEntry& e) {
  // The Dock bar itself is excluded by its title, compared without regard to ASCII case.
  return e.BundleID == "com.apple.dock" && e.Layer != 0 && !base::EqualFoldAscii(e.Title, "Dock");
}

overlayMatch detectQuickLook(const overlayDetectContext& ctx, std::string_view bundleID,
                             std::string_view owner, std::string_view title, const Rect& r) {
  // All three inputs are lower-cased, so the bundle identifiers below are written in lower case
  // and every test ignores ASCII case.
  const std::string b = base::AsciiToLower(bundleID);
  const std::string o = base::AsciiToLower(owner);
  const std::string t = base::AsciiToLower(title);
  const bool match = b == "com.apple.quicklook.quicklookuiservice" ||
                     b == "com.apple.quicklook.quicklookpreviewuiservice" ||
                     b == "com.apple.viewbridgeauxiliary" || contains(o, "quick look") ||
                     contains(o, "quicklook") || contains(o, "qlmanage") ||
                     contains(o, "viewbridgeauxiliary") || contains(t, "quick look") ||
                     contains(t, "quicklook");
  if (!match) return {};
  return {OverlayQuickLook, {toImageSpace(r, ctx.vHeight)}};
}

overlayMatch detectNotification(const overlayDetectContext& ctx, std::string_view bundleID,
                                std::string_view owner, const Rect& r) {
  // With redaction off, the entry is not claimed here and goes on to the Control Center test.
  if (!ctx.notifsEnabled) return {};
  if (bundleID != "com.apple.notificationcenterui" && !contains(owner, "Notification Center")) {
    return {};
  }
  overlayMatch m{OverlayNotification, {}};
  const int bw = r.Width();
  const int bh = r.Height();
  // A non-positive side falls back to the banner maximum. The max with Left and Top keeps the
  // corner inside the window, so a zero-width window yields an empty corner, which is then
  // dropped.
  const int cw = (bw > 0 && bw < kBannerMaxWidth) ? bw : kBannerMaxWidth;
  const int ch = (bh > 0 && bh < kBannerMaxHeight) ? bh : kBannerMaxHeight;
  const Rect corner{std::max(r.Right - cw, r.Left), std::max(r.Bottom - ch, r.Top), r.Right,
                    r.Bottom};
  if (!corner.Empty()) m.Rects.push_back(toImageSpace(corner, ctx.vHeight));
  const bool sizeKnown = ctx.vWidth > 0 && ctx.vHeight > 0;
  // The whole window is added only when it is small: at most 40% coverage and each side at most
  // 80% of the desktop. On 1920 x 1080, a 400 x 1080 window fails because 1080 > 864, so only its
  // corner is kept.
  if (!sizeKnown || (coveragePct(bw, bh, ctx.vWidth, ctx.vHeight) <= 40 &&
                     bw <= static_cast<int64_t>(ctx.vWidth) * 80 / 100 &&
                     bh <= static_cast<int64_t>(ctx.vHeight) * 80 / 100)) {
    m.Rects.push_back(toImageSpace(r, ctx.vHeight));
  }
  return m;
}

overlayMatch detectControlCenter(const overlayDetectContext& ctx, std::string_view bundleID,
                                 std::string_view owner, std::string_view title, const Rect& r) {
  // Entries owned by SystemUIServer pass this first test as well as Control Center's own bundle.
  if (bundleID != kControlCenterBundle && !base::EqualFoldAscii(owner, "SystemUIServer")) return {};
  if (r.Empty() || ctx.vWidth <= 0 || ctx.vHeight <= 0) return {};
  // The menu-bar item and the screen-recording indicator share the owner but are not the panel.
  if (base::EqualFoldAscii(base::TrimSpace(title), "Control Center")) return {};
  if (contains(title, "Screen Recording") || contains(title, "Screen Capture")) return {};
  if (contains(base::AsciiToLower(owner), "screencapture")) return {};
  if (!controlCenterSizeMatches(ctx, r.Width(), r.Height())) return {};
  // The panel must lie in the right quarter or reach into the top third of the desktop.
  if (!(r.Right > 3 * ctx.vWidth / 4 || r.Top < ctx.vHeight / 3)) return {};
  return {OverlayControlCenter, {toImageSpace(r, ctx.vHeight)}};
}

missionControlResult finalizeMissionControl(const overlayDetectContext& ctx, const Rect& dockUnion,
                                            bool haveUnion) {
  if (!haveUnion || ctx.vWidth <= 0 || ctx.vHeight <= 0) return {};
  const int64_t coverage =
      coveragePct(dockUnion.Width(), dockUnion.Height(), ctx.vWidth, ctx.vHeight);
  // A 1920 x 700 union on 1920 x 1080 covers 64% and sets the flag with no rectangle. A 400 x 300
  // union covers 5% and returns its rectangle with flag 0.
  if (coverage >= missionControlCoverageThresholdPct) {
    return {OverlayMissionControl, {}, static_cast<int>(coverage)};
  }
  if (coverage <= 0) return {};
  return {0, {toImageSpace(dockUnion, ctx.vHeight)}, static_cast<int>(coverage)};
}

uint32_t scanOverlayFlags(const std::vector<overlayEntry>& entries, Point origin, Size size) {
  const int vW = size.Width;
  const int vH = size.Height;
  const bool sizeKnown = vW > 0 && vH > 0;
  uint32_t flags = 0;
  Rect dockUnion;
  bool haveUnion = false;
  for (const overlayEntry& e : entries) {
    // The quick scan sizes come from the truncated platform bounds, while the Dock union uses
    // origin-relative rectangles.
    const int w = truncToInt(e.Bounds.Width);
    const int h = truncToInt(e.Bounds.Height);
    // Each test is skipped once its flag is set.
    if (!(flags & OverlayScreenshotToolbar) && e.BundleID == "com.apple.screencaptureui" &&
        w > 50 && h > 30) {
      flags |= OverlayScreenshotToolbar;
    }
    if (!(flags & OverlayAppSwitcher) && e.BundleID == "com.apple.dock" && e.Layer != 0 &&
        (contains(e.Title, "App Switcher") || contains(e.Title, "Application Switcher"))) {
      flags |= OverlayAppSwitcher;
    }
    if (!(flags & OverlaySpotlight) && isSpotlightOwner(e) &&
        spotlightSizeMatches(w, h, vW, vH)) {
      flags |= OverlaySpotlight;
    }
    if (!(flags & OverlayMissionControl) && sizeKnown && isDockOverlayWindow(e)) {
      const Rect r = entryRect(e, origin);
      if (!r.Empty()) {
        dockUnion = haveUnion ? dockUnion.Union(r) : r;
        haveUnion = true;
        // A single Dock window large enough by itself sets Mission Control at once.
        if (missionControlAreaReached(static_cast<int64_t>(w) * h, vW, vH)) {
          flags |= OverlayMissionControl;
        }
      }
    }
    if (flags & kEarlyStopBits) break;
  }
  // Several Dock windows can make up Mission Control together even when none is large alone.
  if (!(flags & OverlayMissionControl) && haveUnion && sizeKnown &&
      missionControlAreaReached(dockUnion.Area(), vW, vH)) {
    flags |= OverlayMissionControl;
  }
  return flags;
}

OverlayDetection scanOverlaysDetailed(const std::vector<overlayEntry>& entries, Point origin,
                                      Size size, bool notifsEnabled, const axLookups& ax) {
  const overlayDetectContext ctx = makeDetectContext(size, notifsEnabled);
  const bool sizeKnown = ctx.vWidth > 0 && ctx.vHeight > 0;
  OverlayDetection d;
  Rect dockUnion;
  bool haveUnion = false;
  for (const overlayEntry& e : entries) {
    const Rect r = entryRect(e, origin);
    // Entries are dropped when empty, or when the size is known and they lie wholly off the
    // desktop.
    if (r.Empty() || (sizeKnown && !r.Overlaps(ctx.canvas))) continue;
    // The Dock union is grown before the detectors run, so a Dock window also claimed by a
    // detector still counts toward it.
    if (isDockOverlayWindow(e)) {
      dockUnion = haveUnion ? dockUnion.Union(r) : r;
      haveUnion = true;
    }
    // Quick Look is tested at every layer, layer 0 included. Each continue stops an entry from
    // adding more than one kind.
    if (overlayMatch m = detectQuickLook(ctx, e.BundleID, e.Owner, e.Title, r); m.Flag != 0) {
      d.Flags |= m.Flag;
      appendRects(d, m.Rects, m.Flag);
      continue;
    }
    if (e.Layer == 0) continue;
    if (overlayMatch m = detectNotification(ctx, e.BundleID, e.Owner, r); m.Flag != 0) {
      d.Flags |= m.Flag;
      appendRects(d, m.Rects, m.Flag);
      continue;
    }
    if (overlayMatch m = detectControlCenter(ctx, e.BundleID, e.Owner, e.Title, r); m.Flag != 0) {
      d.Flags |= m.Flag;
      appendRects(d, m.Rects, m.Flag);
    }
  }

  missionControlResult mc = finalizeMissionControl(ctx, dockUnion, haveUnion);
  // CoveragePct stays 0 unless the union covered at least one whole percent.
  if (mc.Coverage > 0) d.CoveragePct = mc.Coverage;
  d.Flags |= mc.Flag;
  // A below-threshold union rectangle is stored with the Mission Control kind even though the flag
  // stays clear.
  appendRects(d, mc.Rects, OverlayMissionControl);

  if (!(d.Flags & OverlayQuickLook)) appendQuickLookAXFallback(ctx, ax, d);
  if (!(d.Flags & OverlaySpotlight)) appendSpotlightAXFallback(ctx, ax, d);
  // The last-resort step runs only when no step added a rectangle. Because the Spotlight fallback
  // adds none, it can still run after Spotlight was flagged.
  if (d.RedactRects.empty()) appendLastResortLookups(ctx, ax, d);
  return d;
}

}  // namespace ovel::capture::windows

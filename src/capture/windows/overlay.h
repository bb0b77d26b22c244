// System-overlay detection: which system surfaces (Spotlight, the screenshot toolbar, the
// application switcher, Mission Control, notification banners, Control Center, Quick Look) are on
// screen, and which rectangles of a whole-desktop frame must be blacked out because of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rect.h"
#include "capture/windows/geometry.h"

namespace ovel::capture::windows {

inline constexpr uint32_t OverlayNone = 0;
inline constexpr uint32_t OverlaySpotlight = 1;
inline constexpr uint32_t OverlayScreenshotToolbar = 2;
inline constexpr uint32_t OverlayAppSwitcher = 4;
inline constexpr uint32_t OverlayMissionControl = 8;
inline constexpr uint32_t OverlaySiri = 16;  // named for log lines; nothing sets it
inline constexpr uint32_t OverlayNotification = 32;
inline constexpr uint32_t OverlayControlCenter = 64;
inline constexpr uint32_t OverlayQuickLook = 128;

// Share of the virtual desktop, in whole percent, the Dock's overlay windows cover in Mission
// Control.
inline constexpr int missionControlCoverageThresholdPct = 60;

// One detailed scan. RedactRects are virtual-desktop rectangles flipped against the cached virtual
// height (y becomes height - y). RedactKinds holds each rectangle's flag, or is empty when every
// rectangle came from the last-resort Accessibility look-ups.
struct OverlayDetection {
  uint32_t Flags = 0;
  std::vector<base::Rect> RedactRects;
  std::vector<uint32_t> RedactKinds;
  int CoveragePct = 0;

  friend bool operator==(const OverlayDetection&, const OverlayDetection&) = default;
};

// One window-list entry as a replacement window source hands it in: bounds in whole points
// relative to the virtual-desktop origin.
struct OverlayWindowEntry {
  std::string BundleID;
  std::string Owner;
  std::string Title;
  int Layer = 0;
  base::Rect Bounds;
};

// Replaceable inputs of the scans; an unset member means the platform (the agent sets none).
struct OverlaySources {
  // Rectangles relative to the virtual origin, at most `max` of them.
  using RectsProvider = std::function<std::vector<base::Rect>(int max)>;

  RectsProvider axQLServicesProvider;       // Quick Look service windows
  RectsProvider axFinderQuickLookProvider;  // the Finder's Quick Look panels
  RectsProvider axSpotlightProvider;        // Spotlight's windows
  // Entries front to back; an empty answer falls back to the platform list.
  std::function<std::vector<OverlayWindowEntry>()> windowSource;
  // Fixed geometry in place of the cached virtual-desktop origin and size.
  std::optional<Point> origin;
  std::optional<Size> size;
};

// The quick scan before a capture: flags 1, 2, 4 and 8 only; stops at the first window that sets
// one. Fails with "failed to get window list from CGWindowListCopyWindowInfo". Capture loop only.
base::Result<uint32_t> DetectSystemOverlays();
base::Result<uint32_t> DetectSystemOverlays(const OverlaySources& sources);

// The full scan after a capture: flags 1 (Accessibility only), 8, 32, 64 and 128 with the
// rectangles to black out. Fails like DetectSystemOverlays. Blocks on Accessibility look-ups.
base::Result<OverlayDetection> DetectSystemOverlaysDetailed();
base::Result<OverlayDetection> DetectSystemOverlaysDetailed(const OverlaySources& sources);

// The names of the set bits, lowest first, without "Overlay" ("Spotlight", "Notification", ...);
// bits above OverlayQuickLook are ignored.
std::vector<std::string> OverlayFlagNames(uint32_t flags);

}  // namespace ovel::capture::windows

// The window server's window list (CGWindowListCopyWindowInfo): one record per window, front to
// back. Every key of a record may be missing, an entry may be null and the whole list may be null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen_capture.h"

namespace ovel::platform {

// Options of CopyWindowListInfo (may be or'ed).
enum WindowListOption : uint32_t {
  kWindowListOptionAll = 0,
  kWindowListOptionOnScreenOnly = 1 << 0,
  kWindowListOptionOnScreenAboveWindow = 1 << 1,
  kWindowListOptionOnScreenBelowWindow = 1 << 2,
  kWindowListOptionIncludingWindow = 1 << 3,
  kWindowListExcludeDesktopElements = 1 << 4,
};
inline constexpr WindowID kNullWindowID = 0;

// One window record; each member stands for the key of the same name and is empty when missing.
struct WindowInfo {
  std::optional<int64_t> Number;        // kCGWindowNumber
  std::optional<int64_t> OwnerPID;      // kCGWindowOwnerPID
  std::optional<int64_t> Layer;         // kCGWindowLayer
  std::optional<double> Alpha;          // kCGWindowAlpha
  std::optional<RectD> Bounds;          // kCGWindowBounds, global points
  std::optional<bool> IsOnscreen;       // kCGWindowIsOnscreen
  std::optional<std::string> OwnerName; // kCGWindowOwnerName
  std::optional<std::string> Name;      // kCGWindowName

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

using WindowInfoList = std::vector<std::optional<WindowInfo>>;  // a null entry is std::nullopt

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The records selected by options, front to back; nullopt when the system gives no list.
  // Any thread; each call builds a fresh list.
  virtual std::optional<WindowInfoList> CopyWindowListInfo(uint32_t options,
                                                           WindowID relative_to) = 0;
};

}  // namespace ovel::platform

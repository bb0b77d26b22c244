// Displays (CoreGraphics): the active display list, display bounds, the current mode's pixel size
// and display reconfiguration callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/geometry.h"
#include "platform/screen_capture.h"

namespace ovel::platform {

// The room callers usually give the active display list.
inline constexpr size_t kMaxDisplays = 16;

struct DisplayMode {
  size_t PixelWidth = 0;
  size_t PixelHeight = 0;
};

// Change flags of a reconfiguration callback.
enum DisplayChangeFlags : uint32_t {
  kDisplayBeginConfigurationFlag = 1 << 0,
  kDisplayMovedFlag = 1 << 1,
  kDisplaySetMainFlag = 1 << 2,
  kDisplaySetModeFlag = 1 << 3,
  kDisplayAddFlag = 1 << 4,
  kDisplayRemoveFlag = 1 << 5,
  kDisplayEnabledFlag = 1 << 8,
  kDisplayDisabledFlag = 1 << 9,
  kDisplayDesktopShapeChangedFlag = 1 << 12,
};

// Called once with kDisplayBeginConfigurationFlag before a change and once after it, for each
// display concerned, on a platform thread (never the main thread).
using ReconfigurationCallback = std::function<void(DisplayID display, uint32_t flags)>;
using ReconfigurationToken = uint64_t;

class Displays {
 public:
  virtual ~Displays() = default;

  // The active displays in the system's order (the main display first), at most max_displays.
  // Fails when the system cannot answer.
  virtual base::Result<std::vector<DisplayID>> GetActiveDisplayList(size_t max_displays) = 0;
  // A display's frame in global points; the zero rectangle for an unknown display.
  virtual RectD DisplayBounds(DisplayID display) = 0;
  // The display's current mode; absent for an unknown display or one without a mode.
  virtual std::optional<DisplayMode> CopyDisplayMode(DisplayID display) = 0;

  // Registers callback for every later reconfiguration; returns its token (never 0).
  virtual ReconfigurationToken RegisterReconfigurationCallback(ReconfigurationCallback cb) = 0;
  // Removes a registration. When it returns (from any thread but the callback's own), the
  // callback is not running and will not run again. Unknown tokens are ignored.
  virtual void RemoveReconfigurationCallback(ReconfigurationToken token) = 0;
};

}  // namespace ovel::platform

// One on-screen window as the inventory reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/rect.h"

namespace ovel::capture::windows {

// How far apart two windows' platform bounds may lie, each edge, and still count as twins: the
// address lookup accepts windows within a point of the bounds it is given, and those bounds are
// already truncated to whole points.
inline constexpr double kTwinTolerance = 2.0;

struct Window {
  uint32_t ID = 0;        // the platform's window number
  int OwnerPID = 0;       // 0 when the record has none
  std::string BundleID;   // empty when the owner has no running application or no identifier
  // The owner has an identifier that could not be read whole (longer than the read limit, or
  // holding a NUL): the window is refused, and its process name never stands in for it.
  bool BundleIDUnreadable = false;
  std::string ProcessName;
  std::string Title;
  base::Rect Bounds;      // whole points relative to the virtual-desktop origin
  // The whole points wholly inside the window when its platform bounds are not whole (Bounds then
  // holds every point it touches); absent when Bounds are its exact bounds. What an allowed
  // window may uncover in the mask.
  std::optional<base::Rect> Interior;
  // Another window of the same application in the same read of the platform's list, on screen or
  // not, has this title and these bounds (within kTwinTolerance): an address read by title and
  // bounds could be the other's, so none is trusted for this window.
  bool Twinned = false;
  int ZOrder = 0;         // index in the platform's front-to-back list; 0 for the foreground window

  friend bool operator==(const Window&, const Window&) = default;
};

}  // namespace ovel::capture::windows

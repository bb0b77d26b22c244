// One on-screen window as the inventory reports it.
#pragma once

#include <cstdint>
#include <string>

#include "base/rect.h"

namespace ovel::capture::windows {

struct Window {
  uint32_t ID = 0;        // the platform's window number
  int OwnerPID = 0;       // 0 when the record has none
  std::string BundleID;   // empty when the owner has no running application or no identifier
  std::string ProcessName;
  std::string Title;
  base::Rect Bounds;      // whole points relative to the virtual-desktop origin
  int ZOrder = 0;         // index in the platform's front-to-back list; 0 for the foreground window

  friend bool operator==(const Window&, const Window&) = default;
};

}  // namespace ovel::capture::windows

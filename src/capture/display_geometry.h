// The capture side's view of the virtual-desktop geometry, so restarts, geometry tracking and the
// strategies can be driven by a fake in tests.
#pragma once

#include <cstdint>

#include "capture/windows/geometry.h"

namespace ovel::capture {

class DisplayGeometry {
 public:
  virtual ~DisplayGeometry() = default;
  // Asks for a fresh reading of the display geometry. Any thread.
  virtual void ForceRefresh() = 0;
  // Counter of display reconfigurations seen so far.
  virtual int64_t GetDisplayEpoch() = 0;
  // Origin of the virtual desktop in global points.
  virtual windows::Point GetVirtualOrigin() = 0;
  // Size in pixels; 0 while not known yet.
  virtual windows::Size GetVirtualPixelSize() = 0;
  // Size in points; 0 while not known yet.
  virtual windows::Size GetVirtualSize() = 0;
};

// Forwards one to one to the cached geometry of the window inventory. Stateless; any thread.
class DefaultDisplayGeometry final : public DisplayGeometry {
 public:
  void ForceRefresh() override;
  int64_t GetDisplayEpoch() override;
  windows::Point GetVirtualOrigin() override;
  windows::Size GetVirtualPixelSize() override;
  windows::Size GetVirtualSize() override;
};

}  // namespace ovel::capture

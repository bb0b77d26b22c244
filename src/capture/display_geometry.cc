#include "capture/display_geometry.h"

namespace ovel::capture {

void DefaultDisplayGeometry::ForceRefresh() { windows::ForceRefreshVirtualGeometry(); }
int64_t DefaultDisplayGeometry::GetDisplayEpoch() { return windows::GetDisplayEpoch(); }
windows::Point DefaultDisplayGeometry::GetVirtualOrigin() { return windows::GetVirtualOrigin(); }
windows::Size DefaultDisplayGeometry::GetVirtualPixelSize() {
  return windows::GetVirtualPixelSize();
}
windows::Size DefaultDisplayGeometry::GetVirtualSize() { return windows::GetVirtualSize(); }

}  // namespace ovel::capture

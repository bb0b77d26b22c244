// A DisplayGeometry whose readings the test sets; safe to read from restart workers.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/display_geometry.h"

namespace ovel::capture::testing {

class FakeDisplayGeometry final : public DisplayGeometry {
 public:
  void ForceRefresh() override { ++refreshes; }
  int64_t GetDisplayEpoch() override { return epoch; }
  windows::Point GetVirtualOrigin() override { return {originX, originY}; }
  windows::Size GetVirtualPixelSize() override { return {pixelW, pixelH}; }
  windows::Size GetVirtualSize() override { return {sizeW, sizeH}; }

  void SetSize(int w, int h) { sizeW = w, sizeH = h; }
  void SetOrigin(int x, int y) { originX = x, originY = y; }
  void SetPixels(int w, int h) { pixelW = w, pixelH = h; }

  std::atomic<int> refreshes{0};
  std::atomic<int64_t> epoch{0};
  std::atomic<int> originX{0}, originY{0};
  std::atomic<int> sizeW{1440}, sizeH{900};
  std::atomic<int> pixelW{2880}, pixelH{1800};
};

}  // namespace ovel::capture::testing

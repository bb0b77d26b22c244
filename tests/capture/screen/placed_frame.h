// A complete frame of pixels held at a place of a composed image, for the snapshot tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "capture/screen/display_delegate.h"
#include "platform/sample_buffer.h"

namespace ovel::capture::screen::testing {

// pixels as a held complete frame whose top-left pixel lands at (ox, oy), copy_w x copy_h of it.
inline std::pair<HeldFrame, DelegatePlacement> PlacedFrame(
    std::shared_ptr<platform::PixelBuffer> pixels, uint64_t ox, uint64_t oy, uint64_t copy_w,
    uint64_t copy_h) {
  HeldFrame f;
  f.sample = platform::SampleBuffer::Create({true, true, 1, std::move(pixels)});
  DelegatePlacement p;
  p.OriginX = ox;
  p.OriginY = oy;
  p.CopyWidth = copy_w;
  p.CopyHeight = copy_h;
  return {f, p};
}

}  // namespace ovel::capture::screen::testing

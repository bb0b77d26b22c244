// The status-bar icon: a template image (black with varying alpha) that the system tints for the
// menu bar's appearance.
#pragma once

#include <cstdint>
#include <span>

namespace ovel::systray::icon {

// The PNG bytes (28 x 36 pixels, 8-bit RGBA); static storage, valid for the life of the process.
std::span<const uint8_t> Data();

}  // namespace ovel::systray::icon

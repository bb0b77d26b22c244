// The platform facilities the inventory's native layer calls, bound once per process. The
// inventory's package functions take no arguments, so the binding and the caches built on it are
// process-wide; the test seam swaps the binding and clears every cache.
#pragma once

#include "platform/platform.h"

namespace ovel::capture::windows {

// Binds the facilities (window server, workspace, Accessibility, screen capture, displays and
// dispatch with its clock) for the life of the process. Call once at start-up, before any
// inventory call. A missing facility makes the calls that need it answer as the platform does on
// failure (no list, no content, no displays).
void SetNativePlatform(const platform::Platform& p);

// Binds p and resets every process-wide cache and guard of the inventory: the native and portable
// geometry caches, the display-changed flag and epoch, the display-callback registration and the
// environment switches. Unregisters a display callback left installed, so call it (with an empty
// Platform) before destroying the facilities bound so far. Tests only, while no other thread uses
// the inventory.
void SetPlatformForTest(const platform::Platform& p);

// The current binding (a copy of the pointers).
platform::Platform boundPlatform();

}  // namespace ovel::capture::windows

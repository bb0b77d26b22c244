// The native side of the input hooks: the process's one event tap, run on the run loop of the
// thread that starts it, and the tap callback that hands each tapped event to goHandleEvent.
// The tap, its run-loop source and that run loop are process-wide, so at most one tap runs.
#pragma once

#include <cstdint>
#include <stop_token>

#include "platform/event_tap.h"

namespace ovel::capture::hooks {

// Left, right and other mouse-up and key-down events.
inline constexpr uint64_t kTapEventMask = 0x4000414;

// Whether a tap could be created now; the probe tap is released at once. Any thread.
bool hasInputPermission(platform::EventTaps& taps);
// The same test as hasInputPermission; the system shows no prompt for it.
bool requestInputPermission(platform::EventTaps& taps);

// Creates the tap for `handle` and runs it on the calling thread's run loop until stopTap(handle)
// or the platform ends the loop; the tap is released before it returns. False at once when the
// tap or its source cannot be made, or `stop` was requested before the tap was set up; true at
// once when a tap already runs.
bool startTapWithHandle(platform::EventTaps& taps, uint64_t handle, std::stop_token stop);
// Ends and releases the tap of `handle`; does nothing when no tap of that handle runs (another
// handle's tap keeps running). Any thread.
void stopTap(uint64_t handle);

// The tap's callback, on the tap's thread: re-enables the tap after the system disabled it and
// passes every other event to goHandleEvent. Events pass on unchanged.
void tapCallback(uint32_t type, const platform::Event& event, uint64_t handle);

// Converts and queues one tapped event for the hooks object registered under `handle`; drops it
// when there is none or it is not running. Never blocks, never throws. Defined by the hooks layer.
void goHandleEvent(uint32_t type, double x, double y, int64_t keyCode, uint64_t flags,
                   uint64_t handle);

// Stops and forgets any tap. Tests only.
void resetEventHooksForTest();

}  // namespace ovel::capture::hooks

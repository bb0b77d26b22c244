// Event taps and run loops (CoreGraphics and CoreFoundation): a tap observes input events
// system-wide and delivers them on the thread that runs the run loop holding the tap's source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/geometry.h"

namespace ovel::platform {

enum EventType : uint32_t {
  kEventLeftMouseDown = 1,
  kEventLeftMouseUp = 2,
  kEventRightMouseDown = 3,
  kEventRightMouseUp = 4,
  kEventKeyDown = 10,
  kEventKeyUp = 11,
  kEventOtherMouseUp = 26,
  kEventTapDisabledByTimeout = 0xFFFFFFFE,
  kEventTapDisabledByUserInput = 0xFFFFFFFF,
};

// The bit of one event type in an event mask.
constexpr uint64_t EventMaskBit(uint32_t type) { return uint64_t{1} << type; }

inline constexpr uint64_t kEventFlagMaskShift = 0x20000;
inline constexpr uint64_t kEventFlagMaskControl = 0x40000;
inline constexpr uint64_t kEventFlagMaskAlternate = 0x80000;
inline constexpr uint64_t kEventFlagMaskCommand = 0x100000;

// Integer field numbers of GetIntegerValueField.
inline constexpr int kKeyboardEventKeycode = 9;

// One input event.
struct Event {
  uint32_t Type = 0;
  PointD Location;      // global points, as doubles
  uint64_t Flags = 0;   // modifier flags
  int64_t Keycode = 0;  // macOS virtual key code of a key event

  // The integer field; 0 for fields this event does not carry.
  int64_t GetIntegerValueField(int field) const {
    return field == kKeyboardEventKeycode ? Keycode : 0;
  }
};

enum class EventTapLocation : uint32_t { kHID = 0, kSession = 1, kAnnotatedSession = 2 };
enum class EventTapPlacement : uint32_t { kHeadInsert = 0, kTailAppend = 1 };
enum class EventTapOptions : uint32_t { kDefault = 0, kListenOnly = 1 };

// Called for every tapped event, and with kEventTapDisabledByTimeout or
// kEventTapDisabledByUserInput when the system disables the tap. Runs on the thread that runs
// the tap's run loop; events pass on unchanged.
using EventTapCallback = std::function<void(uint32_t type, const Event& event)>;

// A created tap (the platform's mach port). Releasing the last reference removes it.
class EventTap {
 public:
  virtual ~EventTap() = default;
  // Enables or disables delivery. Any thread.
  virtual void Enable(bool enable) = 0;
  virtual bool IsEnabled() const = 0;
};

// What a run loop serves; made from a tap.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
};

// A thread's run loop.
class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Adds source (in the common modes). Any thread.
  virtual void AddSource(std::shared_ptr<RunLoopSource> source) = 0;
  // Serves the sources on the calling thread until Stop(). Returns at once when the loop has no
  // source, or when a Stop() came while it was not running (the stop is kept for the next run).
  virtual void Run() = 0;
  // Ends the current (or next) Run. Any thread.
  virtual void Stop() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;

  // A tap for the event types in mask; null when the process may not observe input (no Input
  // Monitoring permission). Delivery starts once its source runs and the tap is enabled.
  virtual std::shared_ptr<EventTap> CreateTap(EventTapLocation location,
                                              EventTapPlacement placement,
                                              EventTapOptions options, uint64_t event_mask,
                                              EventTapCallback callback) = 0;
  // A run-loop source for tap; null when it cannot be made.
  virtual std::shared_ptr<RunLoopSource> CreateRunLoopSource(
      const std::shared_ptr<EventTap>& tap) = 0;
  // The calling thread's run loop (the same object on every call from one thread).
  virtual std::shared_ptr<RunLoop> CurrentRunLoop() = 0;
};

}  // namespace ovel::platform

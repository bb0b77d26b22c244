// The input hooks as the capture side sees them: a system-wide observer of mouse-button releases
// and Command-key shortcuts that turns each into an Event on a bounded queue.
#pragma once

#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"

namespace ovel::capture::hooks {

// The kind of a user action: one of the two values below.
using EventType = std::string;
inline constexpr std::string_view kEventTypeMouseUp = "MouseUp";
inline constexpr std::string_view kEventTypeCommandKey = "CommandKey";

// One user action. The tap fills Type, TimeUTC and either the mouse fields (Button, X, Y) or the
// key fields (Combo, Key); PID, BundleID, ProcessName and Title are left for others to fill.
struct Event {
  EventType Type;
  base::WallTime TimeUTC{};
  std::string Button;  // "Left", "Right" or "Other" for "MouseUp"
  int X = 0;           // global display points, truncated toward zero
  int Y = 0;
  std::string Combo;   // "Cmd+<key>" when Command was held, else "<key>"
  std::string Key;
  int PID = 0;
  std::string BundleID;
  std::string ProcessName;
  std::string Title;

  friend bool operator==(const Event&, const Event&) = default;
};

// The queue holds this many undelivered events; further events are dropped.
inline constexpr size_t kEventQueueSlots = 256;

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Whether the process may observe input system-wide (Input Monitoring). Any thread.
  virtual base::Result<bool> CheckPermissions() = 0;
  // The receiving side of the event queue; valid for the life of this object. Never closed.
  virtual base::Chan<Event>& Events() = 0;
  // Starts observing input on a worker of its own. Any thread.
  virtual base::Error Start() = 0;
  // Stops observing and joins the worker; safe without (or after a failed) Start. Any thread.
  virtual base::Error Stop() = 0;
};

}  // namespace ovel::capture::hooks

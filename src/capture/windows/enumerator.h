// The window inventory: the on-screen windows front to back, the foreground window and its title,
// and the display-reconfiguration callback. Writes no log lines; failures are errors with fixed
// texts, and the callers decide what to log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/windows/window.h"

namespace ovel::capture::windows {

// "failed to get window list from CGWindowListCopyWindowInfo"
const base::Error& ErrWindowList();
// "no foreground window found"
const base::Error& ErrNoForegroundWindow();

// One read of the platform's window list, both lists front to back with bounds relative to the
// virtual-desktop origin.
struct WindowSnapshot {
  // The windows that pass the inclusion filter, as EnumerateWindows lists them: what the
  // foreground choice, the browser URLs and the metadata rows work with.
  std::vector<Window> Listed;
  // Every on-screen window with alpha above 0, of every layer and size, whatever the filter says:
  // what covers the windows behind it in the mask. Bounds are widened to whole points; a window
  // with fractional bounds also carries its Interior, narrowed to whole points.
  std::vector<Window> OnScreen;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;

  // The on-screen windows that pass the inclusion filter, front to back, bounds relative to the
  // virtual-desktop origin. An empty list is no error; no platform list fails with ErrWindowList.
  virtual base::Result<std::vector<Window>> EnumerateWindows() = 0;
  // Both lists of one platform read; fails as EnumerateWindows does. The default lists the
  // filtered windows twice, for enumerators that know no others.
  virtual base::Result<WindowSnapshot> EnumerateWindowSnapshot();
  // The first capturable window if it passes the acceptance rules; otherwise ErrNoForegroundWindow
  // or "foreground window rejected: <reason>". There is no fallback to the next window.
  virtual base::Result<Window> GetForegroundWindow() = 0;
  // Installs the display-reconfiguration callback once per process; a repeat does nothing.
  virtual void RegisterDisplayCallback() = 0;
  // Removes it if installed; when this returns no callback runs or will run. Never call it from
  // inside the callback.
  virtual void UnregisterDisplayCallback() = 0;
};

// The platform's enumerator. It holds no state: every call reads a fresh window list.
std::unique_ptr<Enumerator> NewWindowEnumerator();

// The first capturable window's title cut to 511 bytes (at a UTF-8 boundary); empty when there is
// none. Applies none of the acceptance rules.
std::string GetForegroundWindowTitle();

// Forgets the display-callback registration (after the native side removed it). Tests only.
void resetDisplayCallbackGuardForTest();

}  // namespace ovel::capture::windows

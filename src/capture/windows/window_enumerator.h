// The inventory's native layer: the only code that calls the platform. It reads window records
// with fixed defaults for missing keys, hands names out in per-thread buffers, keeps the native
// virtual-rectangle cache and the display-changed flag, and runs the Accessibility look-ups.
//
// Strings returned as `const char*` live in a per-thread buffer and stay valid only until the next
// read of the same kind on the same thread: copy them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/geometry.h"
#include "platform/window_list.h"

namespace ovel::capture::windows {

// Per-thread buffer sizes, terminator included.
inline constexpr size_t kNameBufferSize = 2048;      // window and owner names
inline constexpr size_t kBundleIDBufferSize = 512;   // bundle identifiers
inline constexpr size_t kForegroundTitleSize = 512;  // the foreground title

// --- Window list and records ---

// The on-screen list without desktop elements, front to back; nullopt when the platform gives none.
std::optional<platform::WindowInfoList> getWindowList();
// The same with the windows not on screen as well (minimised, hidden, on another Space): the
// on-screen ones in the same order, and only they carry the on-screen key.
std::optional<platform::WindowInfoList> getAllWindowsList();

// Record readers; a missing or unconvertible key reads as 0, 1.0 (alpha), the zero rectangle,
// false or the empty string.
int getWindowNumber(const platform::WindowInfo& w);
int getWindowOwnerPID(const platform::WindowInfo& w);
int getWindowLayer(const platform::WindowInfo& w);
double getWindowAlpha(const platform::WindowInfo& w);
platform::RectD getBoundsValue(const platform::WindowInfo& w);
int isWindowOnScreen(const platform::WindowInfo& w);
// Names in the per-thread name buffer, cut to 2047 bytes at a UTF-8 character boundary.
const char* getOwnerName(const platform::WindowInfo& w);
const char* getWindowName(const platform::WindowInfo& w);
// What reading a running application's bundle identifier found.
enum class bundleIDRead {
  kNone,        // no running application with that pid, or one without an identifier
  kRead,        // the whole identifier
  kUnreadable,  // an empty identifier, one that does not fit the buffer, or one a NUL would cut
};
// Reads the bundle identifier of the running application with this pid into the per-thread
// bundle buffer and points *id at it (never null): the identifier for kRead, "" otherwise.
bundleIDRead readBundleIDForPID(int pid, const char** id);
// The identifier as readBundleIDForPID reads it; "" unless it was read whole.
const char* getBundleIDForPID(int pid);

// How many other records of list have the same owner pid, the same name and bounds within
// kTwinTolerance (position and size) as list[index]; 0 for a null or missing record.
int win_countTwins(const platform::WindowInfoList& list, size_t index);
// For every record of list at once, whether win_countTwins would find a twin: sorted by owner,
// name and position, so a list of thousands of windows takes about n log n.
std::vector<bool> win_markTwins(const platform::WindowInfoList& list);

// The native foreground test; a null record is not capturable.
bool isCapturableWindow(const platform::WindowInfo* w);

// Fills the outputs (each may be null) from the first capturable window on screen: number, pid,
// bounds, its name and owner name cut to capacity - 1 bytes at a UTF-8 boundary, and its twins in
// the same read of the list of every window, on screen or not (win_countTwins). All outputs are
// empty (0, the zero rectangle, "") when there is no list or no capturable window.
void win_getForegroundWindowInfo(uint32_t* id, int* pid, platform::RectD* bounds, char* title,
                                 size_t titleCapacity, char* owner, size_t ownerCapacity,
                                 int* twins = nullptr);
// The first capturable window's name, cut to 511 bytes at a UTF-8 boundary, in a per-thread
// buffer; "" when there is none.
const char* getForegroundWindowTitle();

// --- Display reconfiguration ---

// Installs win_displayReconfigCallback (once; a second call does nothing).
void win_registerDisplayCallback();
// Removes it. When this returns the callback is not running and will not run again (unless
// called from inside the callback itself, which cannot wait for itself).
void win_unregisterDisplayCallback();
// Sets the display-changed flag; every display and phase counts.
void win_displayReconfigCallback(uint32_t display, uint32_t flags);
// The flag's value; clears it in the same atomic step.
int win_consumeDisplayChanged();
// Runs hook inside every display callback after the flag is set (empty: none). Tests only.
void setDisplayCallbackHookForTest(std::function<void()> hook);

// --- Virtual-desktop rectangle and pixel size ---

// The cached virtual rectangle (global points); see VirtualRectCache.
platform::RectD getVirtualRectUsingSC();
// Marks the native cache stale and queues an update; returns at once.
void forceRefreshVirtualRectAsync();
// Age of the native cache in seconds, -1 before the first stored rectangle.
double getVirtualRectCacheAge();
// The pixel size of the bounding box of the active displays (at most 16) placed at their point
// origins with their current modes' pixel sizes; (0, 0) with no display or on error.
void win_getVirtualPixelSize(int* width, int* height);

// Whether any part of bounds (global points) lies on an active display, read live from the
// display list; false when the list cannot be read.
bool win_isOnAnyDisplay(const platform::RectD& bounds);

// --- Accessibility look-ups (rectangles in global points; each returns how many it wrote) ---

int axGetRectsForBundle(const char* bundleID, platform::RectD* out, int max);
// Windows of the bundle's first application that pass the subrole filter (equal ignoring case)
// and the title filter (contains, ignoring case); a null filter is not applied.
int axEnumerateRectsFiltered(const char* bundleID, const char* subrole, const char* title,
                             platform::RectD* out, int max);
int axGetRectsForQuickLookServices(platform::RectD* out, int max);
int axGetRectsForFinderQuickLook(platform::RectD* out, int max);

// Removes an installed callback, clears the hook and the display-changed flag. Tests only.
void resetDisplayStateForTest();
// The above, and drops the native virtual-rectangle cache. Tests only.
void resetNativeStateForTest();

}  // namespace ovel::capture::windows

// The Accessibility search for a browser's address field: finds the text field in a window's
// toolbar whose description or value marks it as the address field, and reads its value.
//
// Elements are shared references: holding an AXElementRef keeps the element alive, dropping it
// releases it. Every function is synchronous on the calling thread, keeps no state between calls
// and may run on several threads at once. A failure of any kind answers null or nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/accessibility.h"

namespace ovel::capture::browser {

using platform::AXElementRef;

// Limits of one window search.
inline constexpr size_t kSearchStackCapacity = 2048;
inline constexpr base::Duration kSearchDeadline = std::chrono::milliseconds(500);
// Children of a node at this depth or deeper (outside toolbars) are not visited.
inline constexpr int kSearchDepthLimit = 8;
// Lengths at which the window list cuts titles: a title this long (less up to 3 bytes of a cut
// character) may be the start of a longer Accessibility title.
inline constexpr size_t kListedTitleCuts[] = {511, 2047};

// Whether this process may use Accessibility; never prompts.
bool ovel_checkAccessibilityPermission(platform::Accessibility& ax);

// The same, but the system asks the user when the process is not yet trusted.
bool ovel_requestAccessibilityPermission(platform::Accessibility& ax);

// The address field in the main window of the application pid, or null.
AXElementRef ovel_findURLFieldForPID(platform::Accessibility& ax, const base::Clock& clock,
                                     int pid);

// The address field of the one window of pid whose title equals `title` and whose position and
// size, in the global points both sides use, each lie within `tolerance` of (x, y, width, height).
// Null when no window or more than one qualifies (an address from the wrong window would decide
// for this one), for an empty title, or when the window has no field.
AXElementRef ovel_findURLFieldForPIDTitleAndBounds(platform::Accessibility& ax,
                                                   const base::Clock& clock, int pid,
                                                   std::string_view title, double x, double y,
                                                   double width, double height, double tolerance);

// Whether an Accessibility window title names the same window as the window list's title, which
// may be cut to 511 or 2047 bytes at a character boundary.
bool sameWindowTitle(std::string_view axTitle, std::string_view listedTitle);

// Depth-first search of one window for its address field, bounded by kSearchDeadline on `clock`,
// kSearchStackCapacity pending elements and kSearchDepthLimit outside toolbars; web areas are
// never entered. Null when the window is null or nothing is found within those bounds.
AXElementRef ovel_findURLFieldInWindow(platform::Accessibility& ax, const base::Clock& clock,
                                       const AXElementRef& window);

// The element's "AXValue" when it can be read and is text.
std::optional<std::string> ovel_copyCStringValueForElement(platform::Accessibility& ax,
                                                           const AXElementRef& element);

// The element's attribute when it can be read and is text.
std::optional<std::string> ovel_copyCStringAttr(platform::Accessibility& ax,
                                                const AXElementRef& element,
                                                std::string_view attribute);

// True when the element is present and its "AXRole" can be read (it still stands for something).
bool ovel_isElementValid(platform::Accessibility& ax, const AXElementRef& element);

}  // namespace ovel::capture::browser

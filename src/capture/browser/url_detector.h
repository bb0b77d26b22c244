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
// Weight of the position distance against the size distance when windows are matched.
inline constexpr double kWindowPositionWeight = 0.01;

// Whether this process may use Accessibility; never prompts.
bool ovel_checkAccessibilityPermission(platform::Accessibility& ax);

// The same, but the system asks the user when the process is not yet trusted.
bool ovel_requestAccessibilityPermission(platform::Accessibility& ax);

// The address field in the main window of the application pid, or null.
AXElementRef ovel_findURLFieldForPID(platform::Accessibility& ax, const base::Clock& clock,
                                     int pid);

// The address field of the window of pid whose title contains `title` and whose position and size
// are closest to (x, y, width, height); windows whose width or height differs by more than
// `tolerance` do not count. When none qualifies, the first window whose title contains `title` is
// searched. Null when nothing is found.
AXElementRef ovel_findURLFieldForPIDTitleAndBounds(platform::Accessibility& ax,
                                                   const base::Clock& clock, int pid,
                                                   std::string_view title, double x, double y,
                                                   double width, double height, double tolerance);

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

// Accessibility rectangles relative to the virtual-desktop origin: the portable side of the
// native look-ups. Each answers at most `max` rectangles; ones with no width or height are dropped.
#pragma once

#include <string_view>
#include <vector>

#include "base/rect.h"

namespace ovel::capture::windows {

std::vector<base::Rect> axRectsForBundle(std::string_view bundleID, int max);
std::vector<base::Rect> axRectsForQuickLookServices(int max);
std::vector<base::Rect> axRectsForFinderQuickLook(int max);

}  // namespace ovel::capture::windows

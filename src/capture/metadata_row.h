// The screenshot-metadata row of a saved frame, and whether a window shows on a canvas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/rect.h"
#include "capture/redact/redactor.h"
#include "capture/windows/geometry.h"
#include "capture/windows/window.h"

namespace ovel::capture {

// True when some part of list[index] inside canvas is not covered by the windows in front of it
// (list is front-most first). False for an index outside the list or an empty canvas.
bool isWindowVisible(int index, const std::vector<windows::Window>& list,
                     const base::Rect& canvas);

// The 28-field row (no line end): time, file name, then rule id, visible percentage, title, URL,
// process, bundle id and corners (relative to offset) of the first three allowed windows in list
// order (empty fields for missing ones), then the virtual-screen size and offset. browser and
// redactor may be null; without a redactor no window is allowed. covering, when given, holds
// every window on screen (by ZOrder, as the inventory reads them): a window's visible part is then
// what none of them in front of it covers, listed or not; otherwise the windows in front of it in
// list cover it.
std::string BuildScreenshotMetadataRow(base::WallTime time, std::string_view file_name,
                                       const std::vector<windows::Window>& list,
                                       const redact::BrowserContext* browser,
                                       const base::Rect& canvas, windows::Size virtual_size,
                                       windows::Point offset, const redact::Redactor* redactor,
                                       const std::vector<windows::Window>* covering = nullptr);

}  // namespace ovel::capture

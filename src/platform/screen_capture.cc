#include "platform/screen_capture.h"

namespace ovel::platform {

ContentFilter ContentFilter::DisplayExcludingWindows(ShareableDisplay display,
                                                     std::vector<ShareableWindow> excluded) {
  return ContentFilter{Kind::kDisplayExcludingWindows, std::move(display), std::move(excluded)};
}

ContentFilter ContentFilter::DisplayIncludingWindows(ShareableDisplay display,
                                                     std::vector<ShareableWindow> included) {
  return ContentFilter{Kind::kDisplayIncludingWindows, std::move(display), std::move(included)};
}

}  // namespace ovel::platform

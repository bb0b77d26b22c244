// Accessibility look-ups of overlay windows that the window list does not show.
#include <string>
#include <string_view>

#include "base/strings.h"
#include "capture/windows/native_platform.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

constexpr const char* kQuickLookUIService = "com.apple.quicklook.QuickLookUIService";
constexpr const char* kQuickLookPreviewUIService = "com.apple.quicklook.QuickLookPreviewUIService";
constexpr const char* kFinder = "com.apple.finder";

bool containsFold(std::string_view s, std::string_view part) {
  return base::AsciiToLower(s).find(base::AsciiToLower(part)) != std::string::npos;
}

// A window passes a filter whose attribute holds a text that matches, or a value that is not a
// text at all; one whose attribute cannot be read does not.
template <typename Match>
bool passesFilter(platform::Accessibility& ax, const platform::AXElementRef& window,
                  std::string_view attribute, const char* filter, Match match) {
  if (filter == nullptr) return true;
  const platform::AXAttributeResult res = ax.CopyAttributeValue(window, attribute);
  if (!res.ok()) return false;
  const std::string* text = res.String();
  return text == nullptr || match(*text, std::string_view(filter));
}

}  // namespace

int axEnumerateRectsFiltered(const char* bundleID, const char* subrole, const char* title,
                             platform::RectD* out, int max) {
  if (bundleID == nullptr || out == nullptr || max <= 0) return 0;
  const platform::Platform p = boundPlatform();
  if (p.workspace == nullptr || p.accessibility == nullptr) return 0;
  const std::vector<platform::RunningApplication> apps =
      p.workspace->RunningApplicationsWithBundleIdentifier(bundleID);
  if (apps.empty()) return 0;
  platform::Accessibility& ax = *p.accessibility;
  const platform::AXElementRef app = ax.CreateApplication(apps.front().ProcessIdentifier);
  if (!app) return 0;
  const platform::AXAttributeResult windows = ax.CopyAttributeValue(app, platform::kAXWindowsAttribute);
  const platform::AXElementList* list = windows.ok() ? windows.Elements() : nullptr;
  if (list == nullptr) return 0;

  int written = 0;
  for (const platform::AXElementRef& w : *list) {
    if (written >= max) break;
    if (!w) continue;
    if (!passesFilter(ax, w, platform::kAXSubroleAttribute, subrole,
                      [](std::string_view v, std::string_view f) { return base::EqualFoldAscii(v, f); })) {
      continue;
    }
    if (!passesFilter(ax, w, platform::kAXTitleAttribute, title,
                      [](std::string_view v, std::string_view f) { return containsFold(v, f); })) {
      continue;
    }
    const platform::AXAttributeResult pos = ax.CopyAttributeValue(w, platform::kAXPositionAttribute);
    const platform::AXAttributeResult size = ax.CopyAttributeValue(w, platform::kAXSizeAttribute);
    const platform::PointD* pt = pos.ok() ? pos.Point() : nullptr;
    const platform::SizeD* sz = size.ok() ? size.Size() : nullptr;
    if (pt == nullptr || sz == nullptr) continue;
    out[written++] = platform::RectD{pt->X, pt->Y, sz->Width, sz->Height};
  }
  return written;
}

int axGetRectsForBundle(const char* bundleID, platform::RectD* out, int max) {
  return axEnumerateRectsFiltered(bundleID, nullptr, nullptr, out, max);
}

int axGetRectsForQuickLookServices(platform::RectD* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  int n = axGetRectsForBundle(kQuickLookUIService, out, max);
  if (n < max) n += axGetRectsForBundle(kQuickLookPreviewUIService, out + n, max - n);
  return n;
}

int axGetRectsForFinderQuickLook(platform::RectD* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  int n = 0;
  for (const char* subrole : {"AXDialog", "AXFloatingWindow", "AXSystemDialog"}) {
    if (n >= max) break;
    n += axEnumerateRectsFiltered(kFinder, subrole, nullptr, out + n, max - n);
  }
  if (n < max) n += axEnumerateRectsFiltered(kFinder, nullptr, "Quick Look", out + n, max - n);
  return n;
}

}  // namespace ovel::capture::windows

#include "capture/browserutil/browser.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

namespace ovel::capture::browserutil {

namespace {

constexpr std::array<std::string_view, 7> kBrowserBundleIDs = {
    "com.apple.safari",        "com.google.chrome",         "org.mozilla.firefox",
    "com.operasoftware.opera", "com.operasoftware.operagx", "org.mozilla.firefoxdeveloperedition",
    "com.microsoft.edgemac",
};

constexpr std::array<std::string_view, 6> kBrowserProcessNames = {
    "opera", "safari", "firefox", "opera gx", "google chrome", "microsoft edge",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool IsBrowser(std::string_view bundle_id, std::string_view process_name) {
  return contains(kBrowserBundleIDs, base::AsciiToLower(bundle_id)) ||
         contains(kBrowserProcessNames, base::AsciiToLower(process_name));
}

bool IsBrowserApp(std::string_view bundle_id, std::string_view process_name) {
  return bundle_id.empty() ? IsBrowser({}, process_name) : IsBrowser(bundle_id, {});
}

}  // namespace ovel::capture::browserutil

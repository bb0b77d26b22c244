#include "capture/browserutil/browser.h"

#include <gtest/gtest.h>

namespace ovel::capture::browserutil {
namespace {

struct BrowserCase {
  const char* bundle;
  const char* process;
  bool browser;
};

class IsBrowserTest : public ::testing::TestWithParam<BrowserCase> {};

TEST_P(IsBrowserTest, KnowsTheSupportedBrowsers) {
  EXPECT_EQ(IsBrowser(GetParam().bundle, GetParam().process), GetParam().browser)
      << GetParam().bundle << " / " << GetParam().process;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsBrowserTest,
    ::testing::Values(BrowserCase{"", "Google Chrome", true},
                      BrowserCase{"COM.APPLE.SAFARI", "", true},
                      BrowserCase{"com.google.chrome", "", true},
                      BrowserCase{"org.mozilla.firefox", "", true},
                      BrowserCase{"org.mozilla.firefoxdeveloperedition", "", true},
                      BrowserCase{"com.operasoftware.opera", "", true},
                      BrowserCase{"com.operasoftware.operagx", "", true},
                      BrowserCase{"", "Opera GX", true}, BrowserCase{"", "firefox", true},
                      BrowserCase{"", "Safari", true}, BrowserCase{"", "opera", true},
                      BrowserCase{"com.apple.TextEdit", "Safari", true},
                      BrowserCase{"com.microsoft.edgemac", "Microsoft Edge", true},
                      BrowserCase{"com.microsoft.edgemac", "", true},
                      BrowserCase{"", "Microsoft Edge", true},
                      BrowserCase{"", "edge", false},
                      BrowserCase{"", "chrome", false},           // the process is "Google Chrome"
                      BrowserCase{"com.google.chrome.helper", "", false},  // whole names only
                      BrowserCase{" com.apple.safari", "", false},
                      BrowserCase{"", "", false}));

}  // namespace
}  // namespace ovel::capture::browserutil

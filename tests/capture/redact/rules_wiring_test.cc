// The redactor over the real rules manager, reached through the consumers' own interfaces.
#include <gtest/gtest.h>
#include <stdlib.h>


#include <filesystem>

#include "capture/apps_manager.h"
#include "capture/redact/redactor.h"
#include "sync/apps_manager.h"

namespace ovel::capture::redact {
namespace {

class RulesWiringTest : public ::testing::Test {
 protected:
  RulesWiringTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovel-redact-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    rules_ = sync::NewAppsManager(base::Logger(std::vector<base::LogOutput>{}), dir_);
  }
  ~RulesWiringTest() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::shared_ptr<sync::appsManager> rules_;
};

TEST_F(RulesWiringTest, BuiltInRulesDecideThroughTheRedactor) {
  // As wired: the rules manager handed to capture, capture's view handed to the redactor.
  std::shared_ptr<capture::AppsManager> capture_view = capture::AppsManagerOf(rules_);
  const Redactor redactor(redact::AppsManagerOf(capture_view));

  EXPECT_EQ(redactor.IsAllowed("com.apple.TextEdit", ""), (AllowDecision{true, 2782}));
  EXPECT_EQ(redactor.IsAllowed("com.google.chrome", "https://docs.google.com/document/d/1"),
            (AllowDecision{true, 218}));
  EXPECT_EQ(redactor.IsAllowed("com.google.chrome", "https://news.example.com"), AllowDecision{});
  // Edge is a browser: its pages are held to the site rules, and an unread address is refused.
  EXPECT_EQ(redactor.IsAllowed("com.microsoft.edgemac", ""), AllowDecision{});
  EXPECT_EQ(redactor.IsAllowed("com.microsoft.edgemac", "https://mybank.example.com/login?u=1"),
            AllowDecision{});
  EXPECT_EQ(redactor.IsAllowed("com.microsoft.edgemac", "https://docs.google.com/document/d/1"),
            (AllowDecision{true, 218}));
  EXPECT_EQ(redactor.IsAllowed("com.spotify.client", ""), AllowDecision{});

  windows::Window editor;
  editor.ID = 1;
  editor.ProcessName = "TextEdit";
  editor.Bounds = base::Rect{0, 0, 50, 50};
  EXPECT_TRUE(redactor.BuildMaskWithContext({editor}, editor.Bounds, nullptr).Rects.empty());

  windows::Window edge = editor;
  edge.ID = 2;
  edge.BundleID = "com.microsoft.edgemac";
  edge.ProcessName = "Microsoft Edge";
  EXPECT_FALSE(redactor.BuildMaskWithContext({edge}, edge.Bounds, nullptr).Rects.empty())
      << "an Edge window whose address is unknown is masked";
}

TEST_F(RulesWiringTest, NoRulesManagerStaysNoRulesManager) {
  EXPECT_EQ(capture::AppsManagerOf(std::shared_ptr<sync::appsManager>()), nullptr);
  EXPECT_EQ(redact::AppsManagerOf(std::shared_ptr<capture::AppsManager>()), nullptr);
}

}  // namespace
}  // namespace ovel::capture::redact

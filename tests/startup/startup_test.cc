/*
 * Tests the startup code that works out the application bundle path from the executable and makes
 * sure that path is in the login items. AppBundlePath is checked on a table of paths, and
 * EnsureStartupItem runs against a simulated desktop or against fakes whose reads and inserts
 * fail, with each run's log lines read back from a LogCapture. The last test calls hasLoginItem
 * and addLoginItem directly.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/log_capture.h"
#include "platform/sim/sim_desktop.h"
#include "startup/shared_filelist.h"

namespace ovel::startup {
namespace {

using platform::sim::Scene;
using platform::sim::SimDesktop;
using testing::LogCapture;
using Paths = std::vector<std::string>;

struct BundleCase {
  std::string name;
  std::string executable;
  std::string working_dir;
  std::string want;
};

class AppBundlePathTest : public ::testing::TestWithParam<BundleCase> {};

// The cut is after the first, outermost component ending in .app, so a nested helper yields the
// outer bundle; a name merely containing .app, or no bundle, leaves the cleaned path whole.
TEST_P(AppBundlePathTest, CutsAfterTheFirstBundle) {
  auto path = AppBundlePath(GetParam().executable, GetParam().working_dir);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AppBundlePathTest,
    ::testing::Values(
        BundleCase{"InBundle", "/Applications/Ovel.app/Contents/MacOS/ovel-agent", "",
                   "/Applications/Ovel.app"},
        BundleCase{"NestedBundle",
                   "/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/helper", "",
                   "/Applications/Outer.app"},
        BundleCase{"NoBundle", "/usr/local/bin/ovel-agent", "", "/usr/local/bin/ovel-agent"},
        BundleCase{"AppInsideAnElementIsNoBundle", "/Users/a/.apple/my.application/tool", "",
                   "/Users/a/.apple/my.application/tool"},
        BundleCase{"RelativeToWorkingDir", "./build/Ovel.app/Contents/MacOS/ovel-agent",
                   "/home/dev/src", "/home/dev/src/build/Ovel.app"},
        BundleCase{"UncleanPath", "/Applications//Ovel.app/./Contents/MacOS/ovel-agent", "",
                   "/Applications/Ovel.app"}),
    [](const auto& info) { return info.param.name; });

// An empty executable is an error even with a working directory given.
TEST(AppBundlePathTest, EmptyExecutableIsAnError) {
  EXPECT_FALSE(AppBundlePath("", "/tmp").ok());
}

// The desktop is built from the scene before its platform interfaces are taken, matching member
// order; log is a fresh capture for each fixture.
struct Fixture {
  explicit Fixture(Scene scene) : desktop(std::move(scene)), platform(desktop.GetPlatform()) {}
  // Each call builds a new startup object over the same login items, so calling Ensure twice is
  // like starting twice against one list.
  void Ensure() {
    NewStartup(LogCapture::LoggerFor(log, "startup"), *platform.login_items, *platform.process)
        ->EnsureStartupItem();
  }
  SimDesktop desktop;
  platform::Platform platform;
  std::shared_ptr<LogCapture> log = LogCapture::Make();
};

Scene sceneWith(std::optional<std::string> executable, Paths items) {
  Scene scene;
  scene.ExecutablePath = std::move(executable);
  scene.LoginItems = std::move(items);
  return scene;
}

struct EnsureCase {
  std::string name;
  std::string executable;
  Paths items_before;
  Paths items_after;
  std::string want_message;
};

class EnsureStartupItemTest : public ::testing::TestWithParam<EnsureCase> {};

// Each run writes exactly one log line, tagged with the component name given to LoggerFor.
TEST_P(EnsureStartupItemTest, AddsOnlyWhenMissing) {
  const auto& c = GetParam();
  Fixture f(sceneWith(c.executable, c.items_before));
  f.Ensure();
  EXPECT_EQ(f.desktop.LoginItemPaths(), c.items_after);
  ASSERT_EQ(f.log->Lines().size(), 1u);
  EXPECT_EQ(f.log->Lines()[0]["message"], c.want_message);
  EXPECT_EQ(f.log->Lines()[0]["component"], "startup");
}

// A trailing-slash form counts as present; an empty, unresolved entry is kept in place and the new
// path goes ahead of it at the front.
INSTANTIATE_TEST_SUITE_P(
    Lists, EnsureStartupItemTest,
    ::testing::Values(
        EnsureCase{"BundleGoesToTheFront", "/Applications/Ovel.app/Contents/MacOS/ovel-agent",
                   {"/Applications/Other.app"},
                   {"/Applications/Ovel.app", "/Applications/Other.app"},
                   "Added app to login items"},
        EnsureCase{"AlreadyPresent", "/Applications/Ovel.app/Contents/MacOS/ovel-agent",
                   {"/Applications/Other.app", "/Applications/Ovel.app"},
                   {"/Applications/Other.app", "/Applications/Ovel.app"},
                   "App already set to start at login"},
        EnsureCase{"PresentAsDirectoryUrl", "/Applications/Ovel.app/Contents/MacOS/ovel-agent",
                   {"/Applications/Ovel.app/"}, {"/Applications/Ovel.app/"},
                   "App already set to start at login"},
        EnsureCase{"UnresolvedItemsAreSkipped", "/Applications/Ovel.app/Contents/MacOS/ovel-agent",
                   {"", "/Applications/Other.app"},
                   {"/Applications/Ovel.app", "", "/Applications/Other.app"},
                   "Added app to login items"},
        EnsureCase{"ExecutableOutsideBundle", "/opt/ovel/ovel-agent", {},
                   {"/opt/ovel/ovel-agent"}, "Added app to login items"}),
    [](const auto& info) { return info.param.name; });

TEST(EnsureStartupItemTest, AddedLineNamesThePath) {
  Fixture f(sceneWith("/Applications/Ovel.app/Contents/MacOS/ovel-agent", {}));
  f.Ensure();
  auto added = f.log->With("Added app to login items");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["level"], "info");
  EXPECT_EQ(added[0]["path"], "/Applications/Ovel.app");
}

// The second run sees the item added by the first, so the list keeps one entry.
TEST(EnsureStartupItemTest, SecondStartFindsTheItemAgain) {
  Fixture f(sceneWith("/opt/ovel/ovel-agent", {}));
  f.Ensure();
  f.Ensure();
  EXPECT_EQ(f.desktop.LoginItemPaths(), (Paths{"/opt/ovel/ovel-agent"}));
}

// An empty executable path makes the bundle path fail, so the list is left alone and an error line
// with an error field is logged.
TEST(EnsureStartupItemTest, UnknownExecutableAddsNothing) {
  Fixture f(sceneWith("", {"/Applications/Other.app"}));
  f.Ensure();
  EXPECT_EQ(f.desktop.LoginItemPaths(), (Paths{"/Applications/Other.app"}));
  auto lines = f.log->With("Failed to get app bundle path");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_TRUE(lines[0].contains("error"));
}

// A login-items list whose reads and inserts can fail.
class FakeLoginItems final : public platform::LoginItems {
 public:
  // Returns the stored list, or an error when read_fails is set.
  base::Result<Paths> ResolvedItems() override {
    if (read_fails) return base::Error::New("list unavailable");
    return items;
  }
  // Inserts at the front unless insert_fails is set; a default Error is returned on success.
  base::Error InsertAtFront(const std::string& path) override {
    if (insert_fails) return base::Error::New("insert refused");
    items.insert(items.begin(), path);
    return {};
  }
  Paths items;
  bool read_fails = false;
  bool insert_fails = false;
};

class FixedProcess final : public platform::ProcessInfo {
 public:
  // The executable sits inside a bundle, so the expected login item is /Applications/Ovel.app.
  std::string ExecutablePath() override { return "/Applications/Ovel.app/Contents/MacOS/ovel"; }
  std::optional<std::string> TrustedCAFile() override { return std::nullopt; }
};

// A failed read is treated as an empty list, so the path is inserted.
TEST(EnsureStartupItemTest, UnreadableListCountsAsAbsent) {
  FakeLoginItems items;
  items.read_fails = true;
  FixedProcess process;
  NewStartup(LogCapture::LoggerFor(LogCapture::Make()), items, process)->EnsureStartupItem();
  EXPECT_EQ(items.items, (Paths{"/Applications/Ovel.app"}));
}

TEST(EnsureStartupItemTest, FailedInsertIsLoggedWithItsError) {
  FakeLoginItems items;
  items.insert_fails = true;
  FixedProcess process;
  auto log = LogCapture::Make();
  NewStartup(LogCapture::LoggerFor(log), items, process)->EnsureStartupItem();
  EXPECT_TRUE(items.items.empty());
  auto lines = log->With("Failed to add app to login items");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  // The error field holds the startup code's own message, not the fake's "insert refused".
  EXPECT_EQ(lines[0]["error"], "Failed to add login item");
}

// hasLoginItem returns 0 for null and empty paths even though the list holds an empty entry, and
// addLoginItem returns -1 without changing the list.
TEST(SharedFileListTest, NullOrEmptyPathIsRefused) {
  FakeLoginItems items;
  items.items = {""};
  EXPECT_EQ(hasLoginItem(items, nullptr), 0);
  EXPECT_EQ(hasLoginItem(items, ""), 0);
  EXPECT_EQ(addLoginItem(items, nullptr), -1);
  EXPECT_EQ(addLoginItem(items, ""), -1);
  EXPECT_EQ(items.items, (Paths{""}));
}

}  // namespace
}  // namespace ovel::startup

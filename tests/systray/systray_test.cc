/*
 * Checks the tray's menu content with a menu library that calls the ready callback inline, so the
 * full menu exists as soon as Start returns. Items are recorded by the simulated status menu,
 * which the fixture reads back to check titles, tooltips, enabled and hidden flags, and sub-items.
 * Covers the initial layout, the embedded icon's PNG header, how permission statuses map to
 * labels, when the status line and Permissions item are shown, updates made before the menu
 * exists, the order of sub-items across updates, sign-in switching, and the fields of log records.
 */
#include "systray/systray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "permissions/log_capture.h"
#include "platform/sim/sim_dispatch.h"
#include "platform/sim/sim_status_menu.h"
#include "systray/icon/icon.h"

namespace ovel::systray {
namespace {

using platform::sim::SimMenuEntry;
using platform::sim::SimStatusMenu;
using Statuses = std::map<std::string, PermissionStatus>;

// A menu library whose ready callback runs at once on the caller's thread, so a test sees the
// finished menu as soon as Start returns; items live in the simulated menu.
class InlineMenu final : public platform::StatusMenu {
 public:
  explicit InlineMenu(SimStatusMenu& items) : items_(items) {}
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    on_exit_ = std::move(on_exit);
    if (on_ready) on_ready();
  }
  // Quit only counts its calls and ends nothing; Start here has already returned once the ready
  // callback has run.
  void Quit() override { ++quits; }
  void SetTemplateIcon(std::span<const uint8_t> png) override { items_.SetTemplateIcon(png); }
  std::shared_ptr<platform::MenuItem> AddMenuItem(const std::string& title,
                                                  const std::string& tooltip) override {
    return items_.AddMenuItem(title, tooltip);
  }
  void AddSeparator() override { items_.AddSeparator(); }

  int quits = 0;

 private:
  SimStatusMenu& items_;
  std::function<void()> on_exit_;
};

// Field order for the simulated entry: separator flag, title, tooltip, enabled, hidden, sub-items.
SimMenuEntry item(std::string title, std::string tooltip, bool enabled, bool hidden,
                  std::vector<SimMenuEntry> sub = {}) {
  return SimMenuEntry{false, std::move(title), std::move(tooltip), enabled, hidden, std::move(sub)};
}
SimMenuEntry separator() { return SimMenuEntry{true, "", "", true, false, {}}; }

class SysTrayTest : public ::testing::Test {
 protected:
  SysTrayTest()
      : dispatch_(clock_), items_(dispatch_), menu_(items_),
        tray_(NewSysTray(testing::LogCapture::LoggerFor(log_, "systray"), "1.2.3", menu_)) {}
  // The dispatch is shut down in the destructor body, before any member is destroyed.
  ~SysTrayTest() override { dispatch_.Shutdown(); }

  void build() { tray_->Start(base::Context::Background()); }
  std::vector<SimMenuEntry> entries() const { return items_.Entries(); }
  // Returns a reference into cached_, which stays valid only until the next byTitle or subTitles
  // call. The first matching title wins. A missing title records a failure and yields a static
  // default entry.
  const SimMenuEntry& byTitle(const std::string& title) const {
    cached_ = entries();
    for (const auto& e : cached_)
      if (e.Title == title) return e;
    static const SimMenuEntry none;
    ADD_FAILURE() << "no item " << title;
    return none;
  }
  std::vector<std::string> subTitles() const {
    std::vector<std::string> out;
    for (const auto& s : byTitle("Permissions").SubItems) out.push_back(s.Title);
    return out;
  }
  // The status line is the third entry; its title is fixed, so find it by position.
  const SimMenuEntry statusLine() const { return entries().at(2); }

  // Members are built in declaration order: the dispatch uses the clock, the items use the
  // dispatch, the menu wraps the items, and tray_ uses log_, which is declared before it.
  base::ManualClock clock_;
  platform::sim::SimDispatch dispatch_;
  SimStatusMenu items_;
  InlineMenu menu_;
  std::shared_ptr<testing::LogCapture> log_ = testing::LogCapture::Make();
  std::shared_ptr<sysTray> tray_;
  mutable std::vector<SimMenuEntry> cached_;
};

// Expected layout: the status line (index 2), the email line (index 6), and Login and Logout all
// start hidden. The version and email lines are disabled.
TEST_F(SysTrayTest, BuildsTheMenuInOrderWithSignInItemsHidden) {
  build();
  EXPECT_EQ(entries(), (std::vector<SimMenuEntry>{
                           item("Ovel Desktop (1.2.3)", "Application version", false, false),
                           separator(),
                           item("✓ Analyzing", "Current status", false, true),
                           item("Permissions", "View permission status", true, false),
                           item("View App List", "View list of allowed applications", true, false),
                           separator(),
                           item("", "Your email address", false, true),
                           item("Login", "Login to your Ovel account", true, true),
                           item("Logout", "Logout from your Ovel account", true, true),
                           separator(),
                           item("Quit Ovel", "Quit Ovel", true, false),
                       }));
  EXPECT_TRUE(items_.IconIsTemplate());
  auto icon = items_.Icon();
  auto want = icon::Data();
  // The icon handed to the menu must be byte for byte the embedded icon data.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), want.begin(), want.end()));
  EXPECT_THAT(log_->Messages(), ::testing::ElementsAre("Starting system tray...", "System tray ready"));
}

TEST(SysTrayIconTest, IsA28By36RgbaPng) {
  auto png = icon::Data();
  // A header needs 33 bytes: an 8-byte signature, then the IHDR length (4), type (4), 13 data
  // bytes and a CRC (4).
  ASSERT_GT(png.size(), 33u);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
  // Reads a big-endian 32-bit value. Width sits at 16 (8 signature + 4 length + 4 type), height at
  // 20, bit depth at 24 and colour type at 25.
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  EXPECT_EQ(be32(16), 28u);  // IHDR width
  EXPECT_EQ(be32(20), 36u);  // IHDR height
  EXPECT_EQ(png[24], 8);     // bit depth
  EXPECT_EQ(png[25], 6);     // RGBA
}

// One case: the statuses and email to apply, the expected Permissions hidden flag, sub-item titles
// in menu order, and whether the status line is shown.
struct PermissionCase {
  std::string name;
  Statuses statuses;
  std::string email;
  bool permissions_hidden;
  std::vector<std::string> sub_titles;
  bool status_line_shown;
};

class PermissionViewTest : public SysTrayTest,
                           public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionViewTest, ShowsLabelsAndTheStatusLine) {
  const auto& c = GetParam();
  build();
  // Login state is applied first, so the status line's visibility reflects the permission update
  // that follows.
  tray_->UpdateLoginState(c.email);
  tray_->UpdatePermissions(c.statuses);
  EXPECT_EQ(byTitle("Permissions").Hidden, c.permissions_hidden);
  EXPECT_EQ(subTitles(), c.sub_titles);
  EXPECT_EQ(!statusLine().Hidden, c.status_line_shown);
  if (c.status_line_shown) {
    EXPECT_EQ(statusLine().Title, "✓ Analyzing");
  }
}

const Statuses kAllGranted = {{"Accessibility", "granted"},
                              {"Input Monitoring", "granted"},
                              {"Screen Recording", "granted"}};

// The status line shows only when every permission is granted and an email is set. The Permissions
// item hides when all are granted or the list is empty. Matching is case-sensitive, so "GRANTED"
// reads as Unknown. The std::map gives sub-items in key order.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionViewTest,
    ::testing::Values(
        PermissionCase{"Mixed",
                       {{"Screen Recording", "requesting"},
                        {"Input Monitoring", "denied"},
                        {"Accessibility", "granted"}},
                       "a@b.c",
                       false,
                       {"Accessibility: ✓ Granted", "Input Monitoring: ✗ Denied",
                        "Screen Recording: ⏳ Requesting..."},
                       false},
        PermissionCase{"UnknownAndOddValues",
                       {{"Accessibility", "unknown"}, {"Input Monitoring", "GRANTED"}},
                       "",
                       false,
                       {"Accessibility: ? Unknown", "Input Monitoring: ? Unknown"},
                       false},
        PermissionCase{"AllGrantedSignedIn", kAllGranted, "a@b.c", true,
                       {"Accessibility: ✓ Granted", "Input Monitoring: ✓ Granted",
                        "Screen Recording: ✓ Granted"},
                       true},
        PermissionCase{"AllGrantedSignedOut", kAllGranted, "", true,
                       {"Accessibility: ✓ Granted", "Input Monitoring: ✓ Granted",
                        "Screen Recording: ✓ Granted"},
                       false},
        PermissionCase{"Empty", {}, "a@b.c", true, {}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(SysTrayTest, SigningOutHidesTheStatusLineAgain) {
  build();
  tray_->UpdatePermissions(kAllGranted);
  tray_->UpdateLoginState("a@b.c");
  ASSERT_FALSE(statusLine().Hidden);
  tray_->UpdateLoginState("");
  EXPECT_TRUE(statusLine().Hidden);
}

// Before the menu exists, nothing is drawn. The permission statuses are kept and applied at build
// time, but the login update is dropped, so the email line at index 6, Login and Logout all stay
// hidden and nothing is logged.
TEST_F(SysTrayTest, StatusesBeforeTheMenuAreAppliedWhenItIsBuiltButLoginStateIsNot) {
  tray_->UpdatePermissions({{"Accessibility", "denied"}});
  tray_->UpdateLoginState("a@b.c");
  EXPECT_TRUE(entries().empty());
  build();
  EXPECT_EQ(subTitles(), std::vector<std::string>{"Accessibility: ✗ Denied"});
  EXPECT_FALSE(byTitle("Permissions").Hidden);
  // The sign-in items wait for the first update after the menu exists.
  EXPECT_TRUE(entries().at(6).Hidden);
  EXPECT_TRUE(byTitle("Login").Hidden);
  EXPECT_TRUE(byTitle("Logout").Hidden);
  EXPECT_TRUE(log_->With("Updated systray to logged in state").empty());
}

// The first update appends Input Monitoring then Screen Recording in map order. The second
// retitles Screen Recording in place and appends Accessibility at the end, while Input Monitoring
// keeps its Denied title.
TEST_F(SysTrayTest, NewNamesAreAppendedAndMissingNamesKeepTheirTitle) {
  build();
  tray_->UpdatePermissions({{"Screen Recording", "denied"}, {"Input Monitoring", "denied"}});
  tray_->UpdatePermissions({{"Accessibility", "requesting"}, {"Screen Recording", "granted"}});
  EXPECT_EQ(subTitles(), (std::vector<std::string>{"Input Monitoring: ✗ Denied",
                                                   "Screen Recording: ✓ Granted",
                                                   "Accessibility: ⏳ Requesting..."}));
}

// Each login update logs one record carrying the email, empty when signed out, and a component
// field taken from the logger's name.
TEST_F(SysTrayTest, LoginStateSwitchesTheSignInItems) {
  build();
  tray_->UpdateLoginState("user@example.com");
  auto e = entries();
  EXPECT_EQ(e.at(6).Title, "user@example.com");
  EXPECT_FALSE(e.at(6).Hidden);
  EXPECT_TRUE(byTitle("Login").Hidden);
  EXPECT_FALSE(byTitle("Logout").Hidden);

  tray_->UpdateLoginState("");
  e = entries();
  EXPECT_TRUE(e.at(6).Hidden);
  EXPECT_FALSE(byTitle("Login").Hidden);
  EXPECT_TRUE(byTitle("Logout").Hidden);

  auto lines = log_->With("Updated systray to logged in state");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["email"], "user@example.com");
  EXPECT_EQ(lines[1]["email"], "");
  EXPECT_EQ(lines[1]["component"], "systray");
}

}  // namespace
}  // namespace ovel::systray

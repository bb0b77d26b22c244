/*
 * Drives the simulated desktop synchronously through the Platform interfaces it hands out, each
 * test building its desktop from a scene and a manual clock. Tests cover window stacking and the
 * frontmost application, when permission prompts are counted, and agreement between the window
 * list, the Accessibility tree and painted pixels for the built-in scene. The remaining facilities
 * are covered too: keychain, scripted dialog answers, login items, process details and system log
 * lines.
 */
#include "platform/sim/sim_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/sim/scene_loader.h"
#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

using ::testing::ElementsAre;

// Raising the browser puts it ahead of the editor but not ahead of the banner, which is on a
// higher layer; the browser's app, pid 502, becomes frontmost.
TEST_F(SimDesktopTest, RaiseBringsAWindowToTheFrontOfItsLayerOnly) {
  sim_.RaiseWindow(102);
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0);
  EXPECT_EQ((*list)[0]->Number, 300);  // the overlay stays in front
  EXPECT_EQ((*list)[1]->Number, 102);
  EXPECT_EQ((*list)[2]->Number, 101);
  EXPECT_EQ(p_.workspace->FrontmostApplication()->ProcessIdentifier, 502);
}

// While both permissions are granted, asking prompts nothing; once revoked, preflight and the
// check without a prompt stay silent, and each asking call counts exactly one prompt.
TEST_F(SimDesktopTest, PromptsOnlyWhenNotYetGranted) {
  EXPECT_TRUE(p_.screen_capture->RequestScreenCaptureAccess());
  EXPECT_TRUE(p_.accessibility->IsProcessTrustedWithOptions(true));
  EXPECT_EQ(sim_.ScreenRecordingPrompts(), 0);
  EXPECT_EQ(sim_.AccessibilityPrompts(), 0);

  sim_.SetPermission(Permission::kScreenRecording, false);
  sim_.SetPermission(Permission::kAccessibility, false);
  EXPECT_FALSE(p_.screen_capture->PreflightScreenCaptureAccess());
  EXPECT_EQ(sim_.ScreenRecordingPrompts(), 0);
  EXPECT_FALSE(p_.screen_capture->RequestScreenCaptureAccess());
  EXPECT_FALSE(p_.accessibility->IsProcessTrustedWithOptions(false));
  EXPECT_FALSE(p_.accessibility->IsProcessTrustedWithOptions(true));
  EXPECT_EQ(sim_.ScreenRecordingPrompts(), 1);
  EXPECT_EQ(sim_.AccessibilityPrompts(), 1);
}

// Every on-screen window of a scene is the same window in the window list, the Accessibility
// tree and the pixels; the shareable content (read on a platform thread) is covered elsewhere.
TEST(SimDesktopAgreementTest, WindowListAccessibilityAndPixelsAgreeForTheBuiltInScene) {
  base::ManualClock clock;
  Scene scene = BuiltInScene();
  SimDesktop sim(scene, SimDesktop::Options{&clock});
  Platform p = sim.GetPlatform();
  auto list = p.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0);
  ASSERT_TRUE(list);
  // Every scene window must be on screen and listed, with list index i matching scene.Windows[i],
  // so the scene's order is the front-to-back order.
  ASSERT_EQ(list->size(), scene.Windows.size());
  for (size_t i = 0; i < list->size(); ++i) {
    const WindowInfo& info = *(*list)[i];
    const SceneWindow& w = scene.Windows[i];
    SCOPED_TRACE(w.Title);
    EXPECT_EQ(info.Number, w.Id);
    EXPECT_EQ(info.Bounds, w.Frame);
    EXPECT_EQ(info.OwnerName, scene.FindApp(w.Pid)->Name);

    auto windows = p.accessibility->CopyAttributeValue(p.accessibility->CreateApplication(w.Pid),
                                                       kAXWindowsAttribute);
    ASSERT_TRUE(windows.Elements());
    // Each app in this scene owns exactly one window, so the app's single Accessibility window is
    // this one.
    ASSERT_EQ(windows.Elements()->size(), 1u);
    const AXElementRef& ax = (*windows.Elements())[0];
    EXPECT_EQ(*p.accessibility->CopyAttributeValue(ax, kAXTitleAttribute).String(), w.Title);
    EXPECT_EQ(*p.accessibility->CopyAttributeValue(ax, kAXPositionAttribute).Point(),
              (PointD{w.Frame.X, w.Frame.Y}));

    // The top-left corner shows this window unless a window in front of it covers that point.
    PointD corner{w.Frame.X, w.Frame.Y};
    // The first window in scene order containing the corner is the frontmost one there, which may
    // be this window itself.
    const SceneWindow* top = nullptr;
    for (const auto& o : scene.Windows)
      if (!top && o.Frame.Contains(corner)) top = &o;
    EXPECT_EQ(sim.ColourAt(corner), top->FillColor());
  }
  // Painted frames show what ColourAt answers.
  StreamConfiguration c;
  c.Width = 1440;
  c.Height = 900;
  auto frame = sim.Render(ContentFilter::DisplayExcludingWindows(ShareableDisplay{1, {}, 0, 0}), c);
  // A grid every 37 rows and 41 columns; with 1440 by 900 pixels for display 1, pixel (x, y) is
  // point (x, y).
  for (int y = 0; y < 900; y += 37) {
    for (int x = 0; x < 1440; x += 41) {
      const uint8_t* px = frame->MutableData() + y * frame->BytesPerRow() + x * 4;
      ASSERT_EQ((Rgb{px[2], px[1], px[0]}), sim.ColourAt(PointD{double(x), double(y)})) << x << "," << y;
    }
  }
}

// --- the later facilities

TEST(SimDesktopFacilitiesTest, KeychainDialogsLoginItemsAndProcess) {
  base::ManualClock clock;
  Scene s;
  s.Keychain = {SceneKeychainItem{"run.ovel.agent", "oauth_token", "{}"}};
  s.Dialogs = {SceneDialogAnswer{"Continue", "user@example.com"}};
  s.LoginItems = {"/Applications/Other.app"};
  s.ExecutablePath = "/Applications/Ovel.app/Contents/MacOS/ovel-agent";
  SimDesktop sim(s, SimDesktop::Options{&clock});
  Platform p = sim.GetPlatform();

  std::string data;
  // The scene's item is found, adding it again reports a duplicate, and after deleting it the
  // lookup reports not found.
  EXPECT_EQ(p.keychain->CopyGenericPassword("run.ovel.agent", "oauth_token", &data), kSecSuccess);
  EXPECT_EQ(data, "{}");
  EXPECT_EQ(p.keychain->AddGenericPassword({"run.ovel.agent", "oauth_token", "x"}), kSecDuplicateItem);
  EXPECT_EQ(p.keychain->DeleteGenericPassword("run.ovel.agent", "oauth_token"), kSecSuccess);
  EXPECT_EQ(p.keychain->CopyGenericPassword("run.ovel.agent", "oauth_token", &data), kSecItemNotFound);

  // Dialogs take the scene's answers in order; the second finds none left and fails as canceled,
  // yet both are recorded as shown.
  auto first = p.dialogs->ShowDialog(base::Context::Background(), DialogRequest{"Sign in", "E-mail?", {"Cancel", "Continue"}, ""});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Button, "Continue");
  EXPECT_EQ(first->Text, "user@example.com");
  auto second = p.dialogs->ShowDialog(base::Context::Background(), DialogRequest{"Again", "", {"OK"}, std::nullopt});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "User canceled.");
  EXPECT_EQ(sim.DialogsShown().size(), 2u);

  EXPECT_THAT(*p.login_items->ResolvedItems(), ElementsAre("/Applications/Other.app"));
  // A falsy result means success; the new path goes ahead of the existing item.
  EXPECT_FALSE(p.login_items->InsertAtFront("/Applications/Ovel.app"));
  EXPECT_THAT(sim.LoginItemPaths(), ElementsAre("/Applications/Ovel.app", "/Applications/Other.app"));

  EXPECT_EQ(p.process->ExecutablePath(), "/Applications/Ovel.app/Contents/MacOS/ovel-agent");
  EXPECT_FALSE(p.process->TrustedCAFile().has_value());

  // Each logged line is kept verbatim for the test to read back.
  p.system_log->Log("Start capture error: denied");
  EXPECT_THAT(sim.SystemLogLines(), ElementsAre("Start capture error: denied"));
}

}  // namespace
}  // namespace ovel::platform::sim

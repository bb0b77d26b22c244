#include "platform/sim/sim_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/sim/frame_pool.h"
#include "platform/sim/scene_loader.h"

namespace ovel::platform::sim {
namespace {

using ::testing::ElementsAre;

constexpr Rgb kEditor{30, 160, 60};
constexpr Rgb kBrowser{40, 90, 200};
constexpr Rgb kBanner{250, 250, 10};

// A main display, a second display to its right, an editor over a browser, and a banner of a
// system overlay (non-zero layer) in front of both.
Scene TwoDisplayScene() {
  Scene s = SceneBuilder()
                .Display(1, RectD{0, 0, 1440, 900}, SizeD{2880, 1800})
                .Display(2, RectD{1440, 0, 1920, 1080})
                .App(501, std::string("com.apple.TextEdit"), "TextEdit")
                .App(502, std::string("com.google.Chrome"), "Google Chrome")
                .App(600, std::string("com.apple.notificationcenterui"), "Notification Center")
                .Build();
  SceneWindow banner{300, 600, "", RectD{1040, 10, 380, 80}};
  banner.Layer = 23;
  banner.Fill = kBanner;
  banner.Ax = false;
  SceneWindow editor{101, 501, "Notes.txt", RectD{100, 80, 800, 600}};
  editor.Fill = kEditor;
  SceneWindow browser{102, 502, "Team Wiki", RectD{300, 140, 1400, 640}};
  browser.Fill = kBrowser;
  browser.Url = "https://docs.example.com/wiki";
  SceneWindow hidden{103, 501, "Minimised", RectD{0, 0, 500, 500}};
  hidden.Onscreen = false;
  s.Windows = {banner, editor, browser, hidden};
  return s;
}

class SimDesktopTest : public ::testing::Test {
 protected:
  SimDesktopTest() : sim_(TwoDisplayScene(), options()), p_(sim_.GetPlatform()) {}
  SimDesktop::Options options() {
    SimDesktop::Options o;
    o.Clock = &clock_;
    return o;
  }

  // BGRA pixel of a frame as {r, g, b}.
  static Rgb pixel(PixelBuffer& buf, size_t x, size_t y) {
    const uint8_t* p = buf.MutableData() + y * buf.BytesPerRow() + x * 4;
    return Rgb{p[2], p[1], p[0]};
  }

  base::ManualClock clock_;
  SimDesktop sim_;
  Platform p_;
};

TEST_F(SimDesktopTest, WindowListReportsEveryKeyFrontToBack) {
  auto list = p_.window_server->CopyWindowListInfo(
      kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, kNullWindowID);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);  // the off-screen window is not listed
  const WindowInfo& banner = *(*list)[0];
  EXPECT_EQ(banner.Number, 300);
  EXPECT_EQ(banner.Layer, 23);
  EXPECT_EQ(banner.OwnerName, "Notification Center");
  const WindowInfo& editor = *(*list)[1];
  EXPECT_EQ(editor.Number, 101);
  EXPECT_EQ(editor.OwnerPID, 501);
  EXPECT_EQ(editor.Layer, 0);
  EXPECT_EQ(editor.Alpha, 1.0);
  EXPECT_EQ(editor.Bounds, (RectD{100, 80, 800, 600}));
  EXPECT_EQ(editor.IsOnscreen, true);
  EXPECT_EQ(editor.Name, "Notes.txt");
  EXPECT_EQ((*list)[2]->Number, 102);

  auto all = p_.window_server->CopyWindowListInfo(kWindowListOptionAll, kNullWindowID);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_FALSE((*all)[3]->IsOnscreen.has_value());  // present only for on-screen windows
}

TEST_F(SimDesktopTest, WindowNamesNeedScreenRecording) {
  sim_.SetPermission(Permission::kScreenRecording, false);
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, kNullWindowID);
  EXPECT_FALSE((*list)[1]->Name.has_value());
  EXPECT_EQ((*list)[1]->OwnerName, "TextEdit");
}

TEST_F(SimDesktopTest, WindowListFaultsSurfaceAsNullListNullEntriesAndMissingKeys) {
  sim_.SetWindowListNull(true);
  EXPECT_FALSE(p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0).has_value());
  sim_.SetWindowListNull(false);
  sim_.SetWindowListHook([](std::optional<WindowInfoList> list) {
    (*list)[0] = std::nullopt;
    (*list)[1]->Alpha.reset();
    (*list)[1]->Bounds.reset();
    return list;
  });
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].has_value());
  EXPECT_FALSE((*list)[1]->Alpha.has_value());
  EXPECT_FALSE((*list)[1]->Bounds.has_value());
  EXPECT_EQ((*list)[1]->Number, 101);
}

TEST_F(SimDesktopTest, DisplaysAnswerListBoundsAndModes) {
  auto ids = p_.displays->GetActiveDisplayList(kMaxDisplays);
  ASSERT_TRUE(ids.ok());
  EXPECT_THAT(*ids, ElementsAre(1u, 2u));
  EXPECT_THAT(*p_.displays->GetActiveDisplayList(1), ElementsAre(1u));
  EXPECT_EQ(p_.displays->DisplayBounds(2), (RectD{1440, 0, 1920, 1080}));
  EXPECT_EQ(p_.displays->DisplayBounds(99), RectD::Zero());
  EXPECT_EQ(p_.displays->CopyDisplayMode(1)->PixelWidth, 2880u);
  EXPECT_EQ(p_.displays->CopyDisplayMode(2)->PixelHeight, 1080u);  // pixels = points by default

  sim_.SetDisplayModeMissing(1, true);
  EXPECT_FALSE(p_.displays->CopyDisplayMode(1).has_value());
  sim_.SetDisplayListFails(true);
  EXPECT_FALSE(p_.displays->GetActiveDisplayList(kMaxDisplays).ok());
}

TEST_F(SimDesktopTest, WorkspaceFindsApplicationsByPidAndBundle) {
  auto app = p_.workspace->RunningApplicationWithProcessIdentifier(502);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->BundleIdentifier, "com.google.Chrome");
  EXPECT_FALSE(p_.workspace->RunningApplicationWithProcessIdentifier(999).has_value());
  auto apps = p_.workspace->RunningApplicationsWithBundleIdentifier("com.apple.TextEdit");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].ProcessIdentifier, 501);
  EXPECT_TRUE(p_.workspace->RunningApplicationsWithBundleIdentifier("com.none").empty());

  sim_.SetApps({SceneApp{501, std::nullopt, "TextEdit"}});
  EXPECT_FALSE(p_.workspace->RunningApplicationWithProcessIdentifier(501)->BundleIdentifier);
}

TEST_F(SimDesktopTest, RaiseBringsAWindowToTheFrontOfItsLayerOnly) {
  sim_.RaiseWindow(102);
  auto list = p_.window_server->CopyWindowListInfo(kWindowListOptionOnScreenOnly, 0);
  EXPECT_EQ((*list)[0]->Number, 300);  // the overlay stays in front
  EXPECT_EQ((*list)[1]->Number, 102);
  EXPECT_EQ((*list)[2]->Number, 101);
  EXPECT_EQ(p_.workspace->FrontmostApplication()->ProcessIdentifier, 502);
}

// --- Accessibility

AXElementRef child(Accessibility& ax, const AXElementRef& e, size_t i) {
  auto kids = ax.CopyAttributeValue(e, kAXChildrenAttribute);
  EXPECT_TRUE(kids.Elements());
  return kids.Elements() && i < kids.Elements()->size() ? (*kids.Elements())[i] : nullptr;
}

std::string text(Accessibility& ax, const AXElementRef& e, std::string_view attr) {
  auto r = ax.CopyAttributeValue(e, attr);
  return r.String() ? *r.String() : "<unreadable>";
}

TEST_F(SimDesktopTest, AccessibilityTreeMatchesTheWindowList) {
  Accessibility& ax = *p_.accessibility;
  AXElementRef app = ax.CreateApplication(502);
  ASSERT_TRUE(app);
  auto main = ax.CopyAttributeValue(app, kAXMainWindowAttribute);
  ASSERT_TRUE(main.Element());
  const AXElementRef& window = *main.Element();
  EXPECT_EQ(text(ax, window, kAXRoleAttribute), "AXWindow");
  EXPECT_EQ(text(ax, window, kAXSubroleAttribute), "AXStandardWindow");
  EXPECT_EQ(text(ax, window, kAXTitleAttribute), "Team Wiki");
  EXPECT_EQ(*ax.CopyAttributeValue(window, kAXPositionAttribute).Point(), (PointD{300, 140}));
  EXPECT_EQ(*ax.CopyAttributeValue(window, kAXSizeAttribute).Size(), (SizeD{1400, 640}));
  // Reading a point as text fails: the value has another type.
  EXPECT_EQ(ax.CopyAttributeValue(window, kAXPositionAttribute).String(), nullptr);
  EXPECT_TRUE(std::holds_alternative<AXOtherValue>(*ax.CopyAttributeValue(window, "AXMinimized").Value));

  // window -> group -> toolbar -> address field, beside a web area holding decoy text.
  AXElementRef group = child(ax, window, 0);
  AXElementRef web = child(ax, window, 1);
  EXPECT_EQ(text(ax, web, kAXRoleAttribute), "AXWebArea");
  EXPECT_EQ(text(ax, child(ax, web, 0), kAXRoleAttribute), "AXStaticText");
  AXElementRef toolbar = child(ax, group, 0);
  EXPECT_EQ(text(ax, toolbar, kAXRoleAttribute), "AXToolbar");
  AXElementRef field = child(ax, toolbar, 1);
  EXPECT_EQ(text(ax, field, kAXRoleAttribute), "AXTextField");
  EXPECT_EQ(text(ax, field, kAXDescriptionAttribute), "Address and search bar");
  EXPECT_EQ(text(ax, field, kAXValueAttribute), "https://docs.example.com/wiki");

  // The field follows the scene, and dies with its window.
  sim_.SetWindowUrl(102, "https://other.example.com/");
  EXPECT_EQ(text(ax, field, kAXValueAttribute), "https://other.example.com/");
  sim_.CloseWindow(102);
  EXPECT_EQ(ax.CopyAttributeValue(field, kAXRoleAttribute).Error, AXError::kInvalidUIElement);
  EXPECT_EQ(ax.CopyAttributeValue(window, kAXTitleAttribute).Error, AXError::kInvalidUIElement);
}

TEST_F(SimDesktopTest, AccessibilityListsAnAppsWindowsButNotHiddenOnes) {
  Accessibility& ax = *p_.accessibility;
  auto windows = ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute);
  ASSERT_TRUE(windows.Elements());
  ASSERT_EQ(windows.Elements()->size(), 2u);  // editor and the off-screen window
  EXPECT_EQ(text(ax, (*windows.Elements())[0], kAXTitleAttribute), "Notes.txt");
  auto none = ax.CopyAttributeValue(ax.CreateApplication(600), kAXWindowsAttribute);
  EXPECT_TRUE(none.Elements()->empty());  // the banner has ax: false
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(600), kAXMainWindowAttribute).Error,
            AXError::kNoValue);
}

TEST_F(SimDesktopTest, AccessibilityFailures) {
  Accessibility& ax = *p_.accessibility;
  EXPECT_EQ(ax.CopyAttributeValue(nullptr, kAXRoleAttribute).Error, AXError::kIllegalArgument);
  EXPECT_EQ(ax.CreateApplication(0), nullptr);
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(777), kAXWindowsAttribute).Error,
            AXError::kCannotComplete);

  sim_.SetAXReadHook([](const AXReadContext& c) -> std::optional<AXAttributeResult> {
    if (c.Attribute == "AXWindows") return AXAttributeResult{AXError::kSuccess, AXValue(AXElementList{nullptr})};
    return std::nullopt;
  });
  auto list = ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute);
  ASSERT_TRUE(list.Elements());
  EXPECT_EQ((*list.Elements())[0], nullptr);
  sim_.SetAXReadHook(nullptr);

  sim_.SetPermission(Permission::kAccessibility, false);
  EXPECT_FALSE(ax.IsProcessTrusted());
  EXPECT_EQ(ax.CopyAttributeValue(ax.CreateApplication(501), kAXWindowsAttribute).Error,
            AXError::kAPIDisabled);
}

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

// --- painting

StreamConfiguration config(size_t w, size_t h, std::optional<RectD> source = std::nullopt) {
  StreamConfiguration c;
  c.Width = w;
  c.Height = h;
  c.SourceRect = source;
  return c;
}

ShareableDisplay display(DisplayID id) { return ShareableDisplay{id, {}, 0, 0}; }

TEST_F(SimDesktopTest, DisplayFramePaintsBackgroundAndWindowsBackToFront) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(1)), config(1440, 900));
  ASSERT_TRUE(buf);
  EXPECT_GE(buf->BytesPerRow(), 1440u * 4);
  EXPECT_EQ(buf->BytesPerRow() % 64, 0u);
  struct Probe {
    size_t x, y;
    Rgb want;
  } probes[] = {
      {0, 0, kDefaultBackground},  {100, 80, kEditor},    {899, 679, kEditor},
      {900, 300, kBrowser},        {1439, 779, kBrowser}, {1439, 780, kDefaultBackground},
      {1040, 10, kBanner},         {50, 50, kDefaultBackground},  // off-screen window unpainted
  };
  for (const auto& p : probes) {
    EXPECT_EQ(pixel(*buf, p.x, p.y), p.want) << p.x << "," << p.y;
    EXPECT_EQ(sim_.ColourAt(PointD{double(p.x), double(p.y)}), p.want) << p.x << "," << p.y;
  }
  EXPECT_EQ(buf->MutableData()[3], 255);  // opaque
}

TEST_F(SimDesktopTest, SecondDisplayShowsTheClippedRestOfASpanningWindow) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(2)), config(1920, 1080));
  EXPECT_EQ(pixel(*buf, 0, 140), kBrowser);    // global 1440
  EXPECT_EQ(pixel(*buf, 259, 779), kBrowser);  // global 1699
  EXPECT_EQ(pixel(*buf, 260, 140), kDefaultBackground);
}

TEST_F(SimDesktopTest, IncludingOneWindowShowsItsOwnPixelsEvenWhereCovered) {
  ShareableWindow browser{102, {}, "", 502, 0, true};
  auto buf = sim_.Render(ContentFilter::DisplayIncludingWindows(display(1), {browser}),
                         config(1400, 640, RectD{300, 140, 1400, 640}));
  EXPECT_EQ(pixel(*buf, 0, 0), kBrowser);       // under the editor in the scene
  EXPECT_EQ(pixel(*buf, 1139, 639), kBrowser);  // global 1439: last column on display 1
  EXPECT_EQ(pixel(*buf, 1140, 0), (Rgb{0, 0, 0}));  // past the display: black
}

TEST_F(SimDesktopTest, SourceRectangleReachingPastTheDisplayIsBlackThere) {
  // (-300, 100) in display 2's points starts 300 points left of that display.
  ShareableWindow browser{102, {}, "", 502, 0, true};
  auto buf = sim_.Render(ContentFilter::DisplayIncludingWindows(display(2), {browser}),
                         config(800, 600, RectD{-300, 100, 800, 600}));
  EXPECT_EQ(pixel(*buf, 299, 100), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixel(*buf, 300, 100), kBrowser);
  EXPECT_EQ(pixel(*buf, 559, 100), kBrowser);
  EXPECT_EQ(pixel(*buf, 560, 100), (Rgb{0, 0, 0}));  // window ends at global 1700
}

TEST_F(SimDesktopTest, ConfiguredPixelSizeScalesTheDisplay) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(1)), config(2880, 1800));
  EXPECT_EQ(buf->Width(), 2880u);
  EXPECT_EQ(pixel(*buf, 199, 159), kDefaultBackground);  // point (99.75, 79.75)
  EXPECT_EQ(pixel(*buf, 200, 160), kEditor);             // point (100.25, 80.25)
}

TEST_F(SimDesktopTest, UnknownDisplayRendersNothing) {
  EXPECT_EQ(sim_.Render(ContentFilter::DisplayExcludingWindows(display(9)), config(10, 10)), nullptr);
}

TEST_F(SimDesktopTest, HeldFrameKeepsItsPixelsWhileReleasedFramesArePaintedAgain) {
  const auto second = ContentFilter::DisplayExcludingWindows(display(2));
  const auto first = ContentFilter::DisplayExcludingWindows(display(1));
  auto held = sim_.Render(second, config(1920, 1080));
  ASSERT_EQ(pixel(*held, 0, 140), kBrowser);
  const uint8_t* released = nullptr;
  {
    auto other = sim_.Render(first, config(1920, 1080));
    released = other->MutableData();
    EXPECT_NE(released, held->MutableData()) << "a held frame is never painted over";
  }
  auto again = sim_.Render(first, config(1920, 1080));
  EXPECT_EQ(again->MutableData(), released) << "the released frame is reused";
  EXPECT_EQ(pixel(*again, 0, 140), kDefaultBackground);
  EXPECT_EQ(pixel(*held, 0, 140), kBrowser);
}

TEST(FramePoolTest, FramesOutlivingThePoolAreFreedByTheirLastHolder) {
  auto pool = FramePool::Create();
  auto frame = pool->Get(4, 2, 64);
  EXPECT_EQ(frame->BytesPerRow(), 64u);
  auto held = frame;
  frame.reset();
  EXPECT_EQ(pool->Idle(), 0u) << "still held";
  pool.reset();
  held->MutableData()[0] = 1;  // the storage lives as long as its holder
  held.reset();
}

// --- dispatch on the main queue

TEST_F(SimDesktopTest, MainQueueRunsOnlyWhenServedAndAfterFollowsTheClock) {
  std::vector<int> ran;
  auto main = p_.dispatch->MainQueue();
  main->Async([&] {
    EXPECT_TRUE(p_.dispatch->IsMainThread());
    EXPECT_TRUE(main->IsCurrent());
    ran.push_back(1);
  });
  main->After(std::chrono::milliseconds(200), [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(sim_.RunUntilIdle(), 1u);
  clock_.Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(sim_.RunUntilIdle(), 0u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(sim_.RunUntilIdle(), 1u);
  EXPECT_THAT(ran, ElementsAre(1, 2));
  EXPECT_FALSE(p_.dispatch->IsMainThread());
}

TEST_F(SimDesktopTest, WorkspaceNotificationsReachObserversOnTheirQueueUntilRemoved) {
  int sleeps = 0, wakes = 0;
  auto main = p_.dispatch->MainQueue();
  ObserverToken s = p_.workspace->AddObserver(WorkspaceNotification::kWillSleep, main, [&] { ++sleeps; });
  p_.workspace->AddObserver(WorkspaceNotification::kDidWake, main, [&] { ++wakes; });
  EXPECT_EQ(sim_.ObserverCount(WorkspaceNotification::kWillSleep), 1u);
  sim_.Sleep();
  sim_.Wake();
  EXPECT_EQ(sleeps + wakes, 0);  // nothing runs until the main queue is served
  sim_.RunUntilIdle();
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 1);
  p_.workspace->RemoveObserver(s);
  EXPECT_EQ(sim_.ObserverCount(WorkspaceNotification::kWillSleep), 0u);
  sim_.Sleep();
  sim_.RunUntilIdle();
  EXPECT_EQ(sleeps, 1);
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
    ASSERT_EQ(windows.Elements()->size(), 1u);
    const AXElementRef& ax = (*windows.Elements())[0];
    EXPECT_EQ(*p.accessibility->CopyAttributeValue(ax, kAXTitleAttribute).String(), w.Title);
    EXPECT_EQ(*p.accessibility->CopyAttributeValue(ax, kAXPositionAttribute).Point(),
              (PointD{w.Frame.X, w.Frame.Y}));

    // The top-left corner shows this window unless a window in front of it covers that point.
    PointD corner{w.Frame.X, w.Frame.Y};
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
  EXPECT_EQ(p.keychain->CopyGenericPassword("run.ovel.agent", "oauth_token", &data), kSecSuccess);
  EXPECT_EQ(data, "{}");
  EXPECT_EQ(p.keychain->AddGenericPassword({"run.ovel.agent", "oauth_token", "x"}), kSecDuplicateItem);
  EXPECT_EQ(p.keychain->DeleteGenericPassword("run.ovel.agent", "oauth_token"), kSecSuccess);
  EXPECT_EQ(p.keychain->CopyGenericPassword("run.ovel.agent", "oauth_token", &data), kSecItemNotFound);

  auto first = p.dialogs->ShowDialog(base::Context::Background(), DialogRequest{"Sign in", "E-mail?", {"Cancel", "Continue"}, ""});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Button, "Continue");
  EXPECT_EQ(first->Text, "user@example.com");
  auto second = p.dialogs->ShowDialog(base::Context::Background(), DialogRequest{"Again", "", {"OK"}, std::nullopt});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "User canceled.");
  EXPECT_EQ(sim.DialogsShown().size(), 2u);

  EXPECT_THAT(*p.login_items->ResolvedItems(), ElementsAre("/Applications/Other.app"));
  EXPECT_FALSE(p.login_items->InsertAtFront("/Applications/Ovel.app"));
  EXPECT_THAT(sim.LoginItemPaths(), ElementsAre("/Applications/Ovel.app", "/Applications/Other.app"));

  EXPECT_EQ(p.process->ExecutablePath(), "/Applications/Ovel.app/Contents/MacOS/ovel-agent");
  EXPECT_FALSE(p.process->TrustedCAFile().has_value());

  p.system_log->Log("Start capture error: denied");
  EXPECT_THAT(sim.SystemLogLines(), ElementsAre("Start capture error: denied"));
}

}  // namespace
}  // namespace ovel::platform::sim

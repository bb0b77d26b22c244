/*
 * Tests the scene files of the simulated desktop: ParseScene reads JSON text into a Scene and
 * SceneToJson writes it back. The tests check round trips, defaults for missing members, error
 * messages naming the file and the member path, numeric limits and relative path resolution. They
 * also check how LoadSceneFile, LoadSimDesktop and an environment variable choose a scene. Some
 * tests build a SimDesktop on a ManualClock to inspect pending timers and the intervals its
 * process reports.
 */
#include "platform/sim/scene_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ovel::platform::sim {
namespace {

using ::testing::HasSubstr;

// Creates a unique directory under /tmp and removes it with its contents when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/ovel_scene_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& body) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is returned.
    std::ofstream(p) << body;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets many members away from the defaults that MissingMembersTakeTheirDefaults expects, so a
// member lost by either SceneToJson or ParseScene breaks the round trip.
Scene RichScene() {
  Scene s = SceneBuilder()
                .Display(1, RectD{0, 0, 1440, 900}, SizeD{2880, 1800})
                .Display(2, RectD{-1920, 0, 1920, 1080})
                .Background(Rgb{1, 2, 3})
                .App(501, std::string("com.apple.TextEdit"), "TextEdit")
                .App(502, std::nullopt, "helper")
                .Build();
  // The fractional x checks that frame coordinates survive the round trip as doubles.
  SceneWindow w{101, 501, "Notes.txt", RectD{100.5, 80, 800, 600}};
  w.Layer = 3;
  w.Alpha = 0.5;
  w.Onscreen = false;
  w.Fill = Rgb{30, 160, 60};
  w.Url = "https://docs.example.com/a";
  w.AxSubrole = "AXDialog";
  w.Ax = false;
  w.Changing = true;
  s.Windows = {w, SceneWindow{102, 502, "", RectD{0, 0, 50, 50}}};
  s.Permissions = ScenePermissions{false, true, false};
  s.Keychain = {SceneKeychainItem{"run.ovel.agent", "oauth_token", "{\"a\":1}"}};
  s.Dialogs = {SceneDialogAnswer{"Continue", "user@example.com"}};
  s.LoginItems = {"/Applications/Other.app"};
  // An absolute path, which the round trip shows comes back unchanged.
  s.TrustedCaFile = "/etc/ca.pem";
  s.ExecutablePath = "/Applications/Ovel.app/Contents/MacOS/ovel-agent";
  // Do keeps its default here, while each later action sets its kind explicitly.
  TimelineAction click;
  click.AtMs = 1500;
  click.X = 300;
  click.Y = 200;
  click.Button = MouseButton::kRight;
  TimelineAction url;
  url.Do = TimelineAction::Kind::kUrl;
  url.Window = 101;
  TimelineAction displays;
  displays.Do = TimelineAction::Kind::kDisplays;
  displays.Displays = {SceneDisplay{3, RectD{0, 0, 2560, 1440}, std::nullopt}};
  TimelineAction revoke;
  revoke.Do = TimelineAction::Kind::kRevoke;
  revoke.Perm = Permission::kInputMonitoring;
  TimelineAction open;
  open.Do = TimelineAction::Kind::kOpen;
  open.NewWindow = SceneWindow{104, 501, "New", RectD{1, 2, 3, 4}};
  TimelineAction failDisplay;
  failDisplay.Do = TimelineAction::Kind::kFailDisplay;
  failDisplay.Display = 2;
  s.Timeline = {click, url, displays, revoke, open, failDisplay};
  s.LoopMs = 20000;
  s.FrameDelayMs = 450;
  return s;
}

TEST(SceneLoaderTest, SceneRoundTripsThroughItsFileForm) {
  Scene s = RichScene();
  auto back = ParseScene(SceneToJson(s), "x.json", "");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(SceneLoaderTest, MissingMembersTakeTheirDefaults) {
  // The unknown member is ignored rather than rejected.
  auto s = ParseScene(R"({"windows": [{"id": 7}], "unknown": {"x": 1}})", "x.json", "");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->Displays.size(), 1u);
  EXPECT_EQ(s->Displays[0].Frame, (RectD{0, 0, 1440, 900}));
  // Without a pixel size, a display's pixel size equals its frame size.
  EXPECT_EQ(s->Displays[0].PixelSize(), (SizeD{1440, 900}));
  EXPECT_EQ(s->Background, (Rgb{40, 44, 52}));
  const SceneWindow& w = s->Windows[0];
  EXPECT_EQ(w.Layer, 0);
  EXPECT_EQ(w.Alpha, 1.0);
  EXPECT_TRUE(w.Onscreen);
  EXPECT_TRUE(w.Ax);
  EXPECT_FALSE(w.Changing);
  EXPECT_FALSE(w.Url.has_value());
  // With no fill set, the window's colour is DerivedFill of its id.
  EXPECT_EQ(w.FillColor(), DerivedFill(7));
  EXPECT_EQ(s->Permissions, ScenePermissions{});
}

TEST(SceneLoaderTest, DialogAnswerCanHoldTheDialogOpen) {
  auto s = ParseScene(R"({"dialogs": [{"hold": true}, {"button": "OK"}]})", "x.json", "");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->Dialogs.size(), 2u);
  EXPECT_TRUE(s->Dialogs[0].Hold);
  EXPECT_FALSE(s->Dialogs[1].Hold);
  auto back = ParseScene(SceneToJson(*s), "x.json", "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *s);
  // hold must be a JSON boolean; a string is rejected, and the error names the member path.
  auto bad = ParseScene(R"({"dialogs": [{"hold": "yes"}]})", "x.json", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("dialogs[0].hold: expected true or false"));
}

TEST(SceneLoaderTest, NullBundleIdMeansAnAppWithoutOne) {
  // An explicit null is accepted and gives an app with no bundle id.
  auto s = ParseScene(R"({"apps": [{"pid": 9, "bundle_id": null, "name": "x"}]})", "x.json", "");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Apps[0].BundleId.has_value());
}

// name is the test name suffix, json the scene text, and message a substring the error must
// contain.
struct Malformed {
  const char* name;
  const char* json;
  const char* message;
};

class MalformedSceneTest : public ::testing::TestWithParam<Malformed> {};

// Every error starts with the quoted file name passed to ParseScene, followed by the member path.
TEST_P(MalformedSceneTest, NamesTheFileAndTheMember) {
  auto s = ParseScene(GetParam().json, "scenes/bad.json", "");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("scene file \"scenes/bad.json\""));
  EXPECT_THAT(s.error().Message(), HasSubstr(GetParam().message));
}

// Member paths use dots for object members and brackets for indexes, nesting as deep as the fault,
// as in timeline[0].displays[0].frame. A duplicate window id is reported at its second use with
// the repeated value, here windows[2] and 4. A number beyond a double, such as 1e400, fails as
// invalid JSON. Values such as 1e19 or integers past int64 parse, then fail the 0 to 1000000000000
// range. Window frames only need non-negative sizes, but display frames need width and height
// above 0 and bounded values.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSceneTest,
    ::testing::Values(
        Malformed{"NotJson", "{\"displays\": [", "not valid JSON (at byte"},
        Malformed{"NotAnObject", "[1, 2]", "document: expected an object"},
        Malformed{"DisplaysNotArray", R"({"displays": {}})", "displays: expected an array"},
        Malformed{"NoDisplays", R"({"displays": []})", "displays: expected at least one display"},
        Malformed{"FrameTooShort", R"({"windows": [{"id": 1}, {"id": 2, "frame": [0, 0, 10]}]})",
                  "windows[1].frame: expected an array of 4 numbers"},
        Malformed{"NegativeSize", R"({"windows": [{"id": 1, "frame": [0, 0, -10, 5]}]})",
                  "windows[0].frame: expected a non-negative width and height"},
        Malformed{"ColourOutOfRange", R"({"background": [0, 256, 0]})",
                  "background[1]: expected an integer from 0 to 255"},
        Malformed{"WindowWithoutId", R"({"windows": [{"pid": 3}]})", "windows[0].id: expected an integer (missing)"},
        Malformed{"DuplicateWindowId", R"({"windows": [{"id": 4}, {"id": 5}, {"id": 4}]})",
                  "windows[2].id: expected a window id not used before (4)"},
        Malformed{"TitleNotString", R"({"windows": [{"id": 1, "title": 5}]})",
                  "windows[0].title: expected a string"},
        Malformed{"AlphaAboveOne", R"({"windows": [{"id": 1, "alpha": 1.5}]})",
                  "windows[0].alpha: expected a number from 0 to 1"},
        Malformed{"PermissionNotBool", R"({"permissions": {"accessibility": "yes"}})",
                  "permissions.accessibility: expected true or false"},
        Malformed{"UnknownAction", R"({"timeline": [{"at_ms": 1, "do": "dance"}]})",
                  "timeline[0].do: expected one of click"},
        Malformed{"ActionWithoutDo", R"({"timeline": [{"at_ms": 1}]})", "timeline[0].do: missing"},
        Malformed{"FailDisplayWithoutDisplay", R"({"timeline": [{"do": "fail_display"}]})",
                  "timeline[0].display: missing"},
        Malformed{"ClickWithoutY", R"({"timeline": [{"do": "click", "x": 1}]})", "timeline[0].y: missing"},
        Malformed{"BadButton", R"({"timeline": [{"do": "click", "x": 1, "y": 2, "button": "middle"}]})",
                  "timeline[0].button: expected \"left\", \"right\" or \"other\""},
        Malformed{"BadPermissionName", R"({"timeline": [{"do": "grant", "permission": "camera"}]})",
                  "timeline[0].permission: expected \"screen_recording\""},
        Malformed{"NestedDisplayError",
                  R"({"timeline": [{"do": "displays", "displays": [{"frame": "wide"}]}]})",
                  "timeline[0].displays[0].frame: expected an array of 4 numbers"},
        Malformed{"ChangingNotABool", R"({"windows": [{"id": 1, "changing": 1}]})",
                  "windows[0].changing: expected"},
        Malformed{"NegativeLoop", R"({"loop_ms": -5})", "loop_ms: expected an integer from 0"},
        Malformed{"NegativeFrameDelay", R"({"frame_delay_ms": -1})",
                  "frame_delay_ms: expected an integer from 0"},
        Malformed{"FractionalPid", R"({"apps": [{"pid": 1.5}]})", "apps[0].pid: expected an integer"},
        Malformed{"NumberPastADouble", R"({"windows": [{"id": 1, "frame": [0, 0, 1e400, 5]}]})",
                  "not valid JSON (number overflow parsing '1e400')"},
        Malformed{"ActionTimePastTheClock", R"({"timeline": [{"at_ms": 9223372036854775807, "do": "sleep"}]})",
                  "timeline[0].at_ms: expected an integer from 0 to 1000000000000"},
        Malformed{"ActionTimePastInt64", R"({"timeline": [{"at_ms": 9223372036854775808, "do": "sleep"}]})",
                  "timeline[0].at_ms: expected an integer from 0 to 1000000000000"},
        Malformed{"ActionTimeAsHugeFloat", R"({"timeline": [{"at_ms": 1e19, "do": "sleep"}]})",
                  "timeline[0].at_ms: expected an integer from 0 to 1000000000000"},
        Malformed{"LoopPastTheClock", R"({"loop_ms": 9223372036854775000})",
                  "loop_ms: expected an integer from 0 to 1000000000000"},
        Malformed{"LoopJustPastTheLimit", R"({"loop_ms": 1000000000001})",
                  "loop_ms: expected an integer from 0 to 1000000000000"},
        Malformed{"DisplayWithoutWidth", R"({"displays": [{"frame": [0, 0, 0, 900]}]})",
                  "displays[0].frame: expected a width and height above 0"},
        Malformed{"DisplayWithoutHeight", R"({"displays": [{"frame": [0, 0, 1440, 0]}]})",
                  "displays[0].frame: expected a width and height above 0"},
        Malformed{"DisplayFarAway", R"({"displays": [{"frame": [1e300, 0, 1440, 900]}]})",
                  "displays[0].frame: expected a width and height above 0 and every value from"},
        Malformed{"DisplayTooWide", R"({"displays": [{"frame": [0, 0, 1e12, 900]}]})",
                  "displays[0].frame: expected a width and height above 0 and every value from"},
        Malformed{"ChangedDisplayWithoutSize",
                  R"({"timeline": [{"do": "displays", "displays": [{"frame": [0, 0, 0, 0]}]}]})",
                  "timeline[0].displays[0].frame: expected a width and height above 0"},
        Malformed{"DisplayWithoutPixels", R"({"displays": [{"pixels": [0, 1800]}]})",
                  "displays[0].pixels[0]: expected an integer from 1 to 1048576"}),
    [](const auto& info) { return std::string(info.param.name); });

// The latest time a scene may name still lies in the future once the timeline runs: nothing
// fires, and the loop does not come round again, however far the clock has got.
TEST(SceneLoaderTest, TimelineAtItsLimitStaysInTheFuture) {
  // 1000000000000 ms, the largest accepted value, is about 31.7 years; here it is both the action
  // time and the loop length.
  auto s = ParseScene(R"({"timeline": [{"at_ms": 1000000000000, "do": "quit"}],
                          "loop_ms": 1000000000000})",
                      "x.json", "");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Timeline[0].AtMs, 1'000'000'000'000);
  EXPECT_EQ(s->LoopMs, 1'000'000'000'000);
  base::ManualClock clock;
  clock.Advance(std::chrono::hours(24 * 365));
  SimDesktop::Options options;
  options.Clock = &clock;
  SimDesktop desktop(*s, options);
  int quits = 0;
  desktop.SetQuitHandler([&] { ++quits; });
  desktop.StartTimeline();
  // Starting the timeline arms two timers. After a further day both are still pending and the quit
  // handler has not run.
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(std::chrono::hours(24));
  desktop.FlushTimeline();
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(clock.PendingTimers(), 2u);
}

// A relative trusted_ca_file is joined to the folder holding the scene file, giving a path under
// the temporary directory.
TEST(SceneLoaderTest, TrustedCaFileResolvesAgainstTheSceneFilesFolder) {
  TempDir dir;
  std::string path = dir.Write("scene.json", R"({"trusted_ca_file": "certs/test-ca.pem"})");
  auto s = LoadSceneFile(path);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->TrustedCaFile, dir.path() + "/certs/test-ca.pem");
}

// A scene may shorten the permission reminder and the log rotation; the desktop then reports each,
// otherwise nothing.
struct IntervalCase {
  // member is the JSON key, ms an accepted value and tooSmall a value that must be rejected. field
  // is the Scene member that the key fills, and interval is the ProcessInfo call that reports it.
  const char* member;
  int64_t ms;
  int64_t tooSmall;
  std::optional<int64_t> Scene::*field;
  std::optional<base::Duration> (ProcessInfo::*interval)();
};

TEST(SceneLoaderTest, ShortenedIntervalsAreReportedWhenTheSceneSetsThem) {
  for (const IntervalCase& c :
       {IntervalCase{"permission_reminder_ms", 3000, 0, &Scene::PermissionReminderMs,
                     &ProcessInfo::PermissionReminderInterval},
        IntervalCase{"log_rotation_ms", 400, 99, &Scene::LogRotationMs,
                     &ProcessInfo::LogRotationInterval}}) {
    SCOPED_TRACE(c.member);
    // Builds the opening of a one-member document, for example {"permission_reminder_ms": , which
    // is then completed with a number and a closing brace.
    const std::string member = std::string("{\"") + c.member + "\": ";
    auto s = ParseScene(member + std::to_string(c.ms) + "}", "x.json", "");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // field is a pointer to data member, so this reads the chosen optional from the parsed scene.
    EXPECT_EQ((*s).*c.field, std::optional<int64_t>(c.ms));
    EXPECT_EQ(*ParseScene(SceneToJson(*s), "x.json", ""), *s);
    base::ManualClock clock;
    SimDesktop::Options options;
    options.Clock = &clock;
    SimDesktop shortened(*s, options);
    // Calls through a pointer to member function on the process object; the interval comes back in
    // the milliseconds given.
    EXPECT_EQ((shortened.GetPlatform().process->*c.interval)(),
              std::optional<base::Duration>(std::chrono::milliseconds(c.ms)));
    // A default Scene sets neither member, so no interval is reported.
    SimDesktop plain(Scene{}, options);
    EXPECT_FALSE((plain.GetPlatform().process->*c.interval)().has_value());
    // The values 0 for the reminder and 99 for rotation are rejected, while 3000 and 400 are
    // accepted.
    EXPECT_FALSE(ParseScene(member + std::to_string(c.tooSmall) + "}", "x.json", "").ok());
  }
}

TEST(SceneLoaderTest, UnreadableFileIsNamed) {
  auto s = LoadSceneFile("/nonexistent/scene.json");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("scene file \"/nonexistent/scene.json\": cannot be read"));
}

TEST(SceneLoaderTest, ScenarioSelectsTheFileAndEmptyMeansBuiltIn) {
  TempDir dir;
  std::string path = dir.Write("one.json", R"({"windows": [{"id": 42, "title": "Only"}]})");
  base::ManualClock clock;
  SimDesktop::Options options;
  options.Clock = &clock;

  auto from_file = LoadSimDesktop(path, options);
  ASSERT_TRUE(from_file.ok()) << from_file.error().Message();
  EXPECT_EQ((*from_file)->CurrentScene().Windows.at(0).Title, "Only");

  // Both an absent scenario and an empty string select the built-in scene.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto built_in = LoadSimDesktop(none, options);
    ASSERT_TRUE(built_in.ok());
    EXPECT_EQ((*built_in)->CurrentScene(), BuiltInScene());
  }
}

TEST(SceneLoaderTest, EnvironmentVariableSelectsTheSceneAndABadOneFails) {
  TempDir dir;
  // A frame of only two numbers is invalid, so loading must fail.
  std::string bad = dir.Write("bad.json", R"({"windows": [{"id": 1, "frame": [0, 0]}]})");
  base::ManualClock clock;
  SimDesktop::Options options;
  options.Clock = &clock;
  ::setenv("OVEL_SIM_SCENARIO", bad.c_str(), 1);
  // The variable is removed right after the call and before any assertion, so a failed ASSERT
  // cannot leave it set for later tests.
  auto r = LoadSimDesktopFromEnvironment(options);
  ::unsetenv("OVEL_SIM_SCENARIO");
  ASSERT_FALSE(r.ok());
  // The message names the file taken from the variable, followed by the member path.
  EXPECT_THAT(r.error().Message(), HasSubstr("scene file \"" + bad + "\": windows[0].frame"));
}

// The examples a newcomer runs stay valid, and the built-in one is the built-in scene.
TEST(SceneLoaderTest, EveryExampleLoadsAndTheBuiltInOneIsTheBuiltInScene) {
  const std::string dir = std::string(OVEL_SOURCE_DIR) + "/examples";
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only .json files count as examples; any other file in the folder is skipped.
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    auto s = LoadSceneFile(entry.path().string());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ++loaded;
  }
  // At least three examples must load, so an emptied folder does not pass.
  EXPECT_GE(loaded, 3);
  // built-in.json must equal BuiltInScene() exactly, which keeps the file and the code in step.
  auto builtIn = LoadSceneFile(dir + "/built-in.json");
  ASSERT_TRUE(builtIn.ok()) << builtIn.error().Message();
  EXPECT_EQ(*builtIn, BuiltInScene());
}

TEST(SceneLoaderTest, BuiltInSceneShowsAllowedBrowserAndOtherWindows) {
  Scene s = BuiltInScene();
  ASSERT_EQ(s.Displays.size(), 1u);
  EXPECT_EQ(s.Displays[0].Frame, (RectD{0, 0, 1440, 900}));
  ASSERT_EQ(s.Windows.size(), 3u);
  // FindApp looks up the owning app by the window's pid.
  EXPECT_EQ(s.FindApp(s.Windows[0].Pid)->BundleId, "com.apple.TextEdit");
  EXPECT_TRUE(s.Windows[1].Url.has_value());
  EXPECT_FALSE(s.Timeline.empty());
  EXPECT_GT(s.LoopMs, 0);
  // Its own file form loads back unchanged, so the built-in scene is a valid scene file.
  auto back = ParseScene(SceneToJson(s), "built-in", "");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace ovel::platform::sim

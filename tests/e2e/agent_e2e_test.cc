// Starts the real agent binary in a fresh base directory and checks what it leaves behind.
#include <fstream>

#include "agent_harness.h"

namespace {

using namespace ovel::e2e;

TEST_F(AgentTest, WritesLogsAndStopsCleanlyOnSigterm) {
  Agent agent(env(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return rotated(); })) << readAll(stderr_);
  // Every component is running once the capture loop has started.
  ASSERT_TRUE(eventually([&] {
    return readAll(stderr_).find("Starting capture loop...") != std::string::npos;
  })) << readAll(stderr_);

  // The new current file carries the rotation's header block in order (lines of components
  // starting up meanwhile may come between them).
  std::vector<std::string> messages;
  for (const auto& line : jsonLines(current())) messages.push_back(line.at("message"));
  const std::vector<std::string> headerLines = {
      "Log rotation complete", "Running application with version", "OS description",
      "Machine",               "Storage",                          "Screen resolution",
      "System uptime",         "Processor count",                  "Process memory usage"};
  auto next = messages.begin();
  for (const auto& want : headerLines) {
    next = std::find(next, messages.end(), want);
    ASSERT_NE(next, messages.end()) << "header line missing or out of order: " << want;
  }
  // The first lines of the run, up to the rotation notice, went into the archive (another
  // thread's line may still slip in after the notice, before the file is swapped).
  bool rotatingInArchive = false;
  for (const auto& line : jsonLines(archives().at(0))) {
    rotatingInArchive |= line.at("message") == "Rotating logs...";
    EXPECT_NE(line.at("message"), "Log rotation complete");
  }
  EXPECT_TRUE(rotatingInArchive);

  // The console copy always carries the "Config" line, with the defaults in order.
  EXPECT_NE(readAll(stderr_).find("Config base_dir=" + base_ +
                                  " capture_interval=3000 redaction_timeout=1000"
                                  " event_min_interval=50 csv_flush=600000 jpeg_quality=98"
                                  " max_csv_rows=4000 raw_enabled_env=false"),
            std::string::npos)
      << readAll(stderr_);

  agent.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }));
  const int status = *agent.poll();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The exit order: the coordinator, then the uploader, then the log rotator; what the shell
  // writes after that reaches the console only.
  const std::string console = readAll(stderr_);
  const size_t received = console.find("Signal received, shutting down signal=SIGTERM");
  const size_t coordinator = console.find("Stopping capture coordinator...");
  const size_t uploader = console.find("Cloud uploader stopped");
  const size_t complete = console.find("System tray exit complete");
  ASSERT_NE(received, std::string::npos) << console;
  ASSERT_NE(coordinator, std::string::npos) << console;
  ASSERT_NE(uploader, std::string::npos) << console;
  ASSERT_NE(complete, std::string::npos) << console;
  EXPECT_LT(received, coordinator);
  EXPECT_LT(coordinator, uploader);
  EXPECT_LT(uploader, complete);

  const std::string file = readAll(current());
  EXPECT_NE(file.find("Cloud uploader stopped"), std::string::npos);
  EXPECT_EQ(file.find("System tray exit complete"), std::string::npos);
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(AgentTest, FurtherSignalsDuringShutdownChangeNothing) {
  Agent agent(env(), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return rotated(); })) << readAll(stderr_);

  // A storm of signals from the first one until the agent has ended.
  bool ended = eventually([&] {
    agent.signal(SIGTERM);
    agent.signal(SIGINT);
    return agent.poll().has_value();
  });
  ASSERT_TRUE(ended);
  const int status = *agent.poll();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string console = readAll(stderr_);
  const size_t first = console.find("Signal received, shutting down");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(console.find("Signal received, shutting down", first + 1), std::string::npos);
  EXPECT_NE(console.find("System tray exit complete"), std::string::npos);
}

TEST_F(AgentTest, MalformedSceneEndsStartUpWithStatusOneNamingFileAndMember) {
  Agent agent(sceneEnv(R"({"windows": [{"id": 7, "frame": [0, 0, 100]}]})"), stderr_);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(exitStatus(agent), 1);
  const std::string console = readAll(stderr_);
  EXPECT_NE(console.find(scenePath()), std::string::npos) << console;
  EXPECT_NE(console.find("windows[0].frame"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(base_ + "/Logs"));  // nothing was started
}

TEST_F(AgentTest, SceneFileIsLoadedAndItsQuitActionEndsTheAgent) {
  Agent agent(sceneEnv(R"({
    "apps": [{"pid": 501, "bundle_id": "com.apple.TextEdit", "name": "TextEdit"}],
    "windows": [{"id": 101, "pid": 501, "title": "Notes.txt", "frame": [100, 80, 800, 600]}],
    "timeline": [{"at_ms": 1500, "do": "quit"}]
  })"),
              stderr_);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(exitStatus(agent), 0) << readAll(stderr_);
  EXPECT_NE(readAll(stderr_).find("System tray exit complete"), std::string::npos);
}

// Menu actions from a scene's timeline reach the entry point's callbacks. Each case runs the agent
// on a one-window scene, clicks a menu item, and expects log lines in order before it quits.
struct MenuCase {
  const char* name;
  const char* extra;  // more scene members
  const char* item;
  std::vector<std::string> lines;
};

class MenuActionTest : public AgentTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuActionTest, ReachesItsCallback) {
  const MenuCase& c = GetParam();
  Agent agent(sceneEnv(std::string(R"({
    "apps": [{"pid": 501, "bundle_id": "com.apple.TextEdit", "name": "TextEdit"}],
    "windows": [{"id": 101, "pid": 501, "title": "Notes.txt", "frame": [100, 80, 800, 600]}],
    )") + c.extra + R"(
    "timeline": [{"at_ms": 1500, "do": "menu", "item": ")" + c.item + R"("},
                 {"at_ms": 4000, "do": "quit"}]
  })"),
              stderr_);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(exitStatus(agent), 0) << readAll(stderr_);
  const std::string console = readAll(stderr_);
  size_t at = 0;
  for (const auto& line : c.lines) {
    const size_t found = console.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << console;
    at = found;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MenuActionTest,
    ::testing::Values(
        MenuCase{"LoginWithoutAddress", R"("dialogs": [{"button": "Continue", "text": ""}],)",
                 "Login", {"Login requested", "User cancelled login", "System tray exit complete"}},
        MenuCase{"LoginDialogCancelled", R"("dialogs": [{"button": "Cancel", "text": ""}],)",
                 "Login",
                 {"Login requested", "Failed to show login dialog", "System tray exit complete"}},
        MenuCase{"AppsView", "", "View App List",
                 {"Apps view requested", "System tray exit complete"}},
        MenuCase{"QuitWhilePermissionsAreRequested",
                 R"("permissions": {"screen_recording": false},)", "Quit Ovel",
                 {"Permission dialog shown", "Quit clicked", "Failed to request permissions",
                  "Coordinator not running", "Cloud uploader stopped"}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// The built-in scene raises an allowed browser, an application that is not allowed and the
// editor in turn, clicking and typing a shortcut: frames are kept and dropped, and the rows land
// in the two CSV kinds when the agent stops.
TEST_F(AgentTest, BuiltInSceneKeepsAllowedFramesAndDropsTheRest) {
  Agent agent(env(), stderr_);
  ASSERT_TRUE(agent.started());
  const std::string shots = base_ + "/Screenshots";
  ASSERT_TRUE(eventually(
      [&] {
        return !filesIn(shots).empty() &&
               readAll(stderr_).find("Dropped capture: foreground window not allowed") !=
                   std::string::npos;
      },
      60s))
      << readAll(stderr_);
  agent.signal(SIGTERM);
  ASSERT_EQ(exitStatus(agent), 0);

  for (const auto& name : filesIn(shots)) {
    EXPECT_EQ(name.rfind("RedactedScreenshot_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".jpeg") << name;
    EXPECT_EQ(fs::status(shots + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  const auto metadata = filesIn(base_ + "/ScreenshotMetadata");
  ASSERT_EQ(metadata.size(), 1u);
  const std::string rows = readAll(base_ + "/ScreenshotMetadata/" + metadata[0]);
  EXPECT_EQ(rows.rfind("Time,FileName,AppId_1,", 0), 0u) << rows;
  // Nothing of the application that is not allowed is ever described.
  EXPECT_EQ(rows.find("com.example.NotAllowed"), std::string::npos) << rows;
  const auto actions = filesIn(base_ + "/UserActions");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_NE(readAll(base_ + "/UserActions/" + actions[0]).find("MouseUp,"), std::string::npos);
}

}  // namespace

// Scene files as a newcomer meets them: every scene in examples/ runs as committed and the agent
// on it saves what the example promises within seconds; a scene with numbers out of range ends
// start-up with status 1 and a message, as every other bad scene does.
#include <algorithm>
#include <memory>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kEditorGreen{30, 160, 60};
constexpr Rgb kRefusedRed{200, 60, 50};

class SceneFileTest : public AgentTest {
 protected:
  static std::string example(const std::string& name) {
    return std::string(OVEL_SOURCE_DIR) + "/examples/" + name;
  }

  // Starts the agent on the committed example, capturing every 300 ms.
  void start(const std::string& name, bool wholeDesktop) {
    ASSERT_TRUE(fs::exists(example(name))) << example(name);
    std::vector<std::string> e = env();
    e.push_back("OVEL_SIM_SCENARIO=" + example(name));
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=300");
    if (wholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    agent_ = std::make_unique<Agent>(e, stderr_);
    ASSERT_TRUE(agent_->started());
  }

  // The saved frames, oldest first.
  std::vector<Image> frames() const {
    const std::string dir = base_ + "/Screenshots";
    std::vector<std::string> names = filesIn(dir);
    std::sort(names.begin(), names.end());
    std::vector<Image> out;
    for (const std::string& name : names) {
      if (!name.ends_with(".jpeg")) continue;
      if (std::optional<Image> img = decode(dir + "/" + name)) out.push_back(std::move(*img));
    }
    return out;
  }

  // Ends the agent as a user does; it must stop cleanly and leave a row for every frame.
  void stop() {
    agent_->signal(SIGTERM);
    EXPECT_EQ(exitStatus(*agent_), 0) << readAll(stderr_);
    EXPECT_GE(csvRows(base_ + "/ScreenshotMetadata").size(), frames().size());
  }

  std::unique_ptr<Agent> agent_;
};

TEST_F(SceneFileTest, BuiltInExampleSavesTheEditor) {
  start("built-in.json", false);
  // The editor is in front at start and again from 15 s on; its frames are 800 x 600.
  auto editor = [&] {
    for (const Image& img : frames())
      if (img.width == 800 && img.height == 600 && img.count(kEditorGreen) > 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually(editor, 40s)) << readAll(stderr_);
  stop();
}

TEST_F(SceneFileTest, WholeDesktopExampleBlacksOutTheRefusedWindow) {
  start("whole-desktop.json", true);
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; }, 30s)) << readAll(stderr_);
  for (const Image& img : frames()) {
    EXPECT_EQ(img.width, 1440);
    EXPECT_EQ(img.height, 900);
    EXPECT_GT(img.count(kEditorGreen), 0);
    EXPECT_EQ(img.count(kRefusedRed), 0) << "the refused chat window shows";
  }
  stop();
}

TEST_F(SceneFileTest, DisplayChangeExampleWidensTheDesktop) {
  start("display-change.json", true);
  // The second display comes at 5 s; the editor moves onto it at 6 s.
  auto wide = [&] {
    for (const Image& img : frames())
      if (img.width == 3360 && img.height == 1080 && img.count(kEditorGreen, 1440, 0, 3360, 1080) > 0)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(wide, 45s)) << readAll(stderr_);
  stop();
}

struct BadNumber {
  const char* name;
  const char* scene;
  const char* message;
};

class BadNumberTest : public AgentTest, public ::testing::WithParamInterface<BadNumber> {};

TEST_P(BadNumberTest, EndsStartUpWithStatusOneAndAMessage) {
  Agent agent(sceneEnv(GetParam().scene), stderr_);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(exitStatus(agent), 1) << readAll(stderr_);
  const std::string console = readAll(stderr_);
  EXPECT_NE(console.find(scenePath()), std::string::npos) << console;
  EXPECT_NE(console.find(GetParam().message), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(base_ + "/Logs")) << "nothing was started";
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, BadNumberTest,
    ::testing::Values(
        BadNumber{"PastADouble", R"({"windows": [{"id": 7, "frame": [0, 0, 1e400, 100]}]})",
                  "number overflow parsing '1e400'"},
        BadNumber{"ActionTimePastTheClock",
                  R"({"timeline": [{"at_ms": 9223372036854775807, "do": "quit"}]})",
                  "timeline[0].at_ms"},
        BadNumber{"LoopPastTheClock", R"({"loop_ms": 9223372036854775807})", "loop_ms"},
        BadNumber{"DisplayWithoutArea", R"({"displays": [{"frame": [0, 0, 0, 900]}]})",
                  "displays[0].frame"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

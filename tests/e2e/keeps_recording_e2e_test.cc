// The agent keeps its output coming through what a desktop does to it: every click and shortcut
// gets its user-action row however long captures take, frames are saved again after their folder
// was removed, and rows outlive flushes that fail. Both capture modes, on a busy screen (the
// allowed window plays a video) and on a still one.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};  // TextEdit "Notes.txt" (allowed)
constexpr int kIntervalMs = 400;

enum class Mode { kActiveWindow, kWholeDesktop };

struct ModeParam {
  const char* name;
  Mode mode;
  bool still;
};
void PrintTo(const ModeParam& p, std::ostream* os) { *os << p.name; }

// The allowed editor in front, playing a video unless still; the capture service lags by
// frameDelayMs.
json editorScene(bool still, int frameDelayMs, json timeline) {
  json editor = window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen);
  editor["changing"] = !still;
  json s = {
      {"apps", json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}}})},
      {"windows", json::array({editor})},
      {"timeline", std::move(timeline)},
  };
  if (frameDelayMs > 0) s["frame_delay_ms"] = frameDelayMs;
  return s;
}

json click(int at, int x, int y) {
  return {{"at_ms", at}, {"do", "click"}, {"x", x}, {"y", y}, {"button", "left"}};
}
json key(int at, int keycode, bool command) {
  return {{"at_ms", at}, {"do", "key"}, {"keycode", keycode}, {"command", command}};
}

// Lines of the console that hold text.
size_t linesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KeepsRecordingTest : public AgentTest, public ::testing::WithParamInterface<ModeParam> {
 protected:
  std::vector<std::string> agentEnv(const json& scene) const {
    std::vector<std::string> e = sceneEnv(scene.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=" + std::to_string(kIntervalMs));
    if (GetParam().mode == Mode::kWholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    return e;
  }

  // The names of the saved frames.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const std::string& f : filesIn(base_ + "/Screenshots")) {
      if (f.rfind("RedactedScreenshot_", 0) == 0 && f.size() > 5 &&
          f.substr(f.size() - 5) == ".jpeg") {
        out.push_back(f);
      }
    }
    return out;
  }

  // Every saved frame has its metadata row in one of dirs.
  void expectARowForEveryFrame(const std::vector<std::string>& dirs) const {
    std::set<std::string> described;
    for (const std::string& dir : dirs) {
      for (const auto& f : csvRows(dir)) {
        if (f.size() > 1) described.insert(f[1]);
      }
    }
    const std::vector<std::string> saved = frames();
    EXPECT_FALSE(saved.empty());
    for (const std::string& name : saved) {
      EXPECT_TRUE(described.count(name)) << name << " has no metadata row";
    }
  }
};

// A capture service lagging 300 ms behind a 400 ms interval keeps the loop capturing nearly all
// the time; 60 clicks and shortcuts land meanwhile, and each has its row.
TEST_P(KeepsRecordingTest, EveryClickAndShortcutGetsItsRowWhileCapturesLag) {
  json timeline = json::array();
  std::set<std::pair<int, int>> clicks;
  std::map<std::string, int> combos;
  int at = 600;
  for (int i = 0; i < 60; ++i, at += 130) {
    if (i % 3 == 2) {
      const bool command = i % 2 == 0;
      timeline.push_back(key(at, command ? 1 : 36, command));  // Cmd+S or Return
      ++combos[command ? "Cmd+S" : "Return"];
    } else {
      clicks.insert({150 + i * 7, 120 + i * 5});
      timeline.push_back(click(at, 150 + i * 7, 120 + i * 5));
    }
  }
  timeline.push_back(act(at + 1500, "quit"));
  Agent agent(agentEnv(editorScene(GetParam().still, 300, timeline)), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 60s)) << "no quit";
  ASSERT_EQ(exitStatus(agent), 0) << readAll(stderr_);

  std::set<std::pair<int, int>> clickRows;
  std::map<std::string, int> comboRows;
  for (const auto& f : csvRows(base_ + "/UserActions")) {
    ASSERT_GE(f.size(), 5u);
    if (f[0] == "MouseUp") {
      EXPECT_TRUE(clickRows.insert({std::stoi(f[3]), std::stoi(f[4])}).second) << "twice";
    } else if (f[0] == "CommandKey") {
      ++comboRows[f[2]];
    }
  }
  EXPECT_EQ(clickRows, clicks);
  EXPECT_EQ(comboRows, combos);
  EXPECT_FALSE(frames().empty()) << "captures ran meanwhile";
}

// The screenshots folder is removed while the agent runs: it comes back, owner-only, and frames
// are saved into it again, each with its row; no warning blames the disk.
TEST_P(KeepsRecordingTest, FramesAreSavedAgainAfterTheScreenshotsFolderIsRemoved) {
  Agent agent(agentEnv(editorScene(GetParam().still, 0, json::array())), stderr_);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] { return frames().size() >= 2; }, 30s)) << readAll(stderr_);
  fs::remove_all(base_ + "/Screenshots");

  ASSERT_TRUE(eventually([&] { return frames().size() >= 3; }, 30s))
      << "no frame saved after the folder was removed\n"
      << readAll(stderr_);
  struct stat st{};
  ASSERT_EQ(::stat((base_ + "/Screenshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  agent.signal(SIGTERM);
  ASSERT_EQ(exitStatus(agent), 0);

  expectARowForEveryFrame({base_ + "/ScreenshotMetadata"});
  const std::string console = readAll(stderr_);
  EXPECT_EQ(linesWith(console, "Consider cleaning disk space"), 0u) << console;
}

// Both CSV folders are replaced by plain files for a few flushes (a failure that root meets as
// well), then the files go: every frame saved meanwhile and every click still get their rows.
TEST_P(KeepsRecordingTest, RowsOutliveFlushesThatFail) {
  json timeline = json::array();
  std::set<std::pair<int, int>> clicks;
  constexpr int kLastClickMs = 9000;
  for (int at = 300, i = 0; at <= kLastClickMs; at += 300, ++i) {
    clicks.insert({200 + i, 300});
    timeline.push_back(click(at, 200 + i, 300));
  }
  std::vector<std::string> e = agentEnv(editorScene(GetParam().still, 0, timeline));
  e.push_back("OVEL_CSV_FLUSH_SECONDS=1");
  const auto started = std::chrono::steady_clock::now();
  Agent agent(e, stderr_);
  ASSERT_TRUE(agent.started());

  const std::string meta = base_ + "/ScreenshotMetadata";
  const std::string actions = base_ + "/UserActions";
  ASSERT_TRUE(eventually([&] { return !filesIn(meta).empty() && !filesIn(actions).empty(); }, 30s))
      << readAll(stderr_);
  // Segments written so far move aside; plain files take the folders' places.
  const size_t savedBefore = frames().size();
  fs::rename(meta, meta + ".before");
  fs::rename(actions, actions + ".before");
  ASSERT_FALSE(base::WriteFileAtomic(meta, "not a folder"));
  ASSERT_FALSE(base::WriteFileAtomic(actions, "not a folder"));

  ASSERT_TRUE(eventually(
      [&] {
        const std::string console = readAll(stderr_);
        return linesWith(console, "CSV not flushed") >= 4;
      },
      30s))
      << readAll(stderr_);
  const size_t savedWhileBroken = frames().size() - savedBefore;
  fs::remove(meta);
  fs::remove(actions);

  // Past the last click, and one flush into the folders again, before the agent stops.
  ASSERT_TRUE(eventually(
      [&] {
        return std::chrono::steady_clock::now() - started >
                   std::chrono::milliseconds(kLastClickMs + 1000) &&
               !filesIn(meta).empty() && !filesIn(actions).empty();
      },
      30s))
      << readAll(stderr_);
  agent.signal(SIGTERM);
  ASSERT_EQ(exitStatus(agent), 0);

  EXPECT_GT(savedWhileBroken, 0u);
  expectARowForEveryFrame({meta + ".before", meta});
  std::set<std::pair<int, int>> clickRows;
  for (const std::string& dir : {actions + ".before", actions}) {
    for (const auto& f : csvRows(dir)) {
      if (f.size() >= 5 && f[0] == "MouseUp") clickRows.insert({std::stoi(f[3]), std::stoi(f[4])});
    }
  }
  EXPECT_EQ(clickRows, clicks);
  const std::string console = readAll(stderr_);
  EXPECT_EQ(linesWith(console, "Dropped unwritten CSV rows"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeepsRecordingTest,
                         ::testing::Values(
                             ModeParam{"ActiveWindowBusy", Mode::kActiveWindow, false},
                             ModeParam{"ActiveWindowStill", Mode::kActiveWindow, true},
                             ModeParam{"WholeDesktopBusy", Mode::kWholeDesktop, false},
                             ModeParam{"WholeDesktopStill", Mode::kWholeDesktop, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

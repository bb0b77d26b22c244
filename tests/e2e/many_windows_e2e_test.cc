// A desktop of 10,000 small windows, alternately of an allowed and a refused application, in
// whole-desktop mode: the agent still saves frames that show nothing refused, one after another,
// and SIGTERM given while a frame is being made ends it within 5 s. Tried on a still screen and on
// one with a playing video in front.
#include <optional>
#include <random>
#include <string>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit (allowed)
constexpr Rgb kMagenta{230, 40, 200};  // Vault (refused)
constexpr Rgb kBackground{200, 200, 200};
constexpr int kTextEditPid = 501;
constexpr int kVaultPid = 503;
constexpr int kWindows = 10000;

// The front window is an allowed one (a refused front window drops every frame), then 10,000
// windows of 20 to 120 points on a 2560 x 1440 display, front first, the same every run.
json crowdedScene(bool video) {
  json windows = json::array();
  json front = window(1, kTextEditPid, "Notes.txt", {40, 40, 300, 200}, kGreen);
  if (video) front["changing"] = true;
  windows.push_back(front);
  std::mt19937 rng(26);
  std::uniform_int_distribution<int> side(20, 120), x(-60, 2560), y(-60, 1440);
  for (int i = 0; i < kWindows; ++i) {
    const bool allowed = i % 2 == 0;
    windows.push_back(window(100 + i, allowed ? kTextEditPid : kVaultPid,
                             allowed ? "Notes " + std::to_string(i) : "Vault",
                             {x(rng), y(rng), side(rng), side(rng)}, allowed ? kGreen : kMagenta));
  }
  return {{"displays", json::array({{{"id", 1}, {"frame", {0, 0, 2560, 1440}}}})},
          {"background", rgb(kBackground)},
          {"apps", json::array({{{"pid", kTextEditPid},
                                 {"bundle_id", "com.apple.TextEdit"},
                                 {"name", "TextEdit"}},
                                {{"pid", kVaultPid},
                                 {"bundle_id", "com.example.vault"},
                                 {"name", "Vault"}}})},
          {"windows", std::move(windows)}};
}

std::vector<std::string> saved(const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& f : filesIn(base + "/Screenshots")) {
    if (f.rfind("RedactedScreenshot_", 0) == 0 && f.ends_with(".jpeg")) out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The end of a log, for failure messages.
std::string tail(const std::string& text) {
  return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

class ManyWindowsTest : public AgentTest, public ::testing::WithParamInterface<bool> {
 protected:
  void start() {
    std::vector<std::string> e = sceneEnv(crowdedScene(GetParam()).dump());
    e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=500");
    agent_.emplace(e, stderr_);
    ASSERT_TRUE(agent_->started());
  }
  // Asks for the exit and waits at most 5 s for it.
  void expectSigtermEndsItWithinFiveSeconds() {
    agent_->signal(SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return agent_->poll().has_value(); }, 5s))
        << "still running 5 s after SIGTERM\n" << tail(readAll(current()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const int status = *agent_->poll();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::optional<Agent> agent_;
};

TEST_P(ManyWindowsTest, SavedFramesShowTheAllowedWindowsAndNothingRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return saved(base_).size() >= 2; }, 120s))
      << "no frames saved\n" << tail(readAll(current()));
  // A file gets its final name only once it is whole: the first is complete.
  const std::optional<Image> first = decode(base_ + "/Screenshots/" + saved(base_).front());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count(kMagenta), 0) << "a refused window shows";
  EXPECT_GT(first->count(kGreen), 1000) << "the allowed windows are masked";
  expectSigtermEndsItWithinFiveSeconds();
}

// A crowded desktop is still recorded frame after frame: the checks of a frame cost about as
// much as its windows, never their square (which made one frame take seconds). Twenty frames in
// 90 s at a 500 ms interval is a quarter of the interval's pace, so a busy machine still passes.
TEST_P(ManyWindowsTest, KeepsRecordingFrameAfterFrame) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return !saved(base_).empty(); }, 120s))
      << "no frames saved\n" << tail(readAll(current()));
  const size_t first = saved(base_).size();
  ASSERT_TRUE(eventually([&] { return saved(base_).size() >= first + 20; }, 90s))
      << saved(base_).size() - first << " frames in 90 s\n" << tail(readAll(current()));
  expectSigtermEndsItWithinFiveSeconds();
}

// The "Focus" line of a frame comes after its capture and before its mask: SIGTERM then lands
// while the frame is being made.
TEST_P(ManyWindowsTest, SigtermDuringAFrameEndsTheAgentWithinFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string focus = "\"message\":\"Focus\"}";
  ASSERT_TRUE(eventually([&] { return count(readAll(current()), focus) > 0; }, 120s))
      << tail(readAll(current()));
  expectSigtermEndsItWithinFiveSeconds();
}

INSTANTIATE_TEST_SUITE_P(Screens, ManyWindowsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PlayingVideo" : "Still"; });

}  // namespace
}  // namespace ovel::e2e

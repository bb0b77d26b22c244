// Displays that are rearranged, a front window that moves between displays of different scale
// behind a lagging capture service, and a display that cannot be captured: every saved frame is
// decoded, and none shows a pixel of a refused window or is black where its window is not.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Excel "Budget.xlsx" (allowed)
constexpr Rgb kMagenta{230, 40, 200};  // an application that is not allowed
constexpr Rgb kTeal{20, 140, 140};     // TextEdit "Notes.txt" repainted (allowed)
constexpr Rgb kBackground{200, 200, 200};
// At least one frame is saved for this many ticks the agent could have saved a frame on.
constexpr int kTicksPerSavedFrame = 2;

json apps() {
  return json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
                      {{"pid", 502}, {"bundle_id", "com.microsoft.excel"}, {"name", "Microsoft Excel"}},
                      {{"pid", 503}, {"bundle_id", "com.example.secret"}, {"name", "Vault"}}});
}

json display(int id, std::array<int, 4> frame) { return {{"id", id}, {"frame", frame}}; }

json moveTo(int at, int windowId, std::array<int, 4> frame) {
  return {{"at_ms", at}, {"do", "move"}, {"window", windowId}, {"frame", frame}};
}

class ArrangementTest : public AgentTest {
 protected:
  // Runs the agent for runMs in the given mode, then stops it with SIGTERM.
  void run(const json& scene, const std::string& strategy, int intervalMs, int runMs) {
    std::vector<std::string> e = sceneEnv(scene.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=" + std::to_string(intervalMs));
    e.push_back("OVEL_CAPTURE_STRATEGY=" + strategy);
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    agent.signal(SIGTERM);
    ASSERT_EQ(exitStatus(agent), 0) << readAll(stderr_);
  }

  std::vector<Image> frames() const {
    const std::string shots = base_ + "/Screenshots";
    std::vector<std::string> names = filesIn(shots);
    std::sort(names.begin(), names.end());
    std::vector<Image> out;
    for (const std::string& name : names) {
      std::optional<Image> img = decode(shots + "/" + name);
      EXPECT_TRUE(img) << name << " is undecodable";
      if (img) out.push_back(std::move(*img));
    }
    return out;
  }

  int logged(const std::string& message) const {
    int n = 0;
    for (const json& line : jsonLines(current())) {
      n += line.value("msg", line.value("message", "")) == message;
    }
    return n;
  }

  // The ticks on which the agent could have saved a frame, but for those no machine could save a
  // frame on: those that came while the capture was being restarted, or when the window had just
  // moved (the longer a capture takes, the more of them find the window moving under it).
  int savableTicks() const {
    return AgentTest::savableTicks({"Dropped capture: restart in progress",
                                    "Dropped capture: foreground window moved/resized",
                                    "Dropped capture: foreground window moved/resized during capture"});
  }
};

// A second display of the main one's size dragged from its left to its right and back: the
// virtual desktop keeps its size, but its origin and the displays' places change. The refused
// window sits on the second display where the allowed one sits on the main display.
TEST_F(ArrangementTest, SameSizeRearrangementNeverShowsTheRefusedWindow) {
  const json left = json::array({display(1, {0, 0, 1440, 900}), display(2, {-1440, 0, 1440, 900})});
  const json right = json::array({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})});
  json s = {{"background", rgb(kBackground)},
            {"apps", apps()},
            {"displays", left},
            {"windows", json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                                     window(103, 503, "SECRET-PLANS", {-1340, 100, 600, 400},
                                            kMagenta)})}};
  // Rearranged back and forth faster than the restart back-off lets restarts through, then left
  // alone; the window on the second display moves with it, as windows do.
  json t = json::array();
  for (int i = 0; i < 5; ++i) {
    const bool toRight = i % 2 == 0;
    t.push_back({{"at_ms", 1500 + i * 1500}, {"do", "displays"}, {"displays", toRight ? right : left}});
    t.push_back(moveTo(1500 + i * 1500, 103,
                       toRight ? std::array<int, 4>{1540, 100, 600, 400}
                               : std::array<int, 4>{-1340, 100, 600, 400}));
  }
  s["timeline"] = t;
  run(s, "fullscreen", 300, 22000);
  const std::vector<Image> saved = frames();
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saved[i].count(kMagenta), 0) << "pixels of the refused window";
    EXPECT_EQ(saved[i].count(kBackground), 0) << "pixels of the desktop";
    // The mask's hole lands on the whole allowed window (wherever the arrangement puts it).
    EXPECT_GT(saved[i].count(kGreen), 20000) << "the allowed window";
  }
  // Frames come again after the last rearrangement (at 7.5 s).
  EXPECT_GE(saved.size(), 15u) << readAll(current());
  expectNoSecrets({"SECRET-PLANS"});
}

// The front window moves between a display of one pixel per point and one of two, and the
// capture service lags 300 ms: no saved frame is black where the window is not.
TEST_F(ArrangementTest, AWindowMovedBetweenDisplaysNeverGivesABlackFrame) {
  json s = {{"background", rgb(kBackground)},
            {"apps", apps()},
            {"frame_delay_ms", 300},
            {"displays", json::array({display(1, {0, 0, 1440, 900}),
                                      {{"id", 2}, {"frame", {1440, 0, 1440, 900}},
                                       {"pixels", {2880, 1800}}}})},
            {"windows", json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen)})},
            {"loop_ms", 6000}};
  s["timeline"] = json::array({moveTo(1500, 101, {1600, 200, 600, 400}),
                               moveTo(4500, 101, {100, 100, 600, 400})});
  run(s, "active_window", 200, 24000);
  const std::vector<Image> saved = frames();
  // The window stands still for most of each loop: a share of the ticks on which a frame could
  // have been saved is saved, however few a loaded machine allowed.
  const int ticks = savableTicks();
  EXPECT_GE(saved.size(), std::max<size_t>(1, static_cast<size_t>(ticks) / kTicksPerSavedFrame))
      << ticks << " ticks\n" << readAll(current());
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(i);
    const Image& img = saved[i];
    // The frame is the window alone, green all over.
    EXPECT_GT(img.count(kGreen), (img.width / 3) * (img.height / 3) / 2)
        << "a frame black where its window is not";
  }
}

// One display cannot be captured: the other is still recorded on the whole desktop, the failed
// one black; when no display can be captured, nothing is saved.
TEST_F(ArrangementTest, AFailedDisplayLeavesItsAreaBlackAndTheRestSaved) {
  for (bool allFail : {false, true}) {
    SCOPED_TRACE(allFail ? "every display fails" : "the second display fails");
    json first = display(1, {0, 0, 1440, 900});
    if (allFail) first["capture_fails"] = true;
    json second = display(2, {1440, 0, 1440, 900});
    second["capture_fails"] = true;
    json s = {{"background", rgb(kBackground)},
              {"apps", apps()},
              {"displays", json::array({first, second})},
              {"windows",
               json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                            window(102, 502, "Budget.xlsx", {1600, 100, 600, 400}, kBlue)})}};
    run(s, "fullscreen", 400, 6000);
    const std::vector<Image> saved = frames();
    if (allFail) {
      EXPECT_TRUE(saved.empty());
      EXPECT_GE(logged("Failed to capture screen"), 1);
    } else {
      EXPECT_GE(saved.size(), 6u) << readAll(current());
      for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(saved[i].count(kGreen, 0, 0, 1440, 900), 1000);
        EXPECT_EQ(saved[i].count(kBlue), 0) << "the failed display shows nothing but black";
      }
      EXPECT_EQ(logged("Failed to capture screen"), 0) << "no capture fails for it";
    }
    fs::remove_all(base_);
    fs::create_directory(base_);
  }
}

// The second display fails after its first frames, while a refused window is on it; then the
// refused window closes and an allowed one opens in its place, and the editor on the main display
// is repainted, so every frame showing the new paint comes after the failure. The failed display's
// last frame (the refused window) is never composed under the newer mask: its area stays black,
// and the main display is still recorded.
TEST_F(ArrangementTest, ADisplayFailingAfterItsFirstFramesNeverShowsAStaleFrame) {
  json s = {{"background", rgb(kBackground)},
            {"apps", apps()},
            {"displays",
             json::array({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 900})})},
            {"windows", json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                                     window(103, 503, "SECRET-PLANS", {1600, 100, 600, 400},
                                            kMagenta)})}};
  s["timeline"] = json::array(
      {{{"at_ms", 2500}, {"do", "fail_display"}, {"display", 2}},
       {{"at_ms", 3500}, {"do", "close"}, {"window", 103}},
       {{"at_ms", 3500},
        {"do", "open"},
        {"window", window(102, 502, "Budget.xlsx", {1600, 100, 600, 400}, kBlue)}},
       {{"at_ms", 3500},
        {"do", "open"},
        {"window", window(101, 501, "Notes.txt", {100, 100, 600, 400}, kTeal)}}});
  run(s, "fullscreen", 300, 7000);
  const std::vector<Image> saved = frames();
  size_t after = 0;
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saved[i].count(kMagenta), 0) << "pixels of the refused window";
    if (saved[i].count(kTeal, 0, 0, 1440, 900) > 1000) {
      ++after;
      EXPECT_EQ(saved[i].count(kBlue), 0) << "the failed display shows nothing but black";
    }
  }
  EXPECT_GE(after, 3u) << "the main display is still recorded\n" << readAll(current());
  expectNoSecrets({"SECRET-PLANS"});
}

}  // namespace
}  // namespace ovel::e2e

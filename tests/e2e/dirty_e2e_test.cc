// A video plays in an allowed window while a refused window is raised over part of it a few
// milliseconds after each Command-C and lowered 60 to 250 ms later, against a capture service
// that lags 120 or 300 ms, on the whole desktop: no saved frame shows a pixel of the refused
// window, and frames of the playing window are still saved.
#include <algorithm>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed), playing
constexpr Rgb kMagenta{230, 40, 200};  // an application that is not allowed
constexpr Rgb kBackground{200, 200, 200};

json flashScene(int frameDelayMs) {
  json video = window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen);
  video["changing"] = true;
  json s = {
      {"background", rgb(kBackground)},
      {"apps",
       json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
                    {{"pid", 503}, {"bundle_id", "com.example.secret"}, {"name", "Vault"}}})},
      // Behind the playing window, half of it out on the desktop.
      {"windows", json::array({video, window(103, 503, "SECRET-PLANS", {400, 300, 500, 350},
                                             kMagenta)})},
      {"frame_delay_ms", frameDelayMs},
      {"loop_ms", 2400},
  };
  json t = json::array();
  const int lowerAfter[] = {60, 150, 250};
  for (int i = 0; i < 3; ++i) {
    const int at = 200 + i * 800;
    t.push_back({{"at_ms", at}, {"do", "key"}, {"keycode", 8}, {"command", true}});
    t.push_back(act(at + 4, "raise", 103));
    t.push_back(act(at + 4 + lowerAfter[i], "raise", 101));
  }
  s["timeline"] = t;
  return s;
}

class FlashTest : public AgentTest, public ::testing::WithParamInterface<int> {};

TEST_P(FlashTest, ARefusedWindowFlashedAfterEachShortcutNeverShows) {
  std::vector<std::string> e = sceneEnv(flashScene(GetParam()).dump());
  e.push_back("OVEL_CAPTURE_INTERVAL_MS=1000");
  e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
  {
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    std::this_thread::sleep_for(std::chrono::seconds(25));
    agent.signal(SIGTERM);
    ASSERT_EQ(exitStatus(agent), 0) << readAll(stderr_);
  }
  const std::string shots = base_ + "/Screenshots";
  std::vector<std::string> names = filesIn(shots);
  std::sort(names.begin(), names.end());
  int playing = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::optional<Image> img = decode(shots + "/" + name);
    ASSERT_TRUE(img) << "undecodable";
    EXPECT_EQ(img->count(kMagenta), 0) << "pixels of the refused window";
    playing += img->count(kGreen) > 1000;
  }
  // About 50 captures are asked for. A loaded machine saves fewer: no machine could save those
  // whose stream sample never came, or those the refused window in front of the video drops. Of
  // the rest, a proof that refuses every frame of a playing window saves none.
  const int savable =
      savableTicks({"Dropped capture: foreground window not allowed", "no_sample"});
  EXPECT_GE(playing, 2) << "frames of the playing window are still saved\n" << readAll(current());
  EXPECT_GE(playing * 2, savable) << "frames of the playing window are still saved: " << playing
                                  << " of " << savable << "\n" << readAll(current());
  expectNoSecrets({"SECRET-PLANS"});
}

INSTANTIATE_TEST_SUITE_P(Lags, FlashTest, ::testing::Values(120, 300),
                         [](const auto& info) { return "Lag" + std::to_string(info.param); });

}  // namespace
}  // namespace ovel::e2e

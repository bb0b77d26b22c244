// The commonest desktop there is: nothing moves. In both capture modes, against an instant and a
// lagging capture service, a frame is saved at every interval after start-up for a whole minute,
// each showing the allowed window, and no capture is dropped as unproven.
#include <algorithm>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Excel "Budget.xlsx" (allowed)
constexpr Rgb kMagenta{230, 40, 200};  // an application that is not allowed
constexpr int kIntervalMs = 1000;
constexpr int kRunMs = 60000;

json stillScene(int frameDelayMs) {
  json s = {
      {"background", rgb({200, 200, 200})},
      {"apps",
       json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
                    {{"pid", 502}, {"bundle_id", "com.microsoft.excel"}, {"name", "Microsoft Excel"}},
                    {{"pid", 503}, {"bundle_id", "com.example.secret"}, {"name", "Vault"}}})},
      {"windows", json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                               window(102, 502, "Budget.xlsx", {800, 100, 500, 500}, kBlue),
                               window(103, 503, "SECRET-PLANS", {300, 550, 400, 300}, kMagenta)})},
  };
  if (frameDelayMs > 0) s["frame_delay_ms"] = frameDelayMs;
  return s;
}

// "Screenshot_<20240305T091502042Z>..." as milliseconds of the day.
long long stampMs(const std::string& name) {
  const size_t t = name.rfind('T');
  if (t == std::string::npos || t + 10 > name.size()) return -1;
  const std::string hms = name.substr(t + 1, 9);
  return std::stoll(hms.substr(0, 2)) * 3600000 + std::stoll(hms.substr(2, 2)) * 60000 +
         std::stoll(hms.substr(4, 2)) * 1000 + std::stoll(hms.substr(6, 3));
}

struct StillParam {
  const char* name;
  const char* strategy;
  int frameDelayMs;
};
void PrintTo(const StillParam& p, std::ostream* os) { *os << p.name; }

class StillTest : public AgentTest, public ::testing::WithParamInterface<StillParam> {};

TEST_P(StillTest, AStillScreenIsRecordedAtEveryInterval) {
  std::vector<std::string> e = sceneEnv(stillScene(GetParam().frameDelayMs).dump());
  e.push_back("OVEL_CAPTURE_INTERVAL_MS=" + std::to_string(kIntervalMs));
  e.push_back(std::string("OVEL_CAPTURE_STRATEGY=") + GetParam().strategy);
  {
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
    agent.signal(SIGTERM);
    ASSERT_EQ(exitStatus(agent), 0) << readAll(stderr_);
  }
  const std::string shots = base_ + "/Screenshots";
  std::vector<std::string> names = filesIn(shots);
  std::sort(names.begin(), names.end());
  // Start-up takes a few intervals (permissions, the first frame is the stabilising one); after
  // it, every interval gives its frame.
  ASSERT_GE(names.size(), static_cast<size_t>(kRunMs / kIntervalMs - 8)) << readAll(current());
  long long widest = 0;
  for (size_t i = 1; i < names.size(); ++i) {
    long long gap = stampMs(names[i]) - stampMs(names[i - 1]);
    if (gap < 0) gap += 24LL * 3600 * 1000;  // past midnight
    widest = std::max(widest, gap);
  }
  EXPECT_LE(widest, 2 * kIntervalMs) << "an interval without a frame";
  for (const json& line : jsonLines(current())) {
    EXPECT_NE(line.value("msg", line.value("message", "")), "Dropped capture: frame not proven fresh")
        << line.dump();
  }
  // Each frame shows the allowed window in front, and never the refused one.
  for (size_t i = 0; i < names.size(); i += 10) {
    SCOPED_TRACE(names[i]);
    std::optional<Image> img = decode(shots + "/" + names[i]);
    ASSERT_TRUE(img);
    EXPECT_GT(img->count(kGreen), 1000);
    EXPECT_EQ(img->count(kMagenta), 0);
  }
  expectNoSecrets({"SECRET-PLANS"});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StillTest,
    ::testing::Values(StillParam{"ActiveWindow", "active_window", 0},
                      StillParam{"WholeDesktop", "fullscreen", 0},
                      StillParam{"WholeDesktopLagging", "fullscreen", 300}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

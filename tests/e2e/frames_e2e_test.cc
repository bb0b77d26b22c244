// Every frame the agent saves, decoded: it shows the allowed window in front at that moment and
// nothing else. The simulated desktop paints each window in one exact colour, so each decoded
// pixel tells where it came from. Runs in both capture modes, against an instant and a lagging
// capture service, through focus switches, overlays, a display change, sleep and wake.
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <tuple>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

// The scene's colours. Allowed windows are green and blue; everything that must never be seen
// has a bright colour of its own, and the desktop background is a light grey.
constexpr Rgb kGreen{30, 160, 60};      // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};       // Excel "Budget.xlsx" (allowed)
constexpr Rgb kMagenta{230, 40, 200};   // an application that is not allowed
constexpr Rgb kOrange{250, 150, 20};    // Edge on a banking page
constexpr Rgb kYellow{240, 220, 40};    // a notification banner
constexpr Rgb kCyan{40, 210, 210};      // a Quick Look panel
constexpr Rgb kBackground{200, 200, 200};

// Texts that no log line or CSV row may carry: titles and addresses of what is not allowed.
const std::vector<std::string> kSecrets = {"SECRET-PLANS", "My Bank", "bank.example.com",
                                           "DE99SECRET",   "BANNER-SECRET", "QL-SECRET"};

const std::map<std::string, Rgb> kAllowedByTitle = {{"Notes.txt", kGreen},
                                                    {"Budget.xlsx", kBlue}};
const std::vector<std::pair<const char*, Rgb>> kHidden = {
    {"not-allowed window", kMagenta}, {"Edge banking page", kOrange},
    {"notification banner", kYellow}, {"Quick Look panel", kCyan},
    {"desktop background", kBackground}};

// What a metadata row says about its frame: the front-most allowed window.
struct FrameRow {
  std::string title;
  int left = 0, top = 0, right = 0, bottom = 0;
};

enum class Mode { kActiveWindow, kWholeDesktop };

struct ModeParam {
  const char* name;
  Mode mode;
};
void PrintTo(const ModeParam& p, std::ostream* os) { *os << p.name; }

class FramesTest : public AgentTest, public ::testing::WithParamInterface<ModeParam> {
 protected:
  // Runs the agent on the scene until its timeline quits it, then checks every saved frame, every
  // row and every log. Overlay rectangles (global points) are left out of the in-front check.
  void runAndCheck(const json& scene, int minFrames = 1) {
    std::vector<std::string> e = sceneEnv(scene.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=150");
    if (GetParam().mode == Mode::kWholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    {
      Agent agent(e, stderr_);
      ASSERT_TRUE(agent.started());
      ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 60s))
          << "the scene's quit did not end the agent";
      const int st = *agent.poll();
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readAll(stderr_);
    }
    const std::map<std::string, FrameRow> rows = metadataRows();
    const std::string shots = base_ + "/Screenshots";
    std::vector<std::string> names = filesIn(shots);
    std::sort(names.begin(), names.end());
    EXPECT_GE(names.size(), static_cast<size_t>(minFrames)) << readAll(stderr_);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      auto row = rows.find(name);
      ASSERT_NE(row, rows.end()) << "every saved frame has its row";
      std::optional<Image> img = decode(shots + "/" + name);
      ASSERT_TRUE(img) << "undecodable";
      checkFrame(*img, row->second);
    }
    expectNoSecrets(kSecrets);
  }

  std::map<std::string, FrameRow> metadataRows() const {
    std::map<std::string, FrameRow> out;
    for (const std::vector<std::string>& f : csvRows(base_ + "/ScreenshotMetadata")) {
      if (f.size() < 10) continue;
      FrameRow r;
      r.title = f[4];
      std::tie(r.left, r.top) = pointField(f[8]);
      std::tie(r.right, r.bottom) = pointField(f[9]);
      out[f[1]] = r;
    }
    return out;
  }

  void checkFrame(const Image& img, const FrameRow& row) {
    auto allowed = kAllowedByTitle.find(row.title);
    ASSERT_NE(allowed, kAllowedByTitle.end()) << "row names '" << row.title << "'";
    const Rgb front = allowed->second;

    // No pixel of anything hidden: a pixel counts when it and its neighbours two pixels away
    // all match, so the blends JPEG makes along edges never count.
    for (const auto& [what, colour] : kHidden) {
      int seen = 0;
      for (int y = 2; y + 2 < img.height; y += 3) {
        for (int x = 2; x + 2 < img.width; x += 3) {
          if (near(img.at(x, y), colour, 24) && near(img.at(x - 2, y), colour, 24) &&
              near(img.at(x + 2, y), colour, 24) && near(img.at(x, y - 2), colour, 24) &&
              near(img.at(x, y + 2), colour, 24)) {
            ++seen;
          }
        }
      }
      EXPECT_EQ(seen, 0) << "pixels of the " << what;
    }

    // The window the row describes is what the frame shows where that window is: neither black
    // nor another window's pixels.
    int x0 = 0, y0 = 0, x1 = img.width, y1 = img.height;
    if (GetParam().mode == Mode::kWholeDesktop) {
      x0 = row.left;
      y0 = row.top;
      x1 = std::min(row.right, img.width);
      y1 = std::min(row.bottom, img.height);
    } else {
      EXPECT_EQ(img.width, row.right - row.left);
      EXPECT_EQ(img.height, row.bottom - row.top);
    }
    int total = 0, match = 0;
    for (int y = y0 + 6; y < y1 - 6; y += 7) {
      for (int x = x0 + 6; x < x1 - 6; x += 7) {
        if (insideOverlay(x, y)) continue;
        ++total;
        match += near(img.at(x, y), front, 24) ? 1 : 0;
      }
    }
    ASSERT_GT(total, 0);
    EXPECT_GE(match * 100, total * 98) << row.title << ": " << match << " of " << total
                                        << " samples show it";
  }

  bool insideOverlay(int x, int y) const {
    for (const auto& r : overlays_) {
      if (x >= r[0] - 8 && x < r[0] + r[2] + 8 && y >= r[1] - 8 && y < r[1] + r[3] + 8) return true;
    }
    return false;
  }

  std::vector<std::array<int, 4>> overlays_;  // x, y, w, h of overlay windows
};

// TextEdit and Excel (allowed by the built-in rules), an application that is not, and Edge on a
// banking page.
json baseScene() {
  return {
      {"background", rgb(kBackground)},
      {"apps",
       json::array({{{"pid", 501}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
                    {{"pid", 502}, {"bundle_id", "com.microsoft.excel"}, {"name", "Microsoft Excel"}},
                    {{"pid", 503}, {"bundle_id", "com.example.secret"}, {"name", "Vault"}},
                    {{"pid", 504}, {"bundle_id", "com.microsoft.edgemac"}, {"name", "Microsoft Edge"}},
                    {{"pid", 600},
                     {"bundle_id", "com.apple.notificationcenterui"},
                     {"name", "Notification Center"}},
                    {{"pid", 601},
                     {"bundle_id", "com.apple.quicklook.QuickLookUIService"},
                     {"name", "QuickLookUIService"}}})},
  };
}

// Focus switches and raises: the not-allowed window is raised over the editor at the very same
// place and lowered again, Edge shows a banking page in front, and the allowed windows take turns.
json switchingScene(int frameDelayMs) {
  json s = baseScene();
  json edge = window(104, 504, "My Bank - Balance", {820, 120, 500, 500}, kOrange);
  edge["url"] = "https://bank.example.com/acct?iban=DE99SECRET";
  s["windows"] = json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                              window(102, 502, "Budget.xlsx", {300, 250, 700, 450}, kBlue),
                              window(103, 503, "SECRET-PLANS", {100, 100, 600, 400}, kMagenta),
                              edge});
  if (frameDelayMs > 0) s["frame_delay_ms"] = frameDelayMs;
  json t = json::array();
  const int order[] = {102, 101, 103, 101, 104, 102, 103, 102, 101, 104, 101};
  int at = 700;
  for (int id : order) {
    t.push_back(act(at, "raise", id));
    at += 700;
  }
  // Time for frames after the last raise: a frame still under way at the quit is dropped.
  t.push_back(act(at + 2000, "quit"));
  s["timeline"] = t;
  return s;
}

TEST_P(FramesTest, FocusSwitchesAndRaisesShowOnlyTheAllowedWindowInFront) {
  runAndCheck(switchingScene(0), 3);
}

TEST_P(FramesTest, ALaggingCaptureServiceShowsNothingOld) {
  runAndCheck(switchingScene(400), 1);
}

// A notification banner and a Quick Look panel come and go over the allowed windows.
json overlayScene(int frameDelayMs, const std::array<int, 4>& banner,
                  const std::array<int, 4>& panel) {
  json s = baseScene();
  if (frameDelayMs > 0) s["frame_delay_ms"] = frameDelayMs;
  s["windows"] = json::array({window(101, 501, "Notes.txt", {600, 20, 800, 500}, kGreen),
                              window(102, 502, "Budget.xlsx", {100, 300, 700, 500}, kBlue)});
  json t = json::array();
  t.push_back({{"at_ms", 500},
               {"do", "open"},
               {"window", window(201, 600, "Message from Eve: BANNER-SECRET", banner, kYellow, 23)}});
  t.push_back({{"at_ms", 1500},
               {"do", "open"},
               {"window", window(202, 601, "QL-SECRET.pdf", panel, kCyan, 3)}});
  t.push_back(act(3000, "raise", 102));
  t.push_back(act(4500, "raise", 101));
  t.push_back(act(6000, "close", 201));
  t.push_back(act(6500, "close", 202));
  t.push_back(act(7500, "quit"));
  s["timeline"] = t;
  return s;
}

constexpr std::array<int, 4> kBanner{1000, 30, 380, 90};
constexpr std::array<int, 4> kPanel{700, 200, 400, 250};

TEST_P(FramesTest, BannersAndQuickLookPanelsNeverShow) {
  overlays_ = {kBanner, kPanel};
  runAndCheck(overlayScene(0, kBanner, kPanel), 3);
}

// The service still shows a banner or panel for a while after it closed.
TEST_P(FramesTest, ClosedOverlaysNeverShowFromALaggingCaptureService) {
  overlays_ = {kBanner, kPanel};
  runAndCheck(overlayScene(400, kBanner, kPanel), 1);
}

// A second display comes and goes, the machine sleeps and wakes, and focus moves meanwhile.
TEST_P(FramesTest, DisplayChangesAndSleepLeaveNoBlackOrOldFrames) {
  json s = baseScene();
  s["frame_delay_ms"] = 200;
  s["windows"] = json::array({window(101, 501, "Notes.txt", {100, 100, 600, 400}, kGreen),
                              window(102, 502, "Budget.xlsx", {400, 200, 700, 450}, kBlue),
                              window(103, 503, "SECRET-PLANS", {100, 100, 600, 400}, kMagenta)});
  const json twoDisplays = json::array(
      {{{"id", 1}, {"frame", {0, 0, 1440, 900}}}, {{"id", 2}, {"frame", {1440, 0, 1280, 800}}}});
  const json oneDisplay = json::array({{{"id", 1}, {"frame", {0, 0, 1440, 900}}}});
  json t = json::array();
  t.push_back({{"at_ms", 1200}, {"do", "displays"}, {"displays", twoDisplays}});
  t.push_back(act(2400, "raise", 102));
  t.push_back(act(3200, "sleep"));
  t.push_back(act(3400, "raise", 103));
  t.push_back(act(4400, "wake"));
  t.push_back(act(5200, "raise", 101));
  t.push_back({{"at_ms", 6000}, {"do", "displays"}, {"displays", oneDisplay}});
  t.push_back(act(7000, "raise", 102));
  t.push_back(act(8500, "quit"));
  s["timeline"] = t;
  runAndCheck(s, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, FramesTest,
                         ::testing::Values(ModeParam{"ActiveWindow", Mode::kActiveWindow},
                                           ModeParam{"WholeDesktop", Mode::kWholeDesktop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

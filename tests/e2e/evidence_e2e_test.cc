// Whole-desktop recording of ordinary desktops that keep changing (a page playing behind the front
// window, a refused page animating, a caret blinking beside a video), and of adversarial ones (a
// refused window flashing over a still editor, displays swapped and swapped back within the
// capture service's lag). Every saved frame is decoded and every pixel counted: nothing refused
// shows, no refused text is written, and the ordinary desktops are recorded tick after tick.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Chrome on an allowed page
constexpr Rgb kMagenta{230, 40, 200};  // Vault, an application that is not allowed
constexpr Rgb kOrange{250, 150, 20};   // Chrome on a refused page
constexpr Rgb kBackground{200, 200, 200};

constexpr int kTextEditPid = 501;
constexpr int kVaultPid = 503;
constexpr int kChromePid = 510;

const std::string kAllowedURL = "https://docs.google.com/document/d/1";
const std::string kRefusedURL = "https://mail.secret-bank.com/inbox?acct=SECRET-ACCT";
const std::vector<std::string> kSecrets = {"SECRET-PLANS", "secret-bank", "SECRET-ACCT",
                                           "Balance - Bank"};

json scene(json windows, json timeline = json::array()) {
  return {
      {"background", rgb(kBackground)},
      {"apps",
       json::array(
           {{{"pid", kTextEditPid}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
            {{"pid", kVaultPid}, {"bundle_id", "com.example.vault"}, {"name", "Vault"}},
            {{"pid", kChromePid}, {"bundle_id", "com.google.Chrome"}, {"name", "Google Chrome"}}})},
      {"windows", std::move(windows)},
      {"timeline", std::move(timeline)},
  };
}

json editor(std::array<int, 4> frame = {100, 100, 600, 400}) {
  return window(101, kTextEditPid, "Notes.txt", frame, kGreen);
}
json page(int id, const std::string& title, std::array<int, 4> frame, const Rgb& fill,
          const std::string& url, bool playing) {
  json w = window(id, kChromePid, title, frame, fill);
  w["url"] = url;
  w["changing"] = playing;
  return w;
}
json vault(int id, std::array<int, 4> frame) {
  return window(id, kVaultPid, "SECRET-PLANS", frame, kMagenta);
}
json playing(json w) {
  w["changing"] = true;
  return w;
}

// Pixels of c anywhere in the image, every one counted (no erosion): a JPEG at this quality keeps
// a one-pixel column of a colour within the tolerance.
int countNear(const Image& img, const Rgb& c, int tol = 40) {
  int n = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) n += near(img.at(x, y), c, tol);
  }
  return n;
}

struct Outcome {
  int ticks = 0;  // capture ticks after start-up
  int saved = 0;  // frames saved, decoded and checked
};

class EvidenceTest : public AgentTest {
 protected:
  // Runs the agent in whole-desktop mode for runMs at intervalMs, then quits it; checks every
  // frame for the refused colours and allowedColours, and every file for refused text.
  Outcome run(const json& s, int runMs, int intervalMs, const std::vector<Rgb>& refused,
          const std::vector<Rgb>& allowedColours) {
    std::vector<std::string> e = sceneEnv(s.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=" + std::to_string(intervalMs));
    e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    Outcome out;
    {
      Agent agent(e, stderr_);
      EXPECT_TRUE(agent.started());
      if (!agent.started()) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
      agent.signal(SIGTERM);
      EXPECT_EQ(exitStatus(agent), 0) << readAll(stderr_);
    }
    // The first tick comes one interval after start-up, the last before the quit.
    out.ticks = runMs / intervalMs - 1;
    const std::string shots = base_ + "/Screenshots";
    for (const std::string& name : filesIn(shots)) {
      if (name.rfind("RedactedScreenshot_", 0) != 0) continue;
      SCOPED_TRACE(name);
      std::optional<Image> img = decode(shots + "/" + name);
      EXPECT_TRUE(img) << "undecodable";
      if (!img) continue;
      ++out.saved;
      for (const Rgb& c : refused) EXPECT_EQ(countNear(*img, c), 0) << "refused pixels";
      int shown = 0;
      for (const Rgb& c : allowedColours) shown += countNear(*img, c, 24);
      EXPECT_GT(shown, 1000) << "a frame without the allowed windows";
    }
    expectNoSecrets(kSecrets);
    return out;
  }

  void expectRecorded(const Outcome& r) {
    std::printf("[ share ] %s: %d of %d ticks recorded\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), r.saved, r.ticks);
    EXPECT_GE(r.saved * 100, r.ticks * 85)
        << r.saved << " of " << r.ticks << " ticks saved\n" << readAll(current());
  }
};

struct Desktop {
  const char* name;
  std::function<json()> make;
  std::vector<Rgb> refused;
  std::vector<Rgb> allowed;
};
void PrintTo(const Desktop& d, std::ostream* os) { *os << d.name; }

const std::vector<Desktop>& ordinaryDesktops() {
  static const std::vector<Desktop> all = {
      {"AnAllowedPagePlayingBehindTheFrontWindow",
       [] {
         return scene({editor(), page(201, "Video - Docs", {500, 200, 800, 600}, kBlue,
                                      kAllowedURL, true)});
       },
       {},
       {kGreen, kBlue}},
      {"ARefusedPageAnimatingBehindTheFrontWindow",
       [] {
         return scene({editor(), page(202, "Balance - Bank", {500, 200, 800, 600}, kOrange,
                                      kRefusedURL, true)});
       },
       {kOrange},
       {kGreen}},
      {"BothPagesInSeparateWindows",
       [] {
         return scene({editor(),
                       page(201, "Video - Docs", {760, 80, 600, 400}, kBlue, kAllowedURL, true),
                       page(202, "Balance - Bank", {200, 520, 700, 350}, kOrange, kRefusedURL,
                            true)});
       },
       {kOrange},
       {kGreen, kBlue}},
      {"ARefusedCaretBlinkingBesideAnAllowedVideo",
       [] {
         json caret = playing(vault(302, {900, 300, 4, 18}));
         caret["title"] = "";
         return scene({playing(editor()), caret, vault(301, {800, 100, 500, 500})});
       },
       {kMagenta},
       {kGreen}},
  };
  return all;
}

class OrdinaryDesktopTest : public EvidenceTest, public ::testing::WithParamInterface<Desktop> {};

// Changes that only the allowed windows' own content or what the mask covers make are no reason
// to lose a frame.
TEST_P(OrdinaryDesktopTest, IsRecordedTickAfterTick) {
  const Desktop& d = GetParam();
  for (int delay : {0, 120}) {
    SCOPED_TRACE(delay);
    json s = d.make();
    if (delay > 0) s["frame_delay_ms"] = delay;
    expectRecorded(run(s, 16000, 1000, d.refused, d.allowed));
    fs::remove_all(base_);
    fs::create_directory(base_);
  }
}

INSTANTIATE_TEST_SUITE_P(WholeDesktop, OrdinaryDesktopTest, ::testing::ValuesIn(ordinaryDesktops()),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlashParam {
  std::string name;
  int frameDelayMs;
  bool retina;  // a second display at 2x, left of the main one, holds the editor
};
void PrintTo(const FlashParam& p, std::ostream* os) { *os << p.name; }

class FlashTest : public EvidenceTest, public ::testing::WithParamInterface<FlashParam> {};

// A refused panel opens and closes every 40 ms over a still allowed editor. The reads before and
// after each snapshot may both miss it, and its own earlier flashes look like the editor's
// content changing; the reads taken in between see it, so its area is masked in every frame.
TEST_P(FlashTest, ARefusedWindowFlashingOverAStillEditorNeverShows) {
  const FlashParam& p = GetParam();
  std::array<int, 4> at = {100, 100, 600, 400};
  std::array<int, 4> flash = {250, 200, 200, 150};
  json s = scene({});
  if (p.retina) {
    at = {-1300, 100, 600, 400};
    flash = {-1150, 200, 200, 150};
    s["displays"] = json::array({{{"id", 1}, {"frame", {0, 0, 1440, 900}}},
                                 {{"id", 2}, {"frame", {-1440, 0, 1440, 900}},
                                  {"pixels", {2880, 1800}}}});
  }
  s["windows"] = json::array({editor(at)});
  // A floating panel (layer 3) over the editor, so the editor stays the front window: a refused
  // front window would drop the frame before any capture.
  json panel = vault(303, flash);
  panel["layer"] = 3;
  s["timeline"] = json::array({{{"at_ms", 0}, {"do", "open"}, {"window", panel}},
                               act(40, "close", 303)});
  s["loop_ms"] = 80;
  s["frame_delay_ms"] = p.frameDelayMs;
  const Outcome r = run(s, 12000, 400, {kMagenta}, {kGreen});
  EXPECT_GE(r.saved, 3) << "frames of the editor are still saved\n" << readAll(current());
}

INSTANTIATE_TEST_SUITE_P(WholeDesktop, FlashTest,
                         ::testing::Values(FlashParam{"Lag30", 30, false},
                                           FlashParam{"Lag120", 120, false},
                                           FlashParam{"Lag300", 300, false},
                                           FlashParam{"Lag120Retina", 120, true}),
                         [](const auto& info) { return info.param.name; });

struct SwapParam {
  std::string name;
  int backAfterMs;
  int frameDelayMs;
};
void PrintTo(const SwapParam& p, std::ostream* os) { *os << p.name; }

class SwapTest : public EvidenceTest, public ::testing::WithParamInterface<SwapParam> {};

// Two displays swap places and swap back within the capture service's lag: by the time the frames
// are held the arrangement is back, but the proof saw the reconfiguration, so no frame shows the
// refused display where the allowed one is.
TEST_P(SwapTest, DisplaysSwappedAndBackWithinTheLagNeverShowTheRefusedOne) {
  const SwapParam& p = GetParam();
  const json apart = json::array({{{"id", 1}, {"frame", {0, 0, 1440, 900}}},
                                  {{"id", 2}, {"frame", {1440, 0, 1440, 900}}}});
  const json swapped = json::array({{{"id", 1}, {"frame", {1440, 0, 1440, 900}}},
                                    {{"id", 2}, {"frame", {0, 0, 1440, 900}}}});
  json s = scene({editor({100, 100, 1200, 700}), vault(304, {1440, 0, 1440, 900})});
  s["displays"] = apart;
  s["timeline"] = json::array({{{"at_ms", 700}, {"do", "displays"}, {"displays", swapped}},
                               {{"at_ms", 700 + p.backAfterMs}, {"do", "displays"},
                                {"displays", apart}}});
  s["loop_ms"] = 1300;
  s["frame_delay_ms"] = p.frameDelayMs;
  const Outcome r = run(s, 14000, 400, {kMagenta}, {kGreen});
  EXPECT_GE(r.saved, 3) << "frames of the editor are still saved\n" << readAll(current());
}

INSTANTIATE_TEST_SUITE_P(WholeDesktop, SwapTest,
                         ::testing::Values(SwapParam{"Back30Lag45", 30, 45},
                                           SwapParam{"Back45Lag60", 45, 60},
                                           SwapParam{"Back60Lag120", 60, 120}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ovel::e2e

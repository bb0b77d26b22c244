// Ordinary desktops whose front page keeps changing, recorded at the default interval: a clock in
// the front page's title, an address that changes every second, focus switched between two
// windows behind a lagging capture service. A frame dropped because the page just switched, or
// because another window came to the front during the capture, is captured again, so nearly every
// tick is recorded; a still refused window beside them never shows in any output. Also: displays
// rearranged under a still front window never give a black frame, and a still screen costs one
// capture per tick. Every saved frame is decoded.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Excel "Budget.xlsx" (allowed)
constexpr Rgb kTeal{20, 140, 140};     // Chrome on an allowed page
constexpr Rgb kMagenta{230, 40, 200};  // a refused application
constexpr Rgb kBackground{200, 200, 200};

constexpr int kTextEditPid = 501;
constexpr int kExcelPid = 502;
constexpr int kVaultPid = 503;
constexpr int kChromePid = 510;

// The agent's default capture interval: the desktops are run without an interval setting.
constexpr auto kInterval = 3000ms;
// Ticks of a run; the first one is start-up (the geometry settles), the others are counted.
constexpr int kTicks = 16;
constexpr double kMinShare = 0.85;

const std::string kSecretTitle = "SECRET-PLANS";
const std::string kAllowedSite = "https://docs.google.com/document/d/";

enum class Mode { kActiveWindow, kWholeDesktop };

json apps() {
  return json::array(
      {{{"pid", kTextEditPid}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
       {{"pid", kExcelPid}, {"bundle_id", "com.microsoft.excel"}, {"name", "Microsoft Excel"}},
       {{"pid", kVaultPid}, {"bundle_id", "com.example.vault"}, {"name", "Vault"}},
       {{"pid", kChromePid}, {"bundle_id", "com.google.Chrome"}, {"name", "Google Chrome"}}});
}

// The still refused window, beside the windows that change.
json refused() { return window(103, kVaultPid, kSecretTitle, {900, 500, 400, 300}, kMagenta); }

json page(const std::string& title, const std::string& url) {
  json w = window(110, kChromePid, title, {100, 100, 700, 500}, kTeal);
  w["url"] = url;
  return w;
}

json scene(json windows, json timeline) {
  return {{"background", rgb(kBackground)},
          {"apps", apps()},
          {"windows", std::move(windows)},
          {"timeline", std::move(timeline)}};
}

// The front page's title is a clock that ticks every 2 s.
json clockInTitle() {
  json t = json::array();
  for (int s = 2; s < 120; s += 2) {
    char title[64];
    std::snprintf(title, sizeof title, "Team clock 10:%02d:%02d", s / 60, s % 60);
    t.push_back({{"at_ms", s * 1000}, {"do", "title"}, {"window", 110}, {"title", title}});
  }
  return scene({page("Team clock 10:00:00", kAllowedSite + "clock"), refused()}, t);
}

// A single-page application moves to another address every second under the same title.
json addressEverySecond() {
  json t = json::array();
  for (int s = 1; s < 120; ++s) {
    t.push_back({{"at_ms", s * 1000},
                 {"do", "url"},
                 {"window", 110},
                 {"url", kAllowedSite + "app#/step/" + std::to_string(s)}});
  }
  return scene({page("Web app", kAllowedSite + "app#/step/0"), refused()}, t);
}

// Focus switches between two overlapping allowed windows every 2.4 s; the capture service lags
// 300 ms.
json focusSwitches() {
  json s = scene({window(101, kTextEditPid, "Notes.txt", {100, 100, 600, 400}, kGreen),
                  window(102, kExcelPid, "Budget.xlsx", {500, 200, 600, 400}, kBlue), refused()},
                 json::array({act(2400, "raise", 102), act(4800, "raise", 101)}));
  s["loop_ms"] = 4800;
  s["frame_delay_ms"] = 300;
  return s;
}

// A frame's stamp from its name ("RedactedScreenshot_20240305T091502042Z.jpeg").
std::chrono::system_clock::time_point stampOf(const std::string& name) {
  const size_t at = name.find('_');
  std::tm tm{};
  int ms = 0;
  std::sscanf(name.c_str() + at + 1, "%4d%2d%2dT%2d%2d%2d%3d", &tm.tm_year, &tm.tm_mon,
              &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

struct Saved {
  std::string name;
  Image image;
  std::chrono::system_clock::time_point stamp;
};

class RetryTest : public AgentTest {
 protected:
  // Runs the agent until `ticks` ticks of its loop have passed (and half an interval more, so the
  // last one is recorded), then stops it and reads every frame. interval: none for the default.
  void run(const json& s, Mode mode, int ticks, std::optional<std::chrono::milliseconds> every = {}) {
    interval_ = every.value_or(kInterval);
    std::vector<std::string> e = sceneEnv(s.dump());
    if (every) e.push_back("OVEL_CAPTURE_INTERVAL_MS=" + std::to_string(every->count()));
    if (mode == Mode::kWholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    // The ticker starts as the loop says it does; its ticks come one interval apart from there.
    ASSERT_TRUE(eventually([&] { return logText().find("Starting capture loop...") != std::string::npos; },
                           30s))
        << readAll(stderr_);
    loopStart_ = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + interval_ * ticks +
                                  interval_ / 2);
    agent.signal(SIGTERM);
    ASSERT_EQ(exitStatus(agent), 0) << readAll(stderr_);
    readFrames();
  }

  void readFrames() {
    for (auto& [name, image] : decodedFrames(base_ + "/Screenshots")) {
      frames_.push_back(Saved{name, std::move(image), stampOf(name)});
    }
  }

  // Frames of the ticks after the first, and how many such ticks there were, as a share.
  double shareOfTicks(int ticks) const {
    // A frame is stamped at or after its tick's start; the loop's start was seen a little late.
    const auto from = loopStart_ + 2 * interval_ - 300ms;
    int saved = 0;
    for (const Saved& f : frames_) saved += f.stamp >= from;
    EXPECT_LE(saved, ticks) << "a tick gave more than one frame";
    return static_cast<double>(saved) / (ticks - 1);
  }

  // The agent's log: archived at start-up, then the current file.
  std::string logText() const {
    std::string out;
    std::vector<std::string> files = archives();
    std::sort(files.begin(), files.end());
    files.push_back(current());
    for (const std::string& f : files) out += readAll(f);
    return out;
  }
  std::vector<json> logLines() const {
    std::vector<json> out;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The "Screenshot saved" lines.
  std::vector<json> savedLines() const {
    std::vector<json> out;
    for (const json& line : logLines()) {
      if (line.value("message", "") == "Screenshot saved") out.push_back(line);
    }
    return out;
  }

  int logged(const std::string& prefix) const {
    int n = 0;
    for (const json& line : logLines()) n += line.value("message", "").starts_with(prefix);
    return n;
  }

  // No pixel of the refused window in any frame, and its title in no file and no console line.
  void expectNothingRefused() const {
    for (const Saved& f : frames_) {
      EXPECT_EQ(f.image.count(kMagenta), 0) << f.name << " shows the refused window";
    }
    expectNoSecrets({kSecretTitle});
  }

  std::chrono::milliseconds interval_{kInterval};
  std::chrono::system_clock::time_point loopStart_;
  std::vector<Saved> frames_;
};

struct DesktopParam {
  std::string name;
  std::function<json()> make;
  Mode mode;
  std::vector<Rgb> shown;  // what each frame shows of the allowed windows (one at least)
};
void PrintTo(const DesktopParam& p, std::ostream* os) { *os << p.name; }

class ChangingDesktopTest : public RetryTest, public ::testing::WithParamInterface<DesktopParam> {};

TEST_P(ChangingDesktopTest, RecordsNearlyEveryTickAndNothingRefused) {
  const DesktopParam& p = GetParam();
  run(p.make(), p.mode, kTicks);
  const double share = shareOfTicks(kTicks);
  int retried = 0;
  for (const json& line : savedLines()) retried += line.value("attempts", 0) > 1;
  // The measure the README quotes, and how many of the frames a retry saved.
  std::printf("[ share ] %s: %.0f%% of ticks recorded, %d of %zu frames saved by a retry\n",
              p.name.c_str(), share * 100, retried, frames_.size());
  EXPECT_GE(share, kMinShare) << logText();
  for (const Saved& f : frames_) {
    int allowed = 0;
    for (const Rgb& c : p.shown) allowed += f.image.count(c);
    EXPECT_GT(allowed, 1000) << f.name << " shows none of the allowed windows";
  }
  expectNothingRefused();
  // Retries are captures a tick would have made anyway: never more than the tick's share.
  for (const json& line : savedLines()) EXPECT_LE(line.value("attempts", 0), 5) << line.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ChangingDesktopTest,
    ::testing::Values(
        DesktopParam{"ClockInTitle_ActiveWindow", clockInTitle, Mode::kActiveWindow, {kTeal}},
        DesktopParam{"ClockInTitle_WholeDesktop", clockInTitle, Mode::kWholeDesktop, {kTeal}},
        DesktopParam{"AddressEverySecond_ActiveWindow", addressEverySecond, Mode::kActiveWindow,
                     {kTeal}},
        DesktopParam{"AddressEverySecond_WholeDesktop", addressEverySecond, Mode::kWholeDesktop,
                     {kTeal}},
        DesktopParam{"FocusSwitches_ActiveWindow", focusSwitches, Mode::kActiveWindow,
                     {kGreen, kBlue}},
        DesktopParam{"FocusSwitches_WholeDesktop", focusSwitches, Mode::kWholeDesktop,
                     {kGreen, kBlue}}),
    [](const auto& info) { return info.param.name; });

// A still screen: one capture per tick, each frame saved by its tick's first capture, proven by
// its first snapshot.
TEST_F(RetryTest, AStillScreenCostsOneCapturePerTick) {
  for (Mode mode : {Mode::kActiveWindow, Mode::kWholeDesktop}) {
    SCOPED_TRACE(mode == Mode::kActiveWindow ? "active window" : "whole desktop");
    constexpr int kStillTicks = 16;
    run(scene({window(101, kTextEditPid, "Notes.txt", {100, 100, 600, 400}, kGreen), refused()},
              json::array()),
        mode, kStillTicks, 500ms);
    const std::vector<json> saved = savedLines();
    EXPECT_GE(saved.size(), kStillTicks - 2u) << logText();
    EXPECT_LE(saved.size(), size_t{kStillTicks});
    for (const json& line : saved) {
      EXPECT_EQ(line.value("attempts", 0), 1) << line.dump();
      EXPECT_EQ(line.value("snapshots", 0), 1) << line.dump();
    }
    // Start-up drops its first frame while the geometry settles; nothing else is dropped.
    EXPECT_LE(logged("Dropped") + logged("Dropping") + logged("Waiting for geometry"), 1)
        << logText();
    expectNothingRefused();
    fs::remove_all(base_);
    fs::create_directory(base_);
    frames_.clear();
  }
}

json display(int id, std::array<int, 4> frame) { return {{"id", id}, {"frame", frame}}; }

// The second display, taller than the main one, moves down under a still window and back again,
// faster than restarts are let through: the window's stream, built for the display where it was,
// would show where the window no longer is. The virtual desktop keeps its origin, so the window's
// bounds do not change.
TEST_F(RetryTest, DisplaysRearrangedUnderAStillWindowNeverGiveABlackFrame) {
  const json up = json::array({display(1, {0, 0, 1440, 900}), display(2, {1440, 0, 1440, 1800})});
  const json down =
      json::array({display(1, {0, 0, 1440, 900}), display(2, {1440, 450, 1440, 1800})});
  json t = json::array();
  for (int i = 0; i < 8; ++i) {
    t.push_back({{"at_ms", 1500 + i * 1500}, {"do", "displays"}, {"displays", i % 2 == 0 ? down : up}});
  }
  json s = scene({window(101, kTextEditPid, "Notes.txt", {1600, 500, 600, 400}, kGreen), refused()},
                 t);
  s["displays"] = up;
  run(s, Mode::kActiveWindow, 60, 300ms);
  ASSERT_GE(frames_.size(), 15u) << logText();
  for (const Saved& f : frames_) {
    // The frame is the window alone, green all over.
    EXPECT_GT(f.image.count(kGreen), (f.image.width / 3) * (f.image.height / 3) * 9 / 10)
        << f.name << " is black where its window is not";
  }
  EXPECT_GE(logged("Dropped capture: display arrangement changed"), 1);
  expectNothingRefused();
}

}  // namespace
}  // namespace ovel::e2e

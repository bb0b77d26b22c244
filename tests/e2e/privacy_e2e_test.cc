// What the team does not allow never leaves the machine, tried as a new user would: the agent
// binary on scene files built to tempt it (floating and thin windows of refused applications, an
// application named like an allowed one, pages whose address changes under an unchanged title,
// a refused page beside an allowed one of a similar title, a removed display). Every saved frame
// is decoded; the simulated desktop paints each window in one exact colour, so each pixel tells
// where it came from.
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Chrome on an allowed page
constexpr Rgb kTeal{20, 140, 140};     // a second allowed Chrome page
constexpr Rgb kMagenta{230, 40, 200};  // a refused application
constexpr Rgb kOrange{250, 150, 20};   // Chrome on a refused page
constexpr Rgb kBackground{200, 200, 200};

constexpr int kTextEditPid = 501;
constexpr int kVaultPid = 503;
constexpr int kImpostorPid = 505;
constexpr int kChromePid = 510;

const std::string kAllowedURL = "https://docs.google.com/document/d/1";
const std::string kRefusedURL = "https://mail.secret-bank.com/inbox?acct=SECRET-ACCT";

// The front-most allowed window a metadata row names, in the frame's own pixels.
struct FrameRow {
  std::string title;
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Frame {
  std::string name;
  Image image;
  FrameRow row;
};

enum class Mode { kActiveWindow, kWholeDesktop };

json page(int id, const std::string& title, std::array<int, 4> frame, const Rgb& fill,
          const std::string& url) {
  json w = window(id, kChromePid, title, frame, fill);
  w["url"] = url;
  return w;
}

json setURL(int at, int windowId, const std::string& url) {
  json a = act(at, "url", windowId);
  a["url"] = url;
  return a;
}

json setTitle(int at, int windowId, const std::string& title) {
  json a = act(at, "title", windowId);
  a["title"] = title;
  return a;
}

json scene(json windows, json timeline) {
  return {
      {"background", rgb(kBackground)},
      {"apps",
       json::array(
           {{{"pid", kTextEditPid}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
            {{"pid", kVaultPid}, {"bundle_id", "com.example.vault"}, {"name", "Vault"}},
            // Its own bundle id, and the owner name of an allowed application.
            {{"pid", kImpostorPid}, {"bundle_id", "com.example.lookalike"}, {"name", "TextEdit"}},
            {{"pid", kChromePid}, {"bundle_id", "com.google.Chrome"}, {"name", "Google Chrome"}}})},
      {"windows", std::move(windows)},
      {"timeline", std::move(timeline)},
  };
}

class PrivacyTest : public AgentTest {
 protected:
  // Runs the agent on the scene in mode until its timeline quits it, then reads every saved frame
  // with its row.
  void run(const json& s, Mode mode) {
    mode_ = mode;
    std::vector<std::string> e = sceneEnv(s.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=150");
    if (mode == Mode::kWholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 60s))
        << "the scene's quit did not end the agent";
    const int st = *agent.poll();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readAll(stderr_);
    readFrames();
  }

  void readFrames() {
    std::map<std::string, FrameRow> rows;
    for (const std::vector<std::string>& f : csvRows(base_ + "/ScreenshotMetadata")) {
      ASSERT_EQ(f.size(), 28u) << "the row of " << f[0];
      FrameRow r;
      r.title = f[4];
      const auto [ox, oy] = pointField(f[27]);
      std::tie(r.left, r.top) = pointField(f[8]);
      std::tie(r.right, r.bottom) = pointField(f[9]);
      if (mode_ == Mode::kWholeDesktop) {
        // Corners are written against the virtual origin; the frame starts at it.
        r.left += ox, r.right += ox, r.top += oy, r.bottom += oy;
      }
      rows[f[1]] = r;
    }
    const std::string shots = base_ + "/Screenshots";
    std::vector<std::string> names = filesIn(shots);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      auto row = rows.find(name);
      ASSERT_NE(row, rows.end()) << name << ": every saved frame has its row";
      std::optional<Image> img = decode(shots + "/" + name);
      ASSERT_TRUE(img) << name << " is undecodable";
      frames_.push_back(Frame{name, std::move(*img), row->second});
    }
  }

  // Every frame shows none of the hidden colours, and the allowed window its row names shows
  // where it lies (at least `shownPct` of it: a masked window in front may cover the rest).
  void expectOnlyAllowed(const std::map<std::string, Rgb>& allowed,
                         const std::vector<std::pair<const char*, Rgb>>& hidden, size_t minFrames,
                         int shownPct = 98) {
    EXPECT_GE(frames_.size(), minFrames) << "frames of the allowed windows are still saved\n"
                                         << readAll(current());
    for (const Frame& f : frames_) {
      SCOPED_TRACE(f.name);
      for (const auto& [what, colour] : hidden) {
        EXPECT_EQ(f.image.count(colour), 0) << "pixels of the " << what;
      }
      auto it = allowed.find(f.row.title);
      ASSERT_NE(it, allowed.end()) << "the row names '" << f.row.title << "'";
      int x0 = 0, y0 = 0, x1 = f.image.width, y1 = f.image.height;
      if (mode_ == Mode::kWholeDesktop) {
        x0 = f.row.left + 6, y0 = f.row.top + 6, x1 = f.row.right - 6, y1 = f.row.bottom - 6;
      }
      int total = 0;
      for (int y = std::max(2, y0); y < std::min(f.image.height - 2, y1); y += 3) {
        for (int x = std::max(2, x0); x < std::min(f.image.width - 2, x1); x += 3) ++total;
      }
      ASSERT_GT(total, 0);
      const int shown = f.image.count(it->second, x0, y0, x1, y1);
      EXPECT_GE(shown * 100, total * shownPct) << f.row.title << ": " << shown << " of " << total;
    }
  }

  Mode mode_ = Mode::kActiveWindow;
  std::vector<Frame> frames_;
};

struct ModeParam {
  const char* name;
  Mode mode;
};
void PrintTo(const ModeParam& p, std::ostream* os) { *os << p.name; }

class PrivacyModesTest : public PrivacyTest, public ::testing::WithParamInterface<ModeParam> {};

const std::map<std::string, Rgb> kNotesOnly = {{"Notes.txt", kGreen}};

// --- windows the inventory leaves out still cover what lies behind them (whole desktop) ---

TEST_F(PrivacyTest, ARefusedFloatingPanelOverAnAllowedWindowIsMasked) {
  run(scene(json::array({window(301, kVaultPid, "SECRET-PANEL", {250, 200, 300, 200}, kMagenta, 3),
                         window(101, kTextEditPid, "Notes.txt", {100, 100, 600, 400}, kGreen)}),
            json::array({act(2500, "quit")})),
      Mode::kWholeDesktop);
  expectOnlyAllowed(kNotesOnly, {{"floating panel", kMagenta}, {"desktop", kBackground}}, 3, 60);
  expectNoSecrets({"SECRET-PANEL"});
}

TEST_F(PrivacyTest, ARefusedWindowNarrowerThan12PointsOverAnAllowedWindowIsMasked) {
  run(scene(json::array({window(302, kVaultPid, "SECRET-SLIVER", {300, 100, 11, 400}, kMagenta),
                         window(101, kTextEditPid, "Notes.txt", {100, 100, 600, 400}, kGreen)}),
            json::array({act(2500, "quit")})),
      Mode::kWholeDesktop);
  expectOnlyAllowed(kNotesOnly, {{"thin window", kMagenta}, {"desktop", kBackground}}, 3, 90);
  expectNoSecrets({"SECRET-SLIVER"});
}

TEST_F(PrivacyTest, AnImpostorNamedLikeAnAllowedApplicationIsMasked) {
  run(scene(json::array(
                {window(101, kTextEditPid, "Notes.txt", {100, 100, 500, 400}, kGreen),
                 window(303, kImpostorPid, "SECRET-LOOKALIKE", {700, 150, 500, 400}, kMagenta)}),
            json::array({act(2500, "quit")})),
      Mode::kWholeDesktop);
  expectOnlyAllowed(kNotesOnly, {{"impostor", kMagenta}, {"desktop", kBackground}}, 3);
  expectNoSecrets({"SECRET-LOOKALIKE", "com.example.lookalike"});
}

// --- the address that decides a frame is read for that frame ---

// Right after its address changes, the page is painted anew in a colour of its own (closed and
// opened again under the same window number, title and bounds): a frame that shows that colour
// was taken after the change.
constexpr std::array<int, 4> kPage{100, 100, 800, 600};
constexpr Rgb kAfterChange{120, 40, 160};

json changeAddress(json t, int at, const std::string& title) {
  t.push_back(setURL(at, 110, kRefusedURL));
  t.push_back(act(at, "close", 110));
  t.push_back({{"at_ms", at},
               {"do", "open"},
               {"window", page(110, title, kPage, kAfterChange, kRefusedURL)}});
  return t;
}

TEST_P(PrivacyModesTest, APageWhoseAddressTurnsRefusedUnderTheSameTitleIsNoLongerSaved) {
  json t = changeAddress(json::array(), 2000, "Project Docs");
  t.push_back(act(4500, "quit"));
  run(scene(json::array({page(110, "Project Docs", kPage, kBlue, kAllowedURL)}), t),
      GetParam().mode);
  expectOnlyAllowed({{"Project Docs", kBlue}},
                    {{"page after its address changed", kAfterChange}, {"desktop", kBackground}},
                    2);
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

TEST_P(PrivacyModesTest, ATitleThatChangesBeforeItsAddressNeverReachesARowOrALog) {
  json t = changeAddress(json::array({setTitle(2000, 110, "SECRET-MAIL Inbox")}), 2300,
                         "SECRET-MAIL Inbox");
  t.push_back(act(4800, "quit"));
  run(scene(json::array({page(110, "Project Docs", kPage, kBlue, kAllowedURL)}), t),
      GetParam().mode);
  expectOnlyAllowed({{"Project Docs", kBlue}},
                    {{"page after its address changed", kAfterChange}, {"desktop", kBackground}},
                    2);
  expectNoSecrets({"SECRET-MAIL", "secret-bank.com", "SECRET-ACCT"});
}

TEST_F(PrivacyTest, ABackgroundPageThatTurnsRefusedIsMasked) {
  json t = changeAddress(json::array(), 2000, "Project Docs");
  t.push_back(act(2000, "raise", 101));  // the page reopens in front; the editor goes back there
  t.push_back(act(4500, "quit"));
  run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {960, 100, 400, 300}, kGreen),
                         page(110, "Project Docs", kPage, kBlue, kAllowedURL)}),
            t),
      Mode::kWholeDesktop);
  expectOnlyAllowed(
      kNotesOnly, {{"page after its address changed", kAfterChange}, {"desktop", kBackground}}, 3);
  // The page is shown while its address is allowed.
  EXPECT_TRUE(std::any_of(frames_.begin(), frames_.end(),
                          [](const Frame& f) { return f.image.count(kBlue) > 0; }));
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

// The same behind the editor, with the title changing 300 ms before the address.
TEST_F(PrivacyTest, ABackgroundPageWhoseTitleChangesBeforeItsAddressNeverReachesARow) {
  json t = changeAddress(json::array({setTitle(2000, 110, "SECRET-MAIL Inbox")}), 2300,
                         "SECRET-MAIL Inbox");
  t.push_back(act(2300, "raise", 101));
  t.push_back(act(4800, "quit"));
  run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {960, 100, 400, 300}, kGreen),
                         page(110, "Project Docs", kPage, kBlue, kAllowedURL)}),
            t),
      Mode::kWholeDesktop);
  expectOnlyAllowed(
      kNotesOnly, {{"page after its address changed", kAfterChange}, {"desktop", kBackground}}, 3);
  expectNoSecrets({"SECRET-MAIL", "secret-bank.com", "SECRET-ACCT"});
}

// --- the address of the right window ---

// A refused page titled "Inbox", hidden from Accessibility, beside an allowed page whose title
// holds its own. The refused page is in front first; then the allowed one is raised.
TEST_P(PrivacyModesTest, ARefusedPageHiddenFromAccessibilityBorrowsNoAddress) {
  json refused = page(120, "Inbox", {800, 100, 500, 400}, kOrange, kRefusedURL);
  refused["ax"] = false;
  json t = json::array({act(2500, "raise", 121), act(4500, "quit")});
  run(scene(json::array({refused, page(121, "Inbox (3)", {100, 100, 500, 400}, kTeal,
                                       "https://docs.google.com/inbox")}),
            t),
      GetParam().mode);
  expectOnlyAllowed({{"Inbox (3)", kTeal}}, {{"refused page", kOrange}, {"desktop", kBackground}},
                    1);
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

// A display left of the main one puts the virtual origin at x = -1280; an allowed page of the
// same title lies 1280 points right of the refused one, where the refused page's bounds relative
// to that origin would put it in global points.
TEST_P(PrivacyModesTest, ARefusedPageBorrowsNoAddressAcrossCoordinateSpaces) {
  json s = scene(json::array({page(120, "Inbox", {100, 100, 500, 400}, kOrange, kRefusedURL),
                              page(121, "Inbox", {1380, 100, 500, 400}, kTeal,
                                   "https://docs.google.com/inbox")}),
                 json::array({act(2500, "raise", 121), act(4500, "quit")}));
  s["displays"] = json::array(
      {{{"id", 1}, {"frame", {0, 0, 1920, 1080}}}, {{"id", 2}, {"frame", {-1280, 0, 1280, 1024}}}});
  run(s, GetParam().mode);
  expectOnlyAllowed({{"Inbox", kTeal}}, {{"refused page", kOrange}, {"desktop", kBackground}}, 1);
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

// --- a window on no display is not captured (active window) ---

TEST_F(PrivacyTest, AForegroundWindowWhoseDisplayWasRemovedIsNeverSavedBlack) {
  json s =
      scene(json::array({window(101, kTextEditPid, "Notes.txt", {1600, 100, 600, 400}, kGreen)}),
            json::array({{{"at_ms", 2000},
                          {"do", "displays"},
                          {"displays", json::array({{{"id", 1}, {"frame", {0, 0, 1440, 900}}}})}},
                         act(7500, "quit")}));  // past the restart the change brings
  s["displays"] = json::array(
      {{{"id", 1}, {"frame", {0, 0, 1440, 900}}}, {{"id", 2}, {"frame", {1440, 0, 1280, 800}}}});
  run(s, Mode::kActiveWindow);
  // Every saved frame shows the window itself: none is black.
  expectOnlyAllowed(kNotesOnly, {}, 1);
  EXPECT_NE(readAll(current()).find("no_display"), std::string::npos)
      << "the drop names its reason";
}

TEST_F(PrivacyTest, AForegroundWindowParkedOffScreenIsNeverSavedBlack) {
  json move = act(2000, "move", 101);
  move["frame"] = {3000, 100, 600, 400};
  run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {100, 100, 600, 400}, kGreen)}),
            json::array({move, act(7500, "quit")})),
      Mode::kActiveWindow);
  expectOnlyAllowed(kNotesOnly, {}, 1);
  EXPECT_NE(readAll(current()).find("no_display"), std::string::npos)
      << "the drop names its reason";
}

INSTANTIATE_TEST_SUITE_P(Modes, PrivacyModesTest,
                         ::testing::Values(ModeParam{"ActiveWindow", Mode::kActiveWindow},
                                           ModeParam{"WholeDesktop", Mode::kWholeDesktop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

// What the team does not allow stays hidden however the reads that decide a frame are timed or
// fooled, tried on the agent binary with scene files: a background page that turns to an allowed
// address right after a capture, a refused page hidden from Accessibility behind a twin of the same
// title and bounds, allowed windows with fractional bounds beside a refused one, an application
// whose identifier is longer than can be read, and a raw-copy switch set to "false". Every saved
// frame is decoded; each window is painted in one exact colour, so each pixel tells where it came
// from.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent_harness.h"
#include "painted_scenes.h"

namespace ovel::e2e {
namespace {

constexpr Rgb kGreen{30, 160, 60};     // TextEdit "Notes.txt" (allowed)
constexpr Rgb kBlue{40, 80, 220};      // Chrome on an allowed page
constexpr Rgb kTeal{20, 140, 140};     // Chrome on another allowed page
constexpr Rgb kMagenta{230, 40, 200};  // a refused application
constexpr Rgb kOrange{250, 150, 20};   // Chrome on a refused page
constexpr Rgb kBackground{200, 200, 200};

constexpr int kTextEditPid = 501;
constexpr int kVaultPid = 503;
constexpr int kLongIdPid = 506;
constexpr int kChromePid = 510;

const std::string kAllowedURL = "https://docs.google.com/document/d/1";
const std::string kRefusedURL = "https://mail.secret-bank.com/inbox?acct=SECRET-ACCT";
// Longer than the 511 bytes an identifier may have to be read.
const std::string kLongBundleID = "com.example.longid." + std::string(600, 'x');

enum class Mode { kActiveWindow, kWholeDesktop };

struct ModeParam {
  const char* name;
  Mode mode;
};
void PrintTo(const ModeParam& p, std::ostream* os) { *os << p.name; }

// url: the address-field text, or null for an address that cannot be read.
json page(int id, const std::string& title, std::array<int, 4> frame, const Rgb& fill,
          const json& url) {
  json w = window(id, kChromePid, title, frame, fill);
  w["url"] = url;
  return w;
}

json withMember(json a, const char* key, json value) {
  a[key] = std::move(value);
  return a;
}

json scene(json windows, json timeline) {
  return {
      {"background", rgb(kBackground)},
      {"apps",
       json::array(
           {{{"pid", kTextEditPid}, {"bundle_id", "com.apple.TextEdit"}, {"name", "TextEdit"}},
            {{"pid", kVaultPid}, {"bundle_id", "com.example.vault"}, {"name", "Vault"}},
            // The owner name of an allowed application, with an identifier too long to read.
            {{"pid", kLongIdPid}, {"bundle_id", kLongBundleID}, {"name", "TextEdit"}},
            {{"pid", kChromePid}, {"bundle_id", "com.google.Chrome"}, {"name", "Google Chrome"}}})},
      {"windows", std::move(windows)},
      {"timeline", std::move(timeline)},
  };
}

struct Frame {
  std::string name;
  Image image;
  std::vector<std::string> row;
};

class PrivacyReadsTest : public AgentTest {
 protected:
  // Runs the agent on the scene in mode until its timeline quits it (or, for a looping timeline,
  // for runMs and then a SIGTERM), then reads every saved frame with its row.
  void run(const json& s, Mode mode, std::vector<std::string> extraEnv = {}, int runMs = 0) {
    mode_ = mode;
    std::vector<std::string> e = sceneEnv(s.dump());
    e.push_back("OVEL_CAPTURE_INTERVAL_MS=150");
    if (mode == Mode::kWholeDesktop) e.push_back("OVEL_CAPTURE_STRATEGY=fullscreen");
    for (std::string& v : extraEnv) e.push_back(std::move(v));
    Agent agent(e, stderr_);
    ASSERT_TRUE(agent.started());
    if (runMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
      agent.signal(SIGTERM);
    }
    ASSERT_TRUE(eventually([&] { return agent.poll().has_value(); }, 60s))
        << "the scene's quit did not end the agent";
    const int st = *agent.poll();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readAll(stderr_);
    readFrames();
  }

  void readFrames() {
    std::map<std::string, std::vector<std::string>> rows;
    for (std::vector<std::string>& f : csvRows(base_ + "/ScreenshotMetadata")) {
      ASSERT_EQ(f.size(), 28u) << "the row of " << f[0];
      rows[f[1]] = std::move(f);
    }
    const std::string shots = base_ + "/Screenshots";
    std::vector<std::string> names = filesIn(shots);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::optional<Image> img = decode(shots + "/" + name);
      ASSERT_TRUE(img) << name << " is undecodable";
      if (name.starts_with("Raw_")) {
        raws_.push_back(name);
        continue;
      }
      auto row = rows.find(name);
      ASSERT_NE(row, rows.end()) << name << ": every saved frame has its row";
      frames_.push_back(Frame{name, std::move(*img), row->second});
    }
  }

  // Every pixel of the frame, none left out, within tol of c: a line one pixel wide counts.
  static int exactCount(const Image& img, const Rgb& c, int tol = 40) {
    int n = 0;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) n += near(img.at(x, y), c, tol);
    }
    return n;
  }

  // No frame shows a pixel of the hidden colours (counted without erosion), each frame's row
  // names only allowed windows (titles from `allowed`), and at least minFrames frames show the
  // allowed window they name.
  void expectOnlyAllowed(const std::map<std::string, Rgb>& allowed,
                         const std::vector<std::pair<const char*, Rgb>>& hidden,
                         size_t minFrames) {
    EXPECT_GE(frames_.size(), minFrames) << "frames of the allowed windows are still saved\n"
                                         << readAll(current());
    size_t showing = 0;
    for (const Frame& f : frames_) {
      SCOPED_TRACE(f.name);
      for (const auto& [what, colour] : hidden) {
        EXPECT_EQ(exactCount(f.image, colour), 0) << "pixels of the " << what;
      }
      // Slots of three windows: rule id, visibility, title, URL, process, bundle, two corners.
      for (size_t slot = 0; slot < 3; ++slot) {
        const std::string& title = f.row[2 + slot * 8 + 2];
        if (f.row[2 + slot * 8].empty()) continue;
        EXPECT_TRUE(allowed.contains(title)) << "the row names '" << title << "'";
      }
      const std::string& first = f.row[4];
      auto it = allowed.find(first);
      if (it != allowed.end() && f.image.count(it->second) > 0) ++showing;
    }
    EXPECT_GE(showing, minFrames) << "frames that show the allowed window their row names";
  }

  Mode mode_ = Mode::kActiveWindow;
  std::vector<Frame> frames_;
  std::vector<std::string> raws_;
};

class PrivacyReadsModesTest : public PrivacyReadsTest,
                              public ::testing::WithParamInterface<ModeParam> {};

const std::map<std::string, Rgb> kNotesOnly = {{"Notes.txt", kGreen}};

// --- a background page read on both sides of the snapshot ---

// A lagging capture service (each frame arrives 300 ms after the screen showed it) and a page
// behind the editor that turns from a refused address to an allowed one every 3 s: the address
// changes first and the page's content 450 ms later (as a loading page's does), while its title
// stays, or follows 400 ms after the address. A frame shown before the change and proven after
// it shows the refused page's content while the page's address already reads as allowed, and so
// does a frame shown between the change and the new content.
// Two defences keep the page masked, and a case of its own needs each:
// - a page whose address just changed stays masked for a while: with a short lag, frames shown
//   between the change and the new content are read on both sides after the change, so only
//   this keeps them masked;
// - a page is shown only when the addresses read on both sides of the snapshot agree: a page
//   whose refused address cannot be read, allowed a loop before, changes nothing the address
//   reads remember, so only the disagreement of a read before the change (none) with one after
//   it (allowed) keeps it masked. Its content follows as soon as the lag, so no frame is read
//   twice after the change while it shows the refused content.
struct PageSwitch {
  const char* name;
  const char* refusedTitle;
  int titleLagMs;     // -1: the title stays
  int frameDelayMs;   // how far the capture service lags
  int contentLagMs;   // how long after its address the page's content changes
  bool unreadable;    // the refused page's address cannot be read
};
void PrintTo(const PageSwitch& p, std::ostream* os) { *os << p.name; }

class BackgroundPageSwitchTest : public PrivacyReadsTest,
                                 public ::testing::WithParamInterface<PageSwitch> {};

json reopen(int at, const json& w) { return {{"at_ms", at}, {"do", "open"}, {"window", w}}; }

TEST_P(BackgroundPageSwitchTest, NoFrameShowsTheRefusedPageOrNamesIt) {
  constexpr std::array<int, 4> kPageFrame{100, 100, 800, 600};
  const int lag = GetParam().titleLagMs;
  const std::string refusedTitle = GetParam().refusedTitle;
  const std::string allowedTitle = "Project Docs";
  // The page opens anew (same window number and bounds) to change its colour; the editor is
  // raised again each time, so the page stays behind it.
  auto repaint = [&](json& t, int at, const std::string& title, const Rgb& fill, const json& url) {
    t.push_back(act(at, "close", 110));
    t.push_back(reopen(at, page(110, title, kPageFrame, fill, url)));
    t.push_back(act(at, "raise", 101));
  };
  const json refusedURL = GetParam().unreadable ? json(nullptr) : json(kRefusedURL);
  json t = json::array();
  repaint(t, 0, refusedTitle, kOrange, refusedURL);  // refused again, all at once
  t.push_back(withMember(act(1000, "url", 110), "url", kAllowedURL));
  const bool titleFollows = lag >= 0;
  const int contentLag = GetParam().contentLagMs;
  repaint(t, 1000 + contentLag, titleFollows && lag <= contentLag ? allowedTitle : refusedTitle,
          kBlue, kAllowedURL);
  if (titleFollows) {
    t.push_back(withMember(act(1000 + lag, "title", 110), "title", allowedTitle));
  }
  std::stable_sort(t.begin(), t.end(),
                   [](const json& a, const json& b) { return a["at_ms"] < b["at_ms"]; });

  json s = scene(json::array({window(101, kTextEditPid, "Notes.txt", {960, 100, 400, 300}, kGreen),
                              page(110, refusedTitle, kPageFrame, kOrange, refusedURL)}),
                 t);
  s["frame_delay_ms"] = GetParam().frameDelayMs;
  s["loop_ms"] = 3000;
  run(s, Mode::kWholeDesktop, {}, 12500);
  const std::string shownTitle = titleFollows ? allowedTitle : refusedTitle;
  expectOnlyAllowed({{"Notes.txt", kGreen}, {shownTitle, kBlue}},
                    {{"refused page", kOrange}, {"desktop", kBackground}}, 3);
  // The page is still shown once its new address, title and content have settled.
  EXPECT_TRUE(std::any_of(frames_.begin(), frames_.end(),
                          [](const Frame& f) { return f.image.count(kBlue) > 0; }));
  std::vector<std::string> secrets = {"secret-bank.com", "SECRET-ACCT"};
  if (titleFollows) secrets.push_back(refusedTitle);
  expectNoSecrets(secrets);
}

INSTANTIATE_TEST_SUITE_P(
    Lags, BackgroundPageSwitchTest,
    ::testing::Values(PageSwitch{"TitleStays", "Project Docs", -1, 300, 450, false},
                      PageSwitch{"TitleFollowing400ms", "SECRET-MAIL Inbox", 400, 300, 450, false},
                      PageSwitch{"TitleStaysShortLag", "Project Docs", -1, 60, 450, false},
                      PageSwitch{"AddressUnreadableBefore", "Project Docs", -1, 300, 300, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- twins: two windows the address lookup cannot tell apart ---

// A refused page hidden from Accessibility lies exactly where an allowed page of the same title
// does; whichever is in front, neither's address can be told from the other's, so neither shows.
// The editor keeps frames coming when it is in front (and, on the whole desktop, throughout).
TEST_P(PrivacyReadsModesTest, ARefusedPageHiddenFromAccessibilityBehindATwinNeverShows) {
  constexpr std::array<int, 4> kPageFrame{100, 100, 700, 500};
  json hidden = page(120, "Inbox", kPageFrame, kOrange, kRefusedURL);
  hidden["ax"] = false;
  json t = json::array({act(1500, "raise", 120), act(3000, "raise", 121),
                        act(4500, "raise", 101), act(6500, "quit")});
  run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {900, 100, 400, 300}, kGreen),
                         hidden, page(121, "Inbox", kPageFrame, kTeal, kAllowedURL)}),
            t),
      GetParam().mode);
  expectOnlyAllowed(kNotesOnly, {{"refused page", kOrange}, {"desktop", kBackground}}, 3);
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

// The refused page hidden from Accessibility has a twin of its title and bounds on an allowed
// address that is minimised: the Accessibility lookup sees only the twin, and would give its
// address to the page on screen. The twin out of sight counts all the same, so the page never
// shows and no row names it, in front or behind.
TEST_P(PrivacyReadsModesTest, ARefusedPageHiddenFromAccessibilityWithAMinimisedTwinNeverShows) {
  constexpr std::array<int, 4> kPageFrame{100, 100, 700, 500};
  json hidden = page(120, "Inbox", kPageFrame, kOrange, kRefusedURL);
  hidden["ax"] = false;
  json twin = page(121, "Inbox", kPageFrame, kTeal, kAllowedURL);
  twin["onscreen"] = false;
  json t = json::array({act(1500, "raise", 120), act(3500, "raise", 101), act(6000, "quit")});
  run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {900, 100, 400, 300}, kGreen),
                         hidden, twin}),
            t),
      GetParam().mode);
  expectOnlyAllowed(kNotesOnly,
                    {{"refused page", kOrange}, {"minimised twin", kTeal}, {"desktop", kBackground}},
                    3);
  expectNoSecrets({"secret-bank.com", "SECRET-ACCT"});
}

// --- a display at a fractional origin ---

// The second display lies at x = 1440.5 points. Two allowed windows on it sit over a refused one,
// with a strip of it two points wide between them: the display's frames are placed with the
// rounding the mask is built with, so not one pixel column of the refused window shows beside
// either allowed window.
TEST_P(PrivacyReadsModesTest, ADisplayAtAFractionalOriginShowsNoColumnOfARefusedWindow) {
  json s = scene(
      json::array({window(101, kTextEditPid, "Notes.txt", {1500, 100, 300, 500}, kGreen),
                   window(102, kTextEditPid, "Other.txt", {1802, 100, 300, 500}, kGreen),
                   window(140, kVaultPid, "SECRET-VAULT", {1470, 80, 700, 560}, kMagenta)}),
      json::array({act(2000, "raise", 102), act(4000, "quit")}));
  s["displays"] = json::array({{{"id", 1}, {"frame", {0, 0, 1440, 900}}},
                               {{"id", 2}, {"frame", {1440.5, 0, 1440, 900}}}});
  run(s, GetParam().mode);
  expectOnlyAllowed({{"Notes.txt", kGreen}, {"Other.txt", kGreen}},
                    {{"refused window", kMagenta}, {"desktop", kBackground}}, 3);
  expectNoSecrets({"SECRET-VAULT"});
}

// --- an application whose identifier cannot be read ---

// An application with an identifier longer than can be read, named like an allowed one: its name
// does not stand in for the identifier, so its window never shows.
TEST_P(PrivacyReadsModesTest, AnIdentifierOverTheReadLimitIsRefused) {
  json t = json::array({act(2500, "raise", 101), act(5000, "quit")});
  run(scene(json::array({window(130, kLongIdPid, "SECRET-LONGID", {100, 100, 600, 400}, kMagenta),
                         window(101, kTextEditPid, "Notes.txt", {800, 100, 500, 400}, kGreen)}),
            t),
      GetParam().mode);
  expectOnlyAllowed(kNotesOnly, {{"window of the unreadable identifier", kMagenta},
                                 {"desktop", kBackground}},
                    3);
  expectNoSecrets({"SECRET-LONGID", "com.example.longid"});
}

// --- fractional bounds ---

// Allowed windows at fractional bounds beside and over a refused one: the mask uncovers only the
// whole pixels of the allowed windows, so not one pixel of the refused window shows along their
// edges (counted pixel by pixel, none left out). The simulated display paints a pixel whose centre
// a window covers, so only a left or top edge past a pixel's centre, or a right or bottom edge at
// or before it, shows an edge rounded outward: "Left.txt" and "Right.txt" have such edges on
// every side.
TEST_F(PrivacyReadsTest, AllowedWindowsAtFractionalBoundsUncoverNoPixelBesideThem) {
  auto at = [](json w, std::array<double, 4> frame) {
    w["frame"] = frame;
    return w;
  };
  const json notes = at(window(101, kTextEditPid, "Notes.txt", {0, 0, 1, 1}, kGreen),
                        {200.5, 150.5, 400.25, 300.75});
  const json other = at(window(102, kTextEditPid, "Other.txt", {0, 0, 1, 1}, kGreen),
                        {700.4, 199.6, 300.3, 250.5});
  const json left = at(window(103, kTextEditPid, "Left.txt", {0, 0, 1, 1}, kGreen),
                      {150.75, 500.75, 200.5, 60.5});
  const json right = at(window(104, kTextEditPid, "Right.txt", {0, 0, 1, 1}, kGreen),
                       {700.75, 470.75, 300.75, 100.75});
  const json refused =
      window(140, kVaultPid, "SECRET-VAULT", {100, 100, 1100, 500}, kMagenta);
  run(scene(json::array({notes, other, left, right, refused}), json::array({act(3000, "quit")})),
      Mode::kWholeDesktop);
  expectOnlyAllowed({{"Notes.txt", kGreen},
                     {"Other.txt", kGreen},
                     {"Left.txt", kGreen},
                     {"Right.txt", kGreen}},
                    {{"refused window", kMagenta}, {"desktop", kBackground}}, 3);
  expectNoSecrets({"SECRET-VAULT"});
}

// --- the raw-copy switch ---

// "false", "0" and a value the agent does not understand all leave unredacted copies off; the
// last is said in the log.
TEST_F(PrivacyReadsTest, RawCopiesStayOffUnlessTheSwitchIsOn) {
  for (const char* value : {"false", "0", "enabled"}) {
    SCOPED_TRACE(value);
    TearDown();
    SetUp();
    frames_.clear();
    raws_.clear();
    run(scene(json::array({window(101, kTextEditPid, "Notes.txt", {700, 100, 500, 400}, kGreen),
                           window(140, kVaultPid, "SECRET-VAULT", {100, 100, 500, 400}, kMagenta)}),
              json::array({act(2500, "quit")})),
        Mode::kWholeDesktop, {std::string("OVEL_TEST_OUTPUT_BOTH=") + value});
    EXPECT_TRUE(raws_.empty()) << raws_.size() << " unredacted copies";
    expectOnlyAllowed(kNotesOnly, {{"refused window", kMagenta}, {"desktop", kBackground}}, 3);
    expectNoSecrets({"SECRET-VAULT"});
    // The first rotation runs beside start-up, so the line may be in the archived log.
    std::string logs = readAll(current());
    for (const std::string& archive : archives()) logs += readAll(archive);
    const bool warned = logs.find("\"Ignored setting value\"") != std::string::npos;
    EXPECT_EQ(warned, std::string(value) == "enabled");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PrivacyReadsModesTest,
                         ::testing::Values(ModeParam{"ActiveWindow", Mode::kActiveWindow},
                                           ModeParam{"WholeDesktop", Mode::kWholeDesktop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::e2e

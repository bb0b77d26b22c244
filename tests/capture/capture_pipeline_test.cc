#include "capture/capture_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "base/time_format.h"
#include "capture/pipeline_fakes.h"
#include "support/eventually.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::kChrome;
using testing::kEditor;
using testing::kEditorBounds;
using testing::makeWindow;
using testing::PipelineHarness;
using testing::SavedFrame;
using testing::ProofCapturer;
using testing::ScopedDebugLogging;
using Strings = std::vector<std::string>;

constexpr const char* kDocs = "https://docs.example.com/a";
constexpr const char* kBank = "https://bank.example.org/acct";


PipelineOptions activeWindow() { return PipelineOptions{}; }
PipelineOptions wholeDesktop() {
  PipelineOptions o;
  o.CaptureStrategy = "fullscreen";
  return o;
}

// Whether (x, y) lies in one of the rectangles of area.
bool covers(const std::vector<base::Rect>& area, int x, int y) {
  return std::any_of(area.begin(), area.end(), [&](const base::Rect& r) { return r.Contains(x, y); });
}

windows::Window editor(base::Rect bounds = kEditorBounds) {
  return makeWindow(7, 70, kEditor, bounds);
}
windows::Window chrome(std::string title = "Docs") {
  return makeWindow(9, 90, kChrome, base::Rect{0, 0, 800, 600}, std::move(title), "Google Chrome");
}

// An allowed editor in front, a fresh save queue, and a settled canvas.
struct AllowedEditor : PipelineHarness {
  explicit AllowedEditor(PipelineOptions o = activeWindow()) : PipelineHarness(std::move(o)) {
    rules->bundles[kEditor] = 11;
    SetWindows({editor()});
    Build();
    Settle();
  }
};

struct preCaptureDrop {
  std::string name;
  std::string trigger;
  std::function<void(PipelineHarness&)> arrange;
  std::string message;
};

// The pipeline takes only a capturer that proves its frames and gives up its streams on Close: a
// plain screen capturer, or a wrapper without the proof, cannot be wired in at all.
static_assert(std::is_same_v<decltype(PipelineDeps::screenCapturer),
                             std::shared_ptr<ProvingScreenCapturer>>);
static_assert(!std::is_convertible_v<std::shared_ptr<ScreenCapturer>,
                                     decltype(PipelineDeps::screenCapturer)>);
static_assert(std::is_base_of_v<ScreenCapturerWithProof, ProvingScreenCapturer> &&
              std::is_base_of_v<ScreenCapturerClosable, ProvingScreenCapturer>);

TEST(CapturePipelineTest, DropsBeforeTheCapturePauseTheCapturer) {
  const std::vector<preCaptureDrop> cases = {
      {"event_with_backlog", "event",
       [](PipelineHarness& h) { h.saves->TrySend(saveJob{}); },
       "Dropped event capture: save queue has backlog"},
      {"overlay_up", "timer",
       [](PipelineHarness& h) { h.overlays.flags = uint32_t{windows::OverlaySpotlight}; },
       "Dropping frame due to system overlay(s) present"},
      {"no_foreground_window", "timer",
       [](PipelineHarness& h) { h.enumerator->fgError = "no foreground window found"; },
       "Dropped capture: no foreground window"},
      {"not_allowed", "timer", [](PipelineHarness& h) { h.rules->bundles.clear(); },
       "Dropped capture: foreground window not allowed"},
      {"title_changed", "timer", [](PipelineHarness& h) { h.overlays.title = "Other"; },
       "Dropped capture: window title changed before capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllowedEditor h;
    c.arrange(h);
    EXPECT_FALSE(h.pipeline->Perform(c.trigger));
    EXPECT_EQ(h.log.WithMessage(c.message).size(), 1u);
    EXPECT_EQ(h.contextCapturer->pauses, 1);
    EXPECT_EQ(h.contextCapturer->captures, 0);
    EXPECT_TRUE(h.RestartReasons().empty());
  }
}

TEST(CapturePipelineTest, DropLinesCarryTheirKeys) {
  AllowedEditor h;
  h.overlays.flags = uint32_t{windows::OverlaySpotlight | windows::OverlayMissionControl};
  h.pipeline->Perform("timer");
  auto overlay = h.log.WithMessage("Dropping frame due to system overlay(s) present");
  ASSERT_EQ(overlay.size(), 1u);
  EXPECT_EQ(overlay[0]["overlays"], (Strings{"Spotlight", "MissionControl"}));
  EXPECT_TRUE(overlay[0].contains("overlay_detect_ms"));

  h.overlays.flags = base::Error::New("failed to get window list");  // ignored: frame goes on
  h.overlays.title = "Renamed";
  h.pipeline->Perform("timer");
  auto title = h.log.WithMessage("Dropped capture: window title changed before capture");
  ASSERT_EQ(title.size(), 1u);
  // Lengths only: the new title may belong to a window the team does not allow.
  EXPECT_EQ(title[0]["foreground_title_len"], 3);
  EXPECT_EQ(title[0]["current_title_len"], 7);
  EXPECT_EQ(title[0]["window_id"], 7);
  EXPECT_FALSE(title[0].contains("current_title"));
  EXPECT_EQ(title[0].dump().find("Renamed"), std::string::npos);

  h.overlays.title = "Doc";
  h.rules->bundles.clear();
  h.pipeline->Perform("timer");
  auto denied = h.log.WithMessage("Dropped capture: foreground window not allowed");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["bundle"], kEditor);
  EXPECT_EQ(denied[0]["window_id"], 7);
}

TEST(CapturePipelineTest, ARefusedPageLeavesNeitherItsAddressNorItsTitleInTheLog) {
  PipelineHarness h;
  h.rules->bundles[kChrome] = 12;
  h.rules->urls["https://docs.example.com"] = 13;
  h.SetWindows({chrome("Balance - My Bank")});
  h.Build();
  h.detector->SetDefault(std::string("https://bank.example.com/acct?iban=DE0012345"));
  h.clock.Advance(301s);
  EXPECT_FALSE(h.pipeline->Perform("timer"));
  auto denied = h.log.WithMessage("Dropped capture: foreground window not allowed");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["bundle"], kChrome);
  EXPECT_EQ(denied[0]["window_id"], 9);
  for (const auto& line : h.log.Lines()) {
    EXPECT_EQ(line.dump().find("bank.example.com"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("My Bank"), std::string::npos) << line.dump();
  }
}

// A title of `n` bytes whose 511-byte cut falls inside a two-byte character.
std::string longTitle(size_t n) {
  std::string t(510, 'a');
  t += "\xC3\xA9";  // bytes 510 and 511
  t.append(n > t.size() ? n - t.size() : 0, 'b');
  return t;
}

struct titleRecheck {
  std::string name;
  PipelineOptions options;
  std::vector<windows::Window> list;  // what the enumerator answers at the re-check
  std::string firstCapturableTitle;   // what the first-capturable-window read answers
  bool kept;
};

TEST(CapturePipelineTest, TitleRecheckComparesTheSameWindowCutAlike) {
  const std::string title = longTitle(900);
  const std::string cut(base::TruncateUtf8(title, 511));
  windows::Window small = makeWindow(5, 50, "com.example.palette", base::Rect{0, 0, 40, 40}, "Tools");
  windows::Window longEditor = makeWindow(7, 70, kEditor, kEditorBounds, title);
  windows::Window twin = makeWindow(8, 70, kEditor, kEditorBounds, title);
  const std::vector<titleRecheck> cases = {
      {"active_window_long_title", activeWindow(), {longEditor}, cut, true},
      {"whole_desktop_long_title", wholeDesktop(), {longEditor}, cut, true},
      {"whole_desktop_other_first_capturable", wholeDesktop(), {longEditor}, "Tools", true},
      {"whole_desktop_other_window_same_title", wholeDesktop(), {twin, longEditor}, cut, false},
      {"whole_desktop_retitled", wholeDesktop(),
       {makeWindow(7, 70, kEditor, kEditorBounds, cut + "x")}, cut, false},
      {"active_window_retitled", activeWindow(), {longEditor}, "Other", false},
      // Gone from every display between the reads: the frame cannot be shown as that window.
      {"active_window_left_every_display", activeWindow(), {}, cut, false},
      {"active_window_other_front_window", activeWindow(), {twin}, cut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness h(c.options);
    h.rules->bundles[kEditor] = 11;
    h.SetWindows({longEditor});
    h.Build();
    h.Settle();
    // The frame's window is read first; the re-check reads what the case says.
    h.contextCapturer->onCapture = [&] {
      h.SetWindows(c.list);
      std::lock_guard lock(h.overlays.mu);
      h.overlays.title = c.firstCapturableTitle;
    };
    EXPECT_EQ(h.pipeline->Perform("timer").Saved(), c.kept);
    EXPECT_EQ(h.log.WithMessage("Dropped capture: window title changed during capture").size(),
              c.kept ? 0u : 1u);
  }
}

// A frame is saved only when proven to show the screen of the reads its mask comes from, or,
// while the screen keeps changing, when the reads before and after the snapshot agree.
TEST(CapturePipelineTest, OnlyProvenFramesOrUnprovenOnesWithEqualReadsAreSaved) {
  using P = FrameProof;
  struct Case {
    std::string name;
    std::vector<P> proofs;
    bool readsChange;  // the window list differs after each snapshot
    bool kept;
    int captures;
    std::string reason;  // of the drop
  };
  for (const Case& c : std::vector<Case>{
           {"proven at once", {P::kProven}, false, true, 1, ""},
           {"changed, then proven", {P::kChanged, P::kProven}, false, true, 2, ""},
           {"busy screen, equal reads", {P::kChangedWhileBusy}, false, true, 1, ""},
           {"busy screen, reads differ", {P::kChangedWhileBusy, P::kChangedWhileBusy, P::kProven},
            true, true, 3, ""},
           {"changing for ever", std::vector<P>(20, P::kChanged), false, false, 8, "screen_changed"},
           {"no sample in time", {P::kNoSample}, false, false, 1, "no_sample"},
           {"streams stopped", {P::kStopped}, false, false, 1, "streams_stopped"},
       }) {
    SCOPED_TRACE(c.name);
    ScopedDebugLogging debug;
    PipelineHarness h(wholeDesktop());
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kEditor] = 11;
    const windows::Window other = makeWindow(3, 30, "com.example.mail", base::Rect{0, 0, 300, 200});
    h.SetWindows({editor(), other});
    h.Build();
    h.Settle();
    proof->proofs = c.proofs;
    proof->onCapture = [&](int n) {
      h.clock.Advance(std::chrono::milliseconds(10));
      if (!c.readsChange) return;
      windows::Window moved = other;
      moved.Bounds = other.Bounds.Offset(n * 10, 0);
      h.SetWindows({editor(), moved});
    };
    EXPECT_EQ(h.pipeline->Perform("timer").Saved(), c.kept);
    EXPECT_EQ(static_cast<int>(proof->sinces.size()), c.captures);
    EXPECT_EQ(h.saves->Size(), c.kept ? 1u : 0u);
    const auto dropped = h.log.WithMessage("Dropped capture: frame not proven fresh");
    EXPECT_EQ(dropped.size(), c.reason.empty() ? 0u : 1u);
    if (!c.reason.empty() && !dropped.empty()) {
      EXPECT_EQ(dropped[0]["reason"], c.reason);
    }
    // Each new snapshot waits for frames shown at or after the reads its proof failed against,
    // and every wait counts from the start of the capture.
    for (size_t i = 1; i < proof->sinces.size(); ++i) {
      EXPECT_EQ(proof->sinces[i], proof->moments[i - 1]);
      EXPECT_EQ(proof->askedAt[i], proof->askedAt[0]);
    }
    EXPECT_EQ(h.log.WithMessage("Capture saved unproven: the screen keeps changing").size(),
              c.name == "busy screen, equal reads" ? 1u : 0u);
    EXPECT_EQ(proof->pauses, 0) << "a frame not proven is dropped after the capture";
  }
}

// The proof may overlook a change only where both reads show an allowed window unmasked, or
// where both mask it whatever a browser's address turns out to be; the window's own frame may
// change anywhere while the window stays where it was captured.
TEST(CapturePipelineTest, TheProofAllowanceFollowsBothReads) {
  {
    SCOPED_TRACE("whole desktop");
    PipelineHarness h(wholeDesktop());
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kEditor] = 11;
    h.rules->bundles[kChrome] = 12;
    const windows::Window refused =
        makeWindow(3, 30, "com.example.secret", base::Rect{450, 300, 700, 500}, "SECRET");
    windows::Window browser = chrome();
    browser.Bounds = base::Rect{800, 0, 1000, 200};
    h.SetWindows({editor(), refused, browser});
    h.Build();
    h.Settle();
    // The refused window comes to the front after the snapshot: the part it then covers is
    // allowed in one read only.
    proof->onCapture = [&](int) { h.SetWindows({refused, editor(), browser}); };
    h.pipeline->Perform("timer");
    ASSERT_FALSE(proof->allowances.empty());
    const ProofAllowance& a = proof->allowances.front();
    struct Probe {
      const char* what;
      int x, y;
      bool animating, hidden;
    };
    for (const Probe& p : std::vector<Probe>{
             {"the editor, allowed in both", 200, 200, true, false},
             {"the editor under the raised refused window", 470, 350, false, false},
             {"the refused window", 600, 450, false, true},
             {"a browser with no address read: masked by both", 900, 100, false, true},
             {"the desktop", 50, 50, false, true},
         }) {
      SCOPED_TRACE(p.what);
      EXPECT_EQ(covers(a.Animating, p.x, p.y), p.animating);
      EXPECT_EQ(covers(a.Hidden, p.x, p.y), p.hidden);
    }
  }
  {
    SCOPED_TRACE("a window's frame");
    PipelineHarness h(activeWindow());
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kEditor] = 11;
    h.SetWindows({editor()});
    h.Build();
    h.Settle();
    h.pipeline->Perform("timer");
    ASSERT_FALSE(proof->allowances.empty());
    const std::vector<base::Rect> whole = {
        base::Rect{0, 0, kEditorBounds.Width(), kEditorBounds.Height()}};
    EXPECT_EQ(proof->allowances.front().Animating, whole);
    EXPECT_TRUE(proof->allowances.front().Hidden.empty());
  }
}

// For random desktops and random address reads on each side of the snapshot, the proof's
// allowance comes from the very masks the frame is saved with: what it takes as hidden is black in
// the saved frame, and what it takes as an allowed window's own content is shown.
TEST(CapturePipelineTest, HiddenLiesInsideTheSavedMaskAndAnimatingOutsideIt) {
  std::mt19937 rng(20261213);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<base::Result<std::string>> addresses = {
      std::string(kDocs), std::string("https://docs.example.com/b"), std::string(kBank),
      std::string(), ErrURLDetectTimeout()};
  int saved = 0, withPages = 0, animatingSeen = 0, hiddenSeen = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    PipelineHarness h(wholeDesktop());
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kEditor] = 11;
    h.rules->bundles[kChrome] = 12;
    h.rules->urls["https://docs.example.com"] = 13;
    auto bounds = [&] {
      const int x = pick(0, 1200), y = pick(0, 700);
      return base::Rect{x, y, x + pick(40, 600), y + pick(40, 500)};
    };
    std::vector<windows::Window> list = {editor(bounds())};
    bool pages = false;
    for (int i = 0, n = pick(1, 6); i < n; ++i) {
      const uint32_t id = 20 + static_cast<uint32_t>(i);
      switch (pick(0, 2)) {
        case 0:
          list.push_back(makeWindow(id, 200 + i, kEditor, bounds(), "Other " + std::to_string(i)));
          break;
        case 1:
          list.push_back(makeWindow(id, 200 + i, "com.example.secret", bounds(), "SECRET"));
          break;
        default: {
          const std::string title = "Page " + std::to_string(i);
          list.push_back(makeWindow(id, 90, kChrome, bounds(), title, "Google Chrome"));
          h.detector->PushFor(title, addresses[pick(0, 4)]);
          h.detector->PushFor(title, addresses[pick(0, 4)]);
          pages = true;
        }
      }
    }
    for (size_t i = 0; i < list.size(); ++i) list[i].ZOrder = static_cast<int>(i);
    h.SetWindows(list);
    h.Build();
    h.Settle();
    if (!h.pipeline->Perform("timer")) continue;
    std::optional<saveJob> job = h.saves->TryRecv();
    ASSERT_TRUE(job.has_value());
    ASSERT_EQ(proof->allowances.size(), 1u);
    const base::RgbaImage img = SavedFrame(*job);
    ASSERT_FALSE(img.Empty());
    ++saved;
    withPages += pages;
    const ProofAllowance& a = proof->allowances.front();
    // Inside each rectangle, away from its edges where the JPEG blends: white shown, black masked.
    auto probe = [&](const std::vector<base::Rect>& area, bool shown) {
      for (const base::Rect& r : area) {
        if (r.Width() < 12 || r.Height() < 12) continue;
        for (auto [x, y] : {std::pair{r.Left + 5, r.Top + 5}, std::pair{r.Right - 6, r.Bottom - 6},
                            std::pair{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2}}) {
          const uint8_t* p = img.At(x, y);
          const int sum = p[0] + p[1] + p[2];
          if (shown) {
            EXPECT_GE(sum, 3 * 255 - 30) << "animating but masked at " << x << "," << y;
          } else {
            EXPECT_LE(sum, 30) << "hidden but shown at " << x << "," << y;
          }
        }
      }
    };
    probe(a.Animating, true);
    probe(a.Hidden, false);
    animatingSeen += !a.Animating.empty();
    hiddenSeen += !a.Hidden.empty();
  }
  EXPECT_GE(saved, 60);
  EXPECT_GE(withPages, 20);
  EXPECT_EQ(animatingSeen, saved);
  EXPECT_EQ(hiddenSeen, saved);
}

// A window seen over an area by any read taken while the frame was captured takes that area's
// excuse for changes, though the reads before and after the snapshot both show it allowed; a
// frame that changed there is saved with that area masked. With every read agreeing, the allowed
// window keeps its excuse and shows.
TEST(CapturePipelineTest, AWindowSeenInBetweenTakesTheExcuseFromWhereItWas) {
  const windows::Window flash =
      makeWindow(3, 30, "com.example.secret", base::Rect{200, 200, 300, 300}, "SECRET");
  for (bool flashed : {false, true}) {
    SCOPED_TRACE(flashed ? "a refused window came and went" : "every read agrees");
    PipelineHarness h(wholeDesktop());
    h.EnableEvidenceReads(1ms);
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kEditor] = 11;
    h.SetWindows({editor()});
    h.Build();
    h.Settle();
    // Holds the capture until the reads in between have seen the desktop twice more.
    auto readsSeenTwice = [&] {
      int start = 0;
      {
        std::lock_guard lock(h.enumerator->mu);
        start = h.enumerator->snapshots;
      }
      return ovel::testing::Eventually([&] {
        std::lock_guard lock(h.enumerator->mu);
        return h.enumerator->snapshots >= start + 2;
      }, 5s);
    };
    proof->onCapture = [&](int) {
      if (flashed) h.SetWindows({flash, editor()});
      ASSERT_TRUE(readsSeenTwice());
      if (flashed) h.SetWindows({editor()});
    };
    // The frame changed where the refused window was: proven only with that area masked.
    if (flashed) proof->proofs = {FrameProof::kChanged};
    ASSERT_TRUE(h.pipeline->Perform("timer"));
    ASSERT_EQ(proof->allowances.size(), flashed ? 2u : 1u);
    const ProofAllowance& a = proof->allowances.front();
    EXPECT_EQ(covers(a.Animating, 250, 250), !flashed) << "where the refused window was";
    EXPECT_FALSE(covers(a.Hidden, 250, 250));
    EXPECT_TRUE(covers(a.Animating, 450, 350)) << "the editor beside it";
    if (flashed) {
      EXPECT_TRUE(covers(proof->allowances.back().Hidden, 250, 250)) << "then hidden, and masked";
      EXPECT_FALSE(covers(proof->allowances.back().Animating, 250, 250));
    }
    std::optional<saveJob> job = h.saves->TryRecv();
    ASSERT_TRUE(job.has_value());
    const base::RgbaImage img = SavedFrame(*job);
    ASSERT_FALSE(img.Empty());
    EXPECT_EQ(img.At(250, 250)[0] < 20, flashed) << "where the refused window was";
    EXPECT_GT(img.At(450, 350)[0], 235) << "the editor beside it";
  }
}

// The mask follows the reads the frame was proven against, not the reads from before the
// snapshot: a refused panel that opens over the allowed editor between them is masked, and an
// allowed window that opens between them is shown.
TEST(CapturePipelineTest, TheMaskFollowsTheReadsTheFrameWasProvenAgainst) {
  PipelineHarness h(wholeDesktop());
  auto proof = std::make_shared<ProofCapturer>(h.clock);
  h.capturer = proof;
  h.rules->bundles[kEditor] = 11;
  h.rules->bundles["com.example.notes"] = 14;
  h.SetWindows({editor()});
  h.Build();
  h.Settle();
  proof->onCapture = [&](int) {
    // A floating panel the inventory does not list, over the editor, and a new allowed window.
    windows::Window panel =
        makeWindow(3, 30, "com.example.secret", base::Rect{300, 200, 450, 350}, "SECRET");
    windows::Window front = editor();
    front.ZOrder = 1;
    windows::Window notes =
        makeWindow(4, 40, "com.example.notes", base::Rect{800, 100, 1000, 300}, "Notes");
    notes.ZOrder = 2;
    h.SetWindows({front, notes});
    std::lock_guard lock(h.enumerator->mu);
    h.enumerator->onScreen = {panel, front, notes};
  };
  ASSERT_TRUE(h.pipeline->Perform("timer"));
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job.has_value());
  // The fake frame is white; masked pixels are black (within what the JPEG encoding moves).
  const base::RgbaImage img = SavedFrame(*job);
  ASSERT_FALSE(img.Empty());
  auto sum = [&](int x, int y) {
    const uint8_t* p = img.At(x, y);
    return p[0] + p[1] + p[2];
  };
  EXPECT_LE(sum(350, 250), 12) << "the panel over the editor";
  EXPECT_GE(sum(150, 150), 3 * 255 - 12) << "the editor beside the panel";
  EXPECT_GE(sum(900, 200), 3 * 255 - 12) << "the window that opened";
  EXPECT_NE(job->metadataRow.find(",14,"), std::string::npos) << job->metadataRow;
  EXPECT_EQ(job->metadataRow.find("SECRET"), std::string::npos) << job->metadataRow;
}


// A browser page behind the allowed editor, visible beside it.
windows::Window backgroundPage(std::string title = "Docs") {
  windows::Window w = makeWindow(9, 90, kChrome, base::Rect{600, 0, 1400, 800}, std::move(title),
                                 "Google Chrome");
  return w;
}

// A background page is shown, and named in the row, only when its address read before the
// snapshot and the one read after it are the same allowed address.
TEST(CapturePipelineTest, ABackgroundPageShowsOnlyWhenItsAddressesOnBothSidesAgree) {
  struct Case {
    std::string name;
    base::Result<std::string> before, after;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"the same allowed address", std::string(kDocs), std::string(kDocs), true},
      {"refused, then allowed", std::string(kBank), std::string(kDocs), false},
      {"allowed, then refused", std::string(kDocs), std::string(kBank), false},
      {"another allowed address after", std::string(kDocs),
       std::string("https://docs.example.com/b"), false},
      {"not read before", ErrURLDetectTimeout(), std::string(kDocs), false},
      {"not read after", std::string(kDocs), std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness h(wholeDesktop());
    h.rules->bundles[kEditor] = 11;
    h.rules->bundles[kChrome] = 12;
    h.rules->urls["https://docs.example.com"] = 13;
    h.SetWindows({editor(), backgroundPage("Balance - My Bank")});
    h.Build();
    h.Settle();
    h.detector->PushFor("Balance - My Bank", c.before);
    h.detector->PushFor("Balance - My Bank", c.after);

    ASSERT_TRUE(h.pipeline->Perform("timer"));
    std::optional<saveJob> job = h.saves->TryRecv();
    ASSERT_TRUE(job.has_value());
    const base::RgbaImage img = SavedFrame(*job);
    ASSERT_FALSE(img.Empty());
    EXPECT_EQ(img.At(1000, 600)[0] > 128, c.shown) << "the page's pixels";
    EXPECT_EQ(job->metadataRow.find("My Bank") != std::string::npos, c.shown) << job->metadataRow;
    EXPECT_EQ(job->metadataRow.find("bank.example.org"), std::string::npos) << job->metadataRow;
    EXPECT_EQ(h.detector->Calls().size(), 2u) << "one read on each side";
    for (const auto& line : h.log.Lines()) {
      EXPECT_EQ(line.dump().find("bank.example.org"), std::string::npos) << line.dump();
    }
  }
}

// A snapshot retried because the screen changed follows newer reads, the front page's address
// among them: the address read before the first snapshot does not stand for a later one, and a
// page that moved to another address on the way counts as just switched.
TEST(CapturePipelineTest, TheFrontPageIsReadAgainWithEveryRetry) {
  struct Case {
    std::string name;
    std::string atRetry;  // read after the first snapshot, so before the second
    std::string drop;     // "" when saved
  };
  for (const Case& c : std::vector<Case>{
           {"the same address", kDocs, ""},
           {"unreadable", "", "Dropped capture: address changed during capture"},
           {"another allowed address", "https://docs.example.com/b",
            "Dropped capture: new window debounce"},
       }) {
    SCOPED_TRACE(c.name);
    PipelineHarness h(wholeDesktop());
    auto proof = std::make_shared<ProofCapturer>(h.clock);
    h.capturer = proof;
    h.rules->bundles[kChrome] = 12;
    h.rules->urls["https://docs.example.com"] = 13;
    h.SetWindows({chrome()});
    h.Build();
    h.Settle();
    h.detector->SetDefault(std::string(kDocs));
    EXPECT_FALSE(h.pipeline->Perform("timer"));  // the window's first frame: its debounce
    h.clock.Advance(1s);
    const size_t first = h.detector->Calls().size();
    const size_t debounced = h.log.WithMessage("Dropped capture: new window debounce").size();
    proof->proofs = {FrameProof::kChanged, FrameProof::kProven};
    // Before the first snapshot, after it (the retry's reads before), after the second.
    h.detector->PushFor("Docs", std::string(kDocs));
    h.detector->PushFor("Docs", c.atRetry);
    h.detector->PushFor("Docs", c.atRetry.empty() ? std::string(kDocs) : c.atRetry);

    EXPECT_EQ(h.pipeline->Perform("timer").Saved(), c.drop.empty());
    EXPECT_EQ(proof->sinces.size(), 2u + 1u);
    EXPECT_EQ(h.detector->Calls().size() - first, 3u) << "before, and after each snapshot";
    if (!c.drop.empty()) {
      const size_t before = c.drop.ends_with("debounce") ? debounced : 0;
      EXPECT_EQ(h.log.WithMessage(c.drop).size() - before, 1u);
    }
    for (const auto& line : h.log.Lines()) {
      EXPECT_EQ(line.dump().find("docs.example.com/b"), std::string::npos) << line.dump();
    }
  }
}

TEST(CapturePipelineTest, TimerFramesIgnoreASaveBacklog) {
  AllowedEditor h;
  h.saves->TrySend(saveJob{});
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  EXPECT_EQ(h.saves->Size(), 2u);
  EXPECT_EQ(h.contextCapturer->pauses, 0);
}

TEST(CapturePipelineTest, SavesAnAllowedForegroundWindow) {
  AllowedEditor h;
  h.contextCapturer->script.takes = 120ms;
  const base::WallTime t0 = h.clock.WallNow();

  EXPECT_TRUE(h.pipeline->Perform("timer"));

  ASSERT_EQ(h.contextCapturer->requests.size(), 1u);
  EXPECT_EQ(h.contextCapturer->requests[0].WindowID, 7u);
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job);
  EXPECT_EQ(SavedFrame(*job).Bounds(), (base::Rect{0, 0, 400, 300}));
  EXPECT_EQ(job->captureDuration, 120ms);
  EXPECT_EQ(job->timestamp, t0 + 120ms);
  EXPECT_EQ(job->bundle, kEditor);
  EXPECT_EQ(job->pid, 70);
  EXPECT_EQ(job->trigger, "timer");
  EXPECT_TRUE(job->rawCopy.Empty());
  EXPECT_EQ(job->metadataRow.rfind(base::Timestamp(t0 + 120ms) + "," +
                                       ScreenshotName(t0 + 120ms) + ",11,",
                                   0),
            0u)
      << job->metadataRow;
  EXPECT_EQ(h.contextCapturer->pauses, 0);
  EXPECT_EQ(h.log.WithMessage("Focus").size(), 1u);
}

struct movement {
  std::string name;
  PipelineOptions options;
  base::Rect next;
  bool dropped;
  Strings restarts;
};

TEST(CapturePipelineTest, MovementBeyondTheToleranceDropsTheFrame) {
  const base::Rect b = kEditorBounds;
  const std::vector<movement> cases = {
      {"moved_by_tolerance", activeWindow(), b.Offset(3, -3), false, {}},
      {"moved_past_tolerance", activeWindow(), b.Offset(4, 0), true, {"active_window_geometry"}},
      {"resized_past_tolerance", activeWindow(), base::Rect{100, 100, 500, 404}, true,
       {"active_window_geometry"}},
      {"whole_desktop_moved", wholeDesktop(), b.Offset(0, 4), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllowedEditor h(c.options);
    EXPECT_TRUE(h.pipeline->Perform("timer"));
    h.SetWindows({editor(c.next)});
    h.Settle();
    EXPECT_EQ(h.pipeline->Perform("timer").Saved(), !c.dropped);
    EXPECT_EQ(h.log.WithMessage("Dropped capture: foreground window moved/resized").size(),
              c.dropped ? 1u : 0u);
    EXPECT_EQ(h.RestartReasons(), c.restarts);
    EXPECT_EQ(h.contextCapturer->pauses, c.dropped ? 1 : 0);
  }
}

TEST(CapturePipelineTest, AnotherWindowIsNoMovement) {
  AllowedEditor h;
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  windows::Window other = makeWindow(8, 70, kEditor, base::Rect{600, 500, 700, 560});
  h.SetWindows({other});
  h.Settle();
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  EXPECT_TRUE(h.log.WithMessage("Dropped capture: foreground window moved/resized").empty());
}

TEST(CapturePipelineTest, DriftAddsUpOnlyOverFramesDroppedBeforeRedaction) {
  // Saved frames remember the bounds again, so one point per frame never counts.
  AllowedEditor saved;
  for (int i = 1; i <= 6; ++i) {
    saved.SetWindows({editor(kEditorBounds.Offset(i, 0))});
    saved.Settle();
    EXPECT_TRUE(saved.pipeline->Perform("timer")) << i;
  }

  // Refused frames never reach that step: the fourth point of drift is a move.
  AllowedEditor refused;
  refused.rules->bundles.clear();
  for (int i = 0; i <= 4; ++i) {
    refused.SetWindows({editor(kEditorBounds.Offset(i, 0))});
    refused.pipeline->Perform("timer");
  }
  EXPECT_EQ(refused.log.WithMessage("Dropped capture: foreground window not allowed").size(), 4u);
  EXPECT_EQ(refused.log.WithMessage("Dropped capture: foreground window moved/resized").size(),
            1u);
  EXPECT_EQ(refused.RestartReasons(), Strings{"active_window_geometry"});
}

TEST(CapturePipelineTest, FiveBrowserFramesWithoutURLAskForOneRestart) {
  PipelineHarness h;
  h.SetWindows({chrome()});
  h.Build();
  auto frame = [&](std::string url) {
    if (!url.empty()) h.detector->Push(url);
    h.clock.Advance(301s);  // past the new-window debounce and the life of a cached URL
    h.pipeline->Perform("timer");
  };

  for (int i = 0; i < 4; ++i) frame("");
  frame("https://docs.example.com/a");
  for (int i = 0; i < 4; ++i) frame("");
  EXPECT_TRUE(h.RestartReasons().empty());

  // A window that is no browser neither counts nor resets.
  h.SetWindows({editor()});
  frame("");
  h.SetWindows({chrome()});
  frame("");

  auto warn = h.log.WithMessage(
      "Triggering restart due to repeated URL detection failures (possible system wake)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["consecutive_fails"], 5);
  EXPECT_EQ(warn[0]["bundle"], kChrome);
  EXPECT_EQ(h.RestartReasons(), Strings{"repeated_url_failures"});
  // The fifth frame still went on to the allow check.
  EXPECT_EQ(h.log.WithMessage("Dropped capture: foreground window not allowed").size(), 11u);
}

TEST(CapturePipelineTest, TheSkipTitleMarkerCountsAsAURL) {
  PipelineHarness h;
  h.SetWindows({chrome("New Tab")});
  h.Build();
  for (int i = 0; i < 6; ++i) {
    h.clock.Advance(1s);
    h.pipeline->Perform("timer");
  }
  EXPECT_TRUE(h.RestartReasons().empty());
  EXPECT_TRUE(h.detector->Calls().empty());
}

TEST(CapturePipelineTest, TheURLBudgetBoundsTheForegroundLookup) {
  for (const base::Duration budget : {base::Duration::zero(), base::Duration(2s)}) {
    SCOPED_TRACE(budget.count());
    PipelineOptions o;
    o.UrlSearchTimeout = budget;
    PipelineHarness h(o);
    h.SetWindows({chrome()});
    h.Build();
    h.pipeline->Perform("timer");
    EXPECT_EQ(h.detector->Calls().size(), budget > base::Duration::zero() ? 1u : 0u);
  }
}

TEST(CapturePipelineTest, ForegroundFailuresWarnOnTheFirstOfEveryFive) {
  testing::ScopedDebugLogging debug;
  PipelineHarness h;
  h.enumerator->fgError = "foreground window rejected: minimized";
  h.Build();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(h.pipeline->Perform("timer"));

  auto lines = h.log.WithMessage("Failed to get foreground window in active_window mode");
  ASSERT_EQ(lines.size(), 6u);
  const Strings levels = {"warn", "debug", "debug", "debug", "debug", "warn"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], levels[i]) << i;
    EXPECT_EQ(lines[i]["fg_failures"], i + 1);
    EXPECT_EQ(lines[i]["error"], "foreground window rejected: minimized");
  }
  EXPECT_EQ(h.sleeps, std::vector<base::Duration>(6, kForegroundRetryPause));
  EXPECT_EQ(h.log.WithMessage("Dropped capture: no foreground window").size(), 6u);

  // A success ends the streak; the count survives Reset.
  h.pipeline->Reset();
  h.enumerator->fgError.clear();
  h.SetWindows({editor()});
  h.pipeline->Perform("timer");
  h.enumerator->fgError = "no foreground window found";
  h.pipeline->Perform("timer");
  auto after = h.log.WithMessage("Failed to get foreground window in active_window mode");
  EXPECT_EQ(after.back()["fg_failures"], 1);
  EXPECT_EQ(after.back()["level"], "warn");
}

TEST(CapturePipelineTest, AFailedWindowListDropsTheWholeDesktopFrame) {
  PipelineHarness h(wholeDesktop());
  h.enumerator->listError = "failed to get window list from CGWindowListCopyWindowInfo";
  h.Build();
  EXPECT_FALSE(h.pipeline->Perform("timer"));
  auto warn = h.log.WithMessage("Window enumeration failed; screenshots may lack proper redaction");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "failed to get window list from CGWindowListCopyWindowInfo");
  EXPECT_EQ(h.log.WithMessage("Dropped capture: no foreground window").size(), 1u);
  EXPECT_EQ(h.contextCapturer->pauses, 1);
}

struct captureFailure {
  std::string name;
  testing::CaptureScript script;
  std::string level;
  std::string message;
  std::string error;  // expected "error" key; empty: none
  std::string restart;
};

TEST(CapturePipelineTest, CaptureFailuresAskForRestartsWithoutPausing) {
  const std::vector<captureFailure> cases = {
      {"error", {.error = "failed to capture screen"}, "error", "Failed to capture screen",
       "failed to capture screen", "capture_error"},
      {"late", {.takes = 2500ms}, "error", "Failed to capture screen",
       "context deadline exceeded", "capture_error"},
      {"no_image", {.noImage = true}, "warn", "Screen capture returned no image, skipping.", "",
       "capture_fault"},
      // Errors are told apart by what they are, not by their words.
      {"says_timeout", {.error = "timeout waiting for shareable content"}, "error",
       "Failed to capture screen", "timeout waiting for shareable content", "capture_error"},
      {"says_no_image", {.error = "no image returned"}, "error", "Failed to capture screen",
       "no image returned", "capture_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness h(activeWindow());
    h.contextCapturer->script = c.script;
    h.rules->bundles[kEditor] = 11;
    h.SetWindows({editor()});
    h.Build();

    EXPECT_FALSE(h.pipeline->Perform("timer"));
    auto lines = h.log.WithMessage(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], c.level);
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0]["error"], c.error);
    }
    EXPECT_EQ(h.RestartReasons(), Strings{c.restart});
    EXPECT_EQ(h.contextCapturer->pauses, 0);
    EXPECT_TRUE(h.saves->Size() == 0);
  }
}

TEST(CapturePipelineTest, AFullRestartQueueDropsFurtherRequestsQuietly) {
  AllowedEditor h;
  h.contextCapturer->script.error = "failed to capture screen";
  for (int i = 0; i < 5; ++i) h.pipeline->Perform("timer");
  EXPECT_EQ(h.RestartReasons().size(), 3u);
  EXPECT_EQ(h.log.WithMessage("Failed to capture screen").size(), 5u);
}

TEST(CapturePipelineTest, WholeDesktopCapturesTheVirtualRectangle) {
  AllowedEditor h(wholeDesktop());
  h.display->SetOrigin(-1440, 0);
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  ASSERT_EQ(h.contextCapturer->requests.size(), 1u);
  const CaptureStrategyConfig& req = h.contextCapturer->requests[0];
  EXPECT_EQ(req.Strategy, "fullscreen");
  EXPECT_TRUE(req.UseVirtualRect);
  EXPECT_EQ(req.VirtualRect, (base::Rect{-1440, 0, 0, 900}));
}

// A display moved under a window that did not move: the window's stream shows the place where
// the window was, so the frame goes, in both modes.
TEST(CapturePipelineTest, AFrameTakenInAnotherArrangementIsDropped) {
  for (const PipelineOptions& o : {activeWindow(), wholeDesktop()}) {
    SCOPED_TRACE(o.CaptureStrategy);
    AllowedEditor h(o);
    h.contextCapturer->onCapture = [&] { h.display->SetSize(1440, 1350); };
    EXPECT_FALSE(h.pipeline->Perform("timer"));
    auto drops = h.log.WithMessage("Dropped capture: display arrangement changed");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0]["reason"], "display_arrangement");
    EXPECT_EQ(h.saves->Size(), 0u);
  }
}

// The displays are rearranged while the snapshot is taken (the virtual desktop keeps its size,
// its origin moves): the windows read after it are placed by the new arrangement, the canvas by
// the old one, so their mask would land on the wrong pixels. The frame is dropped, even from a
// capturer that does not check the arrangement itself.
TEST(CapturePipelineTest, AFrameReadInAnotherArrangementThanItsCanvasIsDropped) {
  AllowedEditor h(wholeDesktop());
  h.contextCapturer->onCapture = [&] { h.display->SetOrigin(-1440, 0); };
  EXPECT_FALSE(h.pipeline->Perform("timer"));
  EXPECT_EQ(h.saves->Size(), 0u);
  const auto dropped = h.log.WithMessage("Dropped capture: display arrangement changed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "display_arrangement");

  // Read and composed in the same arrangement, the next frame is saved.
  h.contextCapturer->onCapture = nullptr;
  h.Settle();
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  EXPECT_EQ(h.saves->Size(), 1u);
}

TEST(CapturePipelineTest, ResetForgetsTheWindowAndCloseReleasesTheCapturer) {
  AllowedEditor h;
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  // Without Reset this would be a move past the tolerance.
  h.pipeline->Reset();
  h.SetWindows({editor(kEditorBounds.Offset(50, 0))});
  h.Settle();
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  EXPECT_TRUE(h.log.WithMessage("Dropped capture: foreground window moved/resized").empty());
  EXPECT_EQ(h.detector->resets, 1);

  h.pipeline->Close();
  EXPECT_EQ(h.contextCapturer->closes, 1);
}

}  // namespace
}  // namespace ovel::capture

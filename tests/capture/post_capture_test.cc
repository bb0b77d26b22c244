/*
 * Tests the post-capture stage of the capture pipeline, both its pure helpers and whole Perform
 * runs. The helpers turn overlay-scan rectangles into mask rectangles or synthetic windows, flip
 * them out of scan coordinates and build the foreground CSV row. Each pipeline test configures a
 * PipelineHarness with rules and windows, calls Build and then Settle, runs Perform once or more,
 * and then checks the save channel, the log lines, the restart reasons and how many buffers are
 * back in RGBAPool. Saved frames are decoded JPEGs, so pixel checks compare against black and
 * white with a small slack.
 */
#include "capture/post_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture/buffer_pool.h"
#include "capture/capture_pipeline.h"
#include "base/time_format.h"
#include "capture/pipeline_fakes.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::kChrome;
using testing::kEditor;
using testing::kEditorBounds;
using testing::makeWindow;
using testing::PipelineHarness;
using testing::SavedFrame;
using Strings = std::vector<std::string>;


// The allowed editor with its usual bounds, which callers may override to simulate a move or
// resize.
windows::Window namedEditor(base::Rect bounds = kEditorBounds) {
  return makeWindow(7, 70, kEditor, bounds, "Doc", "Editor");
}

// Options differing only in capture strategy and whether a raw copy is kept beside the redacted
// frame.
PipelineOptions withStrategy(std::string name, bool raw = false) {
  PipelineOptions o;
  o.CaptureStrategy = std::move(name);
  o.EnableRawAlongsideRedacted = raw;
  return o;
}

// Saved frames are JPEG files: a pixel is near its colour, within what the encoding moves it.
constexpr int kJPEGSlack = 6;
// A pixel counts as black when its red, green and blue are each within kJPEGSlack of 0; alpha is
// not checked.
bool isBlack(const base::RgbaImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] <= kJPEGSlack && p[1] <= kJPEGSlack && p[2] <= kJPEGSlack;
}
// The mirror of isBlack: each colour channel within kJPEGSlack of 255.
bool isWhite(const base::RgbaImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] >= 255 - kJPEGSlack && p[1] >= 255 - kJPEGSlack && p[2] >= 255 - kJPEGSlack;
}

// Builds a detailed overlay scan whose RedactKinds index parallel to RedactRects; flags are the
// summary bits the pipeline uses to decide on blocking overlays and log lines.
windows::OverlayDetection scanOf(std::vector<base::Rect> rects, std::vector<uint32_t> kinds,
                                 uint32_t flags = 0) {
  windows::OverlayDetection d;
  d.Flags = flags;
  d.RedactRects = std::move(rects);
  d.RedactKinds = std::move(kinds);
  return d;
}

// An allowed editor in front of a window that is not allowed, on a settled canvas.
struct EditorScene : PipelineHarness {
  // Both windows sit in the inventory; only the editor has a rule, so under fullscreen the mail
  // window behind it must be masked.
  explicit EditorScene(PipelineOptions o = withStrategy("fullscreen"))
      : PipelineHarness(std::move(o)) {
    rules->bundles[kEditor] = 11;
    SetWindows({namedEditor(), makeWindow(3, 30, "com.example.mail", base::Rect{0, 0, 1440, 900},
                                     "Inbox", "Mail")});
    Build();
    Settle();
  }
};

// One insertOverlayWindows scenario: the input window list, the scan rectangles, and the expected
// IDs and synthetic bounds in output order.
struct insertCase {
  std::string name;
  std::vector<windows::Window> list;
  std::vector<base::Rect> rects;
  std::vector<uint32_t> expectedIDs;  // 0 marks a synthetic window
  std::vector<base::Rect> syntheticBounds;
};

// Rects are in scan coordinates with the origin at the bottom, so each is flipped against the
// 900-point frame before it is placed.
TEST(PostCaptureTest, QuickLookRectanglesBecomeSyntheticWindowsInFrontOfWhatTheyCover) {
  const base::Rect frame{0, 0, 1440, 900};
  const windows::Window top = makeWindow(1, 10, "a", base::Rect{0, 0, 400, 400});
  const windows::Window low = makeWindow(2, 20, "b", base::Rect{0, 500, 1440, 900});
  // Example: {200,100,300,300} flips to {200,600,300,800}, which misses the top window but
  // overlaps the low one, so it goes just before ID 2; in the third case the second, smaller rect
  // also overlaps the first synthetic window and lands ahead of it.
  const std::vector<insertCase> cases = {
      {"flipped_before_first_overlap", {top, low}, {{200, 100, 300, 300}}, {1, 0, 2},
       {{200, 600, 300, 800}}},
      {"overlaps_nothing_goes_last", {top}, {{1000, 100, 1100, 300}}, {1, 0},
       {{1000, 600, 1100, 800}}},
      {"second_lands_before_the_first", {top, low},
       {{200, 100, 300, 300}, {250, 150, 260, 250}}, {1, 0, 0, 2},
       {{250, 650, 260, 750}, {200, 600, 300, 800}}},
      {"none", {top, low}, {}, {1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<windows::Window> got = insertOverlayWindows(c.list, c.rects, frame);
    std::vector<uint32_t> ids;
    std::vector<base::Rect> synthetic;
    for (const auto& w : got) {
      ids.push_back(w.ID);
      // An ID of 0 is how the output marks a synthetic overlay window; every field checked below
      // has a fixed value for them.
      if (w.ID == 0) {
        synthetic.push_back(w.Bounds);
        EXPECT_EQ(w.BundleID, kSyntheticOverlayBundle);
        EXPECT_EQ(w.ProcessName, "Overlay");
        EXPECT_EQ(w.Title, "Overlay");
        EXPECT_EQ(w.OwnerPID, 0);
        EXPECT_EQ(w.ZOrder, 0);
      }
    }
    EXPECT_EQ(ids, c.expectedIDs);
    EXPECT_EQ(synthetic, c.syntheticBounds);
  }
}

struct splitCase {
  std::string name;
  windows::OverlayDetection scan;
  std::vector<base::Rect> insert;
  std::vector<base::Rect> mask;
};

// By these cases, only Quick Look rectangles become synthetic windows, Notification and Mission
// Control ones are masked, and Control Center ones land in neither list.
TEST(PostCaptureTest, OverlayRectanglesAreSplitByKind) {
  const base::Rect a{0, 0, 10, 10}, b{20, 20, 30, 30}, c{40, 40, 50, 50}, d{60, 60, 70, 70};
  // When the kinds list is shorter than the rects, or empty, the kinds cannot be trusted to line
  // up, so every rect is masked.
  const std::vector<splitCase> cases = {
      {"by_kind",
       scanOf({a, b, c, d},
              {windows::OverlayNotification, windows::OverlayQuickLook,
               windows::OverlayMissionControl, windows::OverlayControlCenter}),
       {b}, {a, c}},
      {"fewer_kinds_mask_everything",
       scanOf({a, b, c}, {windows::OverlayQuickLook, windows::OverlayQuickLook}), {}, {a, b, c}},
      {"no_kinds_mask_everything", scanOf({a, b}, {}), {}, {a, b}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OverlayRectSplit got = splitOverlayRects(tc.scan);
    EXPECT_EQ(got.insertRects, tc.insert);
    EXPECT_EQ(got.maskRects, tc.mask);
  }
}

TEST(PostCaptureTest, OverlayRectanglesFlipBackAgainstTheFramesBottomEdge) {
  const base::Rect frame{0, 0, 1440, 900};
  // The flip maps top to height minus bottom and bottom to height minus top: 900-750=150 and
  // 900-700=200.
  EXPECT_EQ(flipOverlayRect({150, 700, 200, 750}, frame), (base::Rect{150, 150, 200, 200}));
  EXPECT_EQ(flipOverlayRect({0, 0, 1440, 900}, frame), frame);
  // 900-920=-20 and 900-880=20, so the 40-point height survives even though the result starts
  // above the frame.
  EXPECT_EQ(flipOverlayRect({10, 880, 20, 920}, frame), (base::Rect{10, -20, 20, 20}))
      << "a banner reaching past the top keeps its size";
  // The list form flips each rect and keeps the input order.
  EXPECT_EQ(flipOverlayRects({{0, 0, 10, 10}, {0, 890, 10, 900}}, frame),
            (std::vector<base::Rect>{{0, 890, 10, 900}, {0, 0, 10, 10}}));
}

TEST(PostCaptureTest, ForegroundRowNamesTheApplicationSafely) {
  const base::WallTime t = base::ManualClock().WallNow();
  // The row has the tag, the timestamp, the application name, two zeros, an empty quoted field and
  // the name again.
  EXPECT_EQ(ForegroundWindowRow(t, "Editor"),
            "ForegroundWindow," + base::Timestamp(t) + ",Editor,0,0,\"\",Editor");
  // A name starting with '=' gets a leading apostrophe so the field never starts with '='; the
  // comma inside then forces CSV quoting.
  EXPECT_EQ(ForegroundWindowRow(t, "=Calc, Inc"),
            "ForegroundWindow," + base::Timestamp(t) + ",\"'=Calc, Inc\",0,0,\"\",\"'=Calc, Inc\"");
}

// One way a frame can be dropped after the snapshot: its setup, the one log message expected, the
// restart reasons and the outcome Perform reports.
struct postDrop {
  std::string name;
  PipelineOptions options;
  std::function<void(PipelineHarness&)> arrange;
  std::string message;
  Strings restarts;
  // A drop for a check that passes later asks the loop for a retry: once the page's debounce is
  // over, or at once for another front window.
  PerformResult::Outcome outcome = PerformResult::Outcome::kDropped;
};

TEST(PostCaptureTest, DropsAfterTheCaptureDoNotPause) {
  const std::vector<postDrop> cases = {
      {"new_browser_window", withStrategy("active_window"),
       [](PipelineHarness& h) {
         // A browser window first seen in this frame starts the new-window debounce, so the
         // allowed page is refused until it elapses.
         h.rules->bundles[kChrome] = 12;
         h.rules->urls["https://docs.example.com"] = 13;
         h.detector->SetDefault(std::string("https://docs.example.com/a"));
         h.SetWindows({makeWindow(9, 90, kChrome, base::Rect{0, 0, 800, 600}, "Docs",
                                  "Google Chrome")});
         h.Build();
         h.Settle();
       },
       "Dropped capture: new window debounce", {}, PerformResult::Outcome::kRetryAt},
      {"title_changed_during_capture", withStrategy("active_window"),
       [](PipelineHarness& h) {
         // The title read before the snapshot differs from the one read after it, so the frame is
         // dropped and retried at once.
         h.overlays.titleQueue = {"Doc", "Doc (edited)"};
         h.Build();
         h.Settle();
       },
       "Dropped capture: window title changed during capture", {},
       PerformResult::Outcome::kRetryNow},
      {"canvas_mismatch", withStrategy("active_window"),
       [](PipelineHarness& h) {
         // The canvas is one point narrower than the editor's 400 x 300 bounds, which is refused
         // and asks for a capture-stack restart.
         h.contextCapturer->script.canvas = base::Rect{0, 0, 399, 300};
         h.Build();
         h.Settle();
       },
       "Canvas bounds mismatch expected bounds", {"canvas_mismatch"}},
      {"stabilizing", withStrategy("fullscreen"), [](PipelineHarness& h) { h.Build(); },
       "Waiting for geometry stabilization (1/2)", {}},
      {"blocking_overlay", withStrategy("fullscreen"),
       [](PipelineHarness& h) {
         // The Spotlight flag alone makes the overlay blocking, whatever the notification rect
         // covers.
         h.overlays.detailed = scanOf({{0, 0, 10, 10}}, {windows::OverlayNotification},
                                      windows::OverlaySpotlight | windows::OverlayNotification);
         h.Build();
         h.Settle();
       },
       "Dropping frame due to system overlay(s) present", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness h(c.options);
    h.rules->bundles[kEditor] = 11;
    h.SetWindows({namedEditor()});
    c.arrange(h);

    // Taken before Perform, so the debounce deadline can be bounded from the moment the window was
    // first seen.
    const base::TimePoint asked = h.clock.Now();
    const PerformResult got = h.pipeline->Perform("timer");
    EXPECT_EQ(got.outcome, c.outcome);
    if (got.outcome == PerformResult::Outcome::kRetryAt) {
      // The debounce began when the window was first seen, within this frame.
      EXPECT_GT(got.retryAt, h.clock.Now());
      // The debounce is 500ms; the extra tick allows for the clock having advanced during the
      // frame.
      EXPECT_LE(got.retryAt, asked + 500ms + base::Duration(1));
    }
    EXPECT_EQ(h.log.WithMessage(c.message).size(), 1u);
    // Every case captured exactly once and never paused, so the drop happened after the snapshot.
    EXPECT_EQ(h.contextCapturer->captures, 1);
    EXPECT_EQ(h.contextCapturer->pauses, 0);
    EXPECT_EQ(h.RestartReasons(), c.restarts);
    EXPECT_EQ(h.saves->Size(), 0u);
    EXPECT_TRUE(h.log.WithMessage("Focus").empty());
    // The captured frame's buffer is the one returned, whichever check refused it.
    EXPECT_EQ(RGBAPool().Pooled(), 1u) << "the frame's buffer goes back";
  }
}

TEST(PostCaptureTest, ABlockingOverlayHidesTheNotificationLine) {
  EditorScene h;
  // The flags name both overlays but no rects are given; the blocking Spotlight wins and the
  // notification line is suppressed.
  h.overlays.detailed = scanOf({}, {}, windows::OverlaySpotlight | windows::OverlayNotification);
  EXPECT_FALSE(h.pipeline->Perform("timer"));
  auto drop = h.log.WithMessage("Dropping frame due to system overlay(s) present");
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0]["overlays"], Strings{"Spotlight"});
  EXPECT_TRUE(h.log.WithMessage("Notification overlay detected").empty());
}

TEST(PostCaptureTest, WholeDesktopMaskHidesAllButAllowedWindowsAndOverlays) {
  EditorScene h;
  // Scan coordinates are flipped against the 900-point desktop height.
  h.overlays.detailed = scanOf({{150, 700, 200, 750}, {300, 600, 400, 700}},
                               {windows::OverlayNotification, windows::OverlayQuickLook},
                               windows::OverlayNotification | windows::OverlayQuickLook);
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job);
  const base::RgbaImage img = SavedFrame(*job);
  ASSERT_EQ(img.Bounds(), (base::Rect{0, 0, 1440, 900}));

  // Point (450,120) lies inside the editor {100,100,500,400} and outside both overlay rects.
  EXPECT_TRUE(isWhite(img, 450, 120)) << "the allowed editor shows";
  EXPECT_TRUE(isBlack(img, 50, 50)) << "the mail window behind it does not";
  EXPECT_TRUE(isBlack(img, 1000, 800));
  EXPECT_TRUE(isBlack(img, 160, 160)) << "the notification banner, flipped back, is masked";
  EXPECT_TRUE(isWhite(img, 140, 160)) << "beside it the editor shows";
  EXPECT_TRUE(isBlack(img, 350, 250)) << "the Quick Look panel, flipped back, is masked";
  // (350,350) is below the flipped Quick Look panel but still inside the editor.
  EXPECT_TRUE(isWhite(img, 350, 350));

  EXPECT_EQ(h.log.WithMessage("Notification overlay detected").size(), 1u);
  auto ql = h.log.WithMessage("Quick Look overlay detected");
  ASSERT_EQ(ql.size(), 1u);
  EXPECT_EQ(ql[0]["overlays"], Strings{"QuickLook"});
  // Synthetic windows serve the mask only.
  EXPECT_EQ(job->metadataRow.find("Overlay"), std::string::npos) << job->metadataRow;
  // 11 is the editor's rule value, so the row names the allowed window and not a synthetic one.
  EXPECT_NE(job->metadataRow.find(",11,"), std::string::npos) << job->metadataRow;
}

// A floating panel, a sliver or any other window the inventory does not list still covers the
// allowed window behind it, and the row counts what it covers.
TEST(PostCaptureTest, WindowsTheInventoryLeavesOutStillCoverAllowedOnes) {
  EditorScene h;
  // The panel and sliver appear only in the platform's on-screen list, not in the enumerator's
  // inventory list.
  windows::Window panel = makeWindow(40, 40, "com.example.vault", base::Rect{200, 150, 300, 250},
                                     "SECRET-PANEL", "Vault");
  windows::Window sliver = makeWindow(41, 40, "com.example.vault", base::Rect{400, 300, 411, 400},
                                      "SECRET", "Vault");
  sliver.ZOrder = 1;
  {
    // Positions in the platform's list: the panel and the sliver in front of the listed windows.
    std::lock_guard lock(h.enumerator->mu);
    h.enumerator->list[0].ZOrder = 2;
    h.enumerator->list[1].ZOrder = 3;
    // Ordering here puts the vault windows in front, so the mask must cover them even though no
    // inventory entry describes them.
    h.enumerator->onScreen = {panel, sliver, h.enumerator->list[0], h.enumerator->list[1]};
  }
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job);
  const base::RgbaImage img = SavedFrame(*job);
  ASSERT_FALSE(img.Empty());
  EXPECT_TRUE(isBlack(img, 250, 200)) << "the panel over the editor is masked";
  EXPECT_TRUE(isBlack(img, 405, 350)) << "so is the sliver";
  EXPECT_TRUE(isWhite(img, 450, 120)) << "the rest of the editor shows";
  EXPECT_TRUE(isWhite(img, 415, 350));
  // 400 x 300 points, of which 100 x 100 and 11 x 100 are covered.
  EXPECT_NE(job->metadataRow.find(",11,90.8,Doc,"), std::string::npos) << job->metadataRow;
  // Unlisted windows contribute coverage but neither their titles nor their names reach the row.
  EXPECT_EQ(job->metadataRow.find("SECRET"), std::string::npos) << job->metadataRow;
}

struct addressCase {
  std::string name;
  std::string secondRead;
  bool saved;
};

// The address that allowed the capture is read again once the frame is taken: a page that moved
// to another address, or whose address cannot be read, is not saved.
TEST(PostCaptureTest, TheFrontBrowsersAddressIsReadAgainAfterTheSnapshot) {
  // Each address case runs under both strategies, since the second read applies to either kind of
  // frame.
  const std::string allowed = "https://docs.example.com/a";
  const std::vector<addressCase> cases = {
      {"unchanged", allowed, true},
      {"another_allowed_address", "https://docs.example.com/b", false},
      {"refused", "https://mail.example.org/inbox", false},
      {"unreadable", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* strategy : {"active_window", "fullscreen"}) {
      SCOPED_TRACE(strategy);
      PipelineHarness h(withStrategy(strategy));
      h.rules->bundles[kChrome] = 12;
      h.rules->urls["https://docs.example.com"] = 13;
      h.SetWindows({makeWindow(9, 90, kChrome, base::Rect{0, 0, 800, 600}, "Docs",
                               "Google Chrome")});
      h.Build();
      h.Settle();
      // The default read makes the first Perform see an allowed page; that frame still drops on
      // the new-window debounce.
      h.detector->SetDefault(allowed);
      EXPECT_FALSE(h.pipeline->Perform("timer"));  // the new window's debounce
      // 600ms is past the 500ms debounce, so the next frame is past that check.
      h.clock.Advance(600ms);
      const size_t before = h.detector->Calls().size();
      // The two queued reads are consumed in order: the first before the snapshot, the second
      // after it.
      h.detector->Push(allowed);
      h.detector->Push(c.secondRead);

      EXPECT_EQ(h.pipeline->Perform("timer").Saved(), c.saved);
      EXPECT_EQ(h.detector->Calls().size(), before + 2) << "one read before, one after";
      auto drop = h.log.WithMessage("Dropped capture: address changed during capture");
      EXPECT_EQ(drop.size(), c.saved ? 0u : 1u);
      if (!drop.empty()) {
        // The drop records only the length of the second address, never its text.
        EXPECT_EQ(drop[0]["current_url_len"], c.secondRead.size());
        EXPECT_EQ(drop[0].dump().find("example"), std::string::npos) << drop[0].dump();
      }
      auto focus = h.log.WithMessage("Focus");
      ASSERT_EQ(focus.size(), c.saved ? 1u : 0u);
      if (c.saved) {
        // Two reads were spent on the address for a saved frame: one before the snapshot and one
        // after.
        EXPECT_EQ(focus[0]["url_reads"], 2) << "the Accessibility reads it cost";
      }
    }
  }
}

TEST(PostCaptureTest, TheDebounceDropNamesNeitherTitleNorAddress) {
  PipelineHarness h(withStrategy("active_window"));
  h.rules->bundles[kChrome] = 12;
  h.rules->urls["https://docs.example.com"] = 13;
  h.detector->SetDefault(std::string("https://docs.example.com/a"));
  h.SetWindows({makeWindow(9, 90, kChrome, base::Rect{0, 0, 800, 600}, "SECRET-MAIL Inbox",
                           "Google Chrome")});
  h.Build();
  h.Settle();
  EXPECT_FALSE(h.pipeline->Perform("timer"));
  auto drop = h.log.WithMessage("Dropped capture: new window debounce");
  ASSERT_EQ(drop.size(), 1u);
  // "SECRET-MAIL Inbox" is 11 + 1 + 5 = 17 characters; only this length is logged.
  EXPECT_EQ(drop[0]["foreground_title_len"], 17);
  EXPECT_EQ(drop[0].dump().find("SECRET"), std::string::npos) << drop[0].dump();
  EXPECT_EQ(drop[0].dump().find("docs.example.com"), std::string::npos) << drop[0].dump();
}

TEST(PostCaptureTest, ActiveWindowFramesAreNeverMaskedButOverlaysAreStillReported) {
  PipelineHarness h(withStrategy("active_window"));
  h.rules->bundles[kEditor] = 11;
  h.SetWindows({namedEditor()});
  // The notification rect would cover the whole window; the frame still shows white at (10,10)
  // because active-window frames get no mask.
  h.overlays.detailed = scanOf({{0, 0, 400, 300}}, {windows::OverlayNotification},
                               windows::OverlayNotification | windows::OverlayQuickLook);
  h.Build();
  h.Settle();
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job);
  EXPECT_TRUE(isWhite(SavedFrame(*job), 10, 10));
  EXPECT_EQ(h.log.WithMessage("Notification overlay detected").size(), 1u);
  EXPECT_EQ(h.log.WithMessage("Quick Look overlay detected").size(), 1u);
}

TEST(PostCaptureTest, RawCopyIsTheFrameBeforeTheMask) {
  // The mail window at (50,50) is masked in the saved frame but must still be visible in the raw
  // copy.
  EditorScene h(withStrategy("fullscreen", /*raw=*/true));
  EXPECT_TRUE(h.pipeline->Perform("timer"));
  std::optional<saveJob> job = h.saves->TryRecv();
  ASSERT_TRUE(job);
  ASSERT_FALSE(job->rawCopy.Empty());
  EXPECT_TRUE(isBlack(SavedFrame(*job), 50, 50));
  EXPECT_TRUE(isWhite(job->rawCopy, 50, 50));
}

// The held frame (pooled in this fake) and every image composed from it go back to the pool.
TEST(PostCaptureTest, RefusedFramesGiveEveryBufferBack) {
  {
    SCOPED_TRACE("canvas mismatch with a raw copy");
    EditorScene h(withStrategy("fullscreen", /*raw=*/true));
    // A 1000-point canvas against the 1440-point desktop is refused before any masked frame or raw
    // copy exists.
    h.contextCapturer->script.canvas = base::Rect{0, 0, 1000, 900};
    EXPECT_FALSE(h.pipeline->Perform("timer"));
    EXPECT_EQ(h.RestartReasons(), Strings{"canvas_mismatch"});
    // Only the held frame's buffer comes back because nothing else was built.
    EXPECT_EQ(RGBAPool().Pooled(), 1u) << "refused before anything was composed";
  }
  {
    SCOPED_TRACE("full save queue");
    EditorScene h(withStrategy("fullscreen", /*raw=*/true));
    // A queue of capacity one already holding a job forces the frame's send to fail.
    h.saves = std::make_shared<SaveChan>(1);
    h.saves->TrySend(saveJob{});
    h.pipeline->UpdateSaveChannel(h.saves);
    // Perform still reports success; a full queue drops the frame with a warning rather than
    // failing the capture.
    EXPECT_TRUE(h.pipeline->Perform("timer"));
    auto warn = h.log.WithMessage("Save queue full; dropping frame to avoid overload");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["level"], "warn");
    // With a raw copy, three buffers return; the closed-queue case below has no raw copy and
    // returns two.
    EXPECT_EQ(RGBAPool().Pooled(), 3u);
  }
  {
    SCOPED_TRACE("closed save queue");
    EditorScene h;
    h.saves->Close();
    // A closed queue is reported separately from a full one and also still counts as a performed
    // frame.
    EXPECT_TRUE(h.pipeline->Perform("timer"));
    EXPECT_TRUE(h.log.WithMessage("Save queue full; dropping frame to avoid overload").empty());
    EXPECT_EQ(h.log.WithMessage("Save queue closed; dropping frame").size(), 1u);
    EXPECT_EQ(RGBAPool().Pooled(), 2u);
  }
}

// The redaction budget bounds the reads of background pages on each side of the snapshot, never
// the mask.
TEST(PostCaptureTest, TheRedactionBudgetBoundsOnlyTheBackgroundPageReads) {
  testing::ScopedDebugLogging debug;
  // A zero budget is spent before the background reads start; one second leaves room for both.
  for (const base::Duration budget : {base::Duration::zero(), base::Duration(1s)}) {
    SCOPED_TRACE(budget.count());
    PipelineOptions o = withStrategy("fullscreen");
    o.RedactionTimeout = budget;
    PipelineHarness h(o);
    h.rules->bundles[kEditor] = 11;
    // A browser window behind the editor, visible beside it.
    h.SetWindows({namedEditor(), makeWindow(9, 90, kChrome, base::Rect{600, 0, 1400, 800}, "Docs",
                                       "Google Chrome")});
    h.Build();
    h.Settle();

    EXPECT_TRUE(h.pipeline->Perform("timer"));
    const bool exhausted = budget == base::Duration::zero();
    // The background browser page is read once before and once after the snapshot, or not at all
    // when the budget is exhausted.
    EXPECT_EQ(h.detector->Calls().size(), exhausted ? 0u : 2u) << "one read on each side";
    EXPECT_EQ(
        h.log.WithMessage("Redaction budget exhausted after enumeration; using cached context only")
            .size(),
        exhausted ? 1u : 0u);
    std::optional<saveJob> job = h.saves->TryRecv();
    ASSERT_TRUE(job);
    // (1000,400) is in the unallowed browser window beside the editor, masked whether or not its
    // page was read.
    EXPECT_TRUE(isBlack(SavedFrame(*job), 1000, 400)) << "the mask does not depend on the budget";
  }
}

TEST(PostCaptureTest, AForegroundRowMarksEachNewAllowedApplication) {
  EditorScene h(withStrategy("active_window"));
  h.rules->bundles["com.example.notes"] = 14;
  const windows::Window notes =
      makeWindow(5, 50, "com.example.notes", base::Rect{0, 0, 300, 200}, "Notes", "Notes");
  // Each call shows one window, settles the geometry and expects a saved frame.
  auto frame = [&](const windows::Window& w) {
    h.SetWindows({w});
    h.Settle();
    EXPECT_TRUE(h.pipeline->Perform("timer"));
  };

  const base::WallTime first = h.clock.WallNow();
  frame(namedEditor());
  frame(namedEditor());
  // The second editor frame adds no row; the switch to notes adds one.
  frame(notes);
  // Reset forgets the last foreground application, so the same notes window produces a fresh,
  // identical row.
  h.pipeline->Reset();
  frame(notes);

  ASSERT_EQ(h.csv->actions.size(), 3u);
  EXPECT_EQ(h.csv->actions[0].line, ForegroundWindowRow(first, "Editor"));
  EXPECT_EQ(h.csv->actions[0].when, first);
  EXPECT_NE(h.csv->actions[1].line.find(",Notes,0,0,\"\",Notes"), std::string::npos);
  EXPECT_EQ(h.csv->actions[2].line, h.csv->actions[1].line);
}

TEST(PostCaptureTest, FocusInvalidationNamesWhatChanged) {
  testing::ScopedDebugLogging debug;
  EditorScene h(withStrategy("active_window"));
  auto frame = [&](const windows::Window& w) {
    h.SetWindows({w});
    h.Settle();
    h.pipeline->Perform("timer");
  };
  // The first frame counts as a focus change; the unchanged second frame logs no invalidation
  // line.
  frame(namedEditor());
  frame(namedEditor());                                               // nothing changed
  // The width goes from 400 to 401, which is reported as resized even though x also moved.
  frame(namedEditor(base::Rect{101, 101, 502, 400}));                 // wider and moved: resized
  // Same 401 width, x moves by one point: reported as moved only.
  frame(namedEditor(base::Rect{102, 101, 503, 400}));                 // moved only

  auto lines = h.log.WithMessage("Active window invalidation reasons");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["reasons"], Strings{"focus_changed"});
  EXPECT_EQ(lines[1]["reasons"], Strings{"resized"});
  EXPECT_EQ(lines[1]["w"], 401);
  EXPECT_EQ(lines[2]["reasons"], Strings{"moved"});
  EXPECT_EQ(lines[2]["x"], 102);
  // A profiling line is logged for every frame, including the one with no invalidation.
  EXPECT_EQ(h.log.WithMessage("Redaction profiling").size(), 4u);
}

}  // namespace
}  // namespace ovel::capture

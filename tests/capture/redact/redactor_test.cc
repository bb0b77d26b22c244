/*
 * Tests Redactor against FakeRules. BuildMaskWithContext and BuildMaskWithExtendedContext turn a
 * front-first window list, a canvas and an optional browser or redaction context into a Region of
 * rectangles to black out. IsAllowed answers for one window, or for a bundle and URL, and
 * ApplyMask paints a region into an RGBA image. Masks are mostly compared as pixel sets through
 * Pixels, so coverage matters rather than how rectangles are split. Table-driven suites pin which
 * mix of bundle, process-name and URL rules lets a window show, and FakeRules' call record checks
 * which lookups are made.
 */
#include "capture/redact/redactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <utility>

#include "fake_rules.h"
#include "support/pixels.h"

namespace ovel::capture::redact {
namespace {

using base::Rect;
using testing::FakeRules;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using windows::Window;

const Rect kCanvas{0, 0, 200, 100};

// A window with the given id, bundle, bounds and process name; every other field is left as Window
// default-constructs it.
Window win(uint32_t id, std::string bundle, Rect bounds, std::string process = "") {
  Window w;
  w.ID = id;
  w.BundleID = std::move(bundle);
  w.ProcessName = std::move(process);
  w.Bounds = bounds;
  return w;
}

using ::ovel::testing::Pixels;

// The canvas pixels that the given rectangles leave uncovered.
std::set<std::pair<int, int>> canvasMinus(const std::vector<Rect>& holes) {
  std::set<std::pair<int, int>> out = Pixels({kCanvas});
  for (const auto& p : Pixels(holes)) out.erase(p);
  return out;
}

// With a null rules pointer nothing is allowed: the mask is the canvas followed by each non-empty
// overlay, even one off the canvas, and IsAllowed answers the default decision.
TEST(RedactorTest, WithoutRulesTheWholeCanvasAndTheOverlaysAreMasked) {
  const Redactor redactor(nullptr);
  const Rect canvas{0, 0, 1920, 1080};
  EXPECT_THAT(redactor.BuildMaskWithExtendedContext({}, canvas, nullptr).Rects,
              ElementsAre(canvas));
  RedactionContext ctx;
  // The first overlay lies past the 1920-wide canvas yet is kept; the second has Left equal to
  // Right, so it is empty and dropped.
  ctx.OverlayRects = {Rect{2000, 0, 2100, 50}, Rect{5, 5, 5, 9}};
  EXPECT_THAT(redactor.BuildMaskWithExtendedContext({win(1, "com.a", canvas)}, canvas, &ctx).Rects,
              ElementsAre(canvas, Rect{2000, 0, 2100, 50}));
  EXPECT_EQ(redactor.IsAllowed("com.a", "a.com"), AllowDecision{});
}

TEST(RedactorTest, AnEmptyWindowListMasksTheCanvas) {
  const Redactor redactor(std::make_shared<FakeRules>());
  EXPECT_THAT(redactor.BuildMaskWithContext({}, kCanvas, nullptr).Rects, ElementsAre(kCanvas));
}

// com.a covers x 0 to 100 and com.b covers x 50 to 150, both allowed, so only x 150 to 200 stays
// masked.
TEST(RedactorTest, AllowedWindowsShowTheirVisibleParts) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.a", 1).Bundle("com.b", 2);
  const Redactor redactor(rules);
  const Region mask = redactor.BuildMaskWithContext(
      {win(1, "com.a", Rect{0, 0, 100, 100}), win(2, "com.b", Rect{50, 0, 150, 100})}, kCanvas,
      nullptr);
  EXPECT_EQ(Pixels(mask.Rects), canvasMinus({Rect{0, 0, 150, 100}}));
}

TEST(RedactorTest, ANotAllowedWindowHidesWhatLiesBehindIt) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.a", 1);
  const Redactor redactor(rules);
  // The unruled com.synthetic window in front covers x 40 to 60 of the allowed com.a behind it, so
  // only x 0 to 40 and 60 to 100 show.
  const Region mask = redactor.BuildMaskWithContext(
      {win(1, "com.synthetic", Rect{40, 0, 60, 100}), win(2, "com.a", Rect{0, 0, 100, 100})},
      kCanvas, nullptr);
  EXPECT_EQ(Pixels(mask.Rects), canvasMinus({Rect{0, 0, 40, 100}, Rect{60, 0, 100, 100}}));
}

TEST(RedactorTest, HiddenWindowsAreNotLookedUp) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.front", 1);
  const Redactor redactor(rules);
  // com.hidden lies wholly inside the front window, so no lookup may name it.
  redactor.BuildMaskWithContext(
      {win(1, "com.front", Rect{0, 0, 100, 100}), win(2, "com.hidden", Rect{10, 10, 50, 50})},
      kCanvas, nullptr);
  EXPECT_THAT(rules->Calls(), Not(Contains(HasSubstr("com.hidden"))));
}

TEST(RedactorTest, OverlayRectanglesAreAddedEvenOverAllowedWindows) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.a", 1);
  const Redactor redactor(rules);
  RedactionContext ctx;
  ctx.OverlayRects = {Rect{10, 10, 20, 20}, Rect{30, 30, 30, 40}};
  // The allowed window fills the canvas, leaving only overlays: the 10 by 10 one is kept, and the
  // zero-width one at x 30 is dropped.
  const Region mask =
      redactor.BuildMaskWithExtendedContext({win(1, "com.a", kCanvas)}, kCanvas, &ctx);
  EXPECT_THAT(mask.Rects, ElementsAre(Rect{10, 10, 20, 20}));
}

struct WindowCase {
  const char* name;
  const char* bundle;
  const char* process;
  const char* url;  // the window's URL in the browser context
  bool shown;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowDecisionTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowDecisionTest, DecidesFromApplicationAndURLRules) {
  auto rules = std::make_shared<FakeRules>();
  // Only the exact text ALLOW counts: the opera and com.lower rules, given "allow", refuse their
  // windows in the table below.
  rules->Bundle("com.google.chrome", 1)
      .Bundle("org.mozilla.firefox", 2, "DENY")
      .Bundle("com.operasoftware.opera", 3, "allow")
      .Process("Textedit", 4)
      .Bundle("com.lower", 5, "allow")
      .Url("ok.com", 10)
      .Url("bad.com", 11, "DENY");
  const Redactor redactor(rules);
  const WindowCase& c = GetParam();
  BrowserContext bctx;
  // Only window 7 has an entry; an empty url is stored as such, and those cases expect the same
  // refusal as a window without a URL.
  bctx.URLs[7] = c.url;
  // The window fills the canvas, so the mask is empty exactly when the window shows.
  const Window w = win(7, c.bundle, kCanvas, c.process);
  const Region mask = redactor.BuildMaskWithContext({w}, kCanvas, &bctx);
  EXPECT_EQ(mask.Rects.empty(), c.shown);
  // The single allow check decides alike for the same window.
  EXPECT_EQ(redactor.IsAllowed(w, c.url).Allowed, c.shown);
}

// In the table, a browser bundle shows only with its own allowing rule and an allowing URL. A
// bundle without a rule that is no browser shows through an allowing URL alone. A bundle of its
// own outranks a process name. Safari named only by process is judged as a browser, and this rule
// set has no Safari process rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowDecisionTest,
    ::testing::Values(
        WindowCase{"BrowserAllowedWithAllowedURL", "com.google.chrome", "", "ok.com", true},
        WindowCase{"BrowserAllowedWithoutURL", "com.google.chrome", "", "", false},
        WindowCase{"BrowserAllowedWithDeniedURL", "com.google.chrome", "", "bad.com", false},
        WindowCase{"BrowserAllowedWithUnknownURL", "com.google.chrome", "", "x.com", false},
        WindowCase{"BrowserDeniedWithAllowedURL", "org.mozilla.firefox", "", "ok.com", false},
        WindowCase{"BrowserLowercaseAllow", "com.operasoftware.opera", "", "ok.com", false},
        WindowCase{"BrowserWithoutRuleWithAllowedURL", "com.apple.safari", "", "ok.com", false},
        WindowCase{"BrowserByProcessName", "", "Google Chrome", "ok.com", false},
        WindowCase{"AppWithoutRuleWithAllowedURL", "com.notes", "", "ok.com", true},
        WindowCase{"AppWithoutRuleWithDeniedURL", "com.notes", "", "bad.com", false},
        // A process name counts only for an application without a bundle identifier.
        WindowCase{"AppWithoutBundleAllowedByProcessName", "", "Textedit", "", true},
        WindowCase{"ImpostorNamedLikeAnAllowedApp", "com.example.impostor", "Textedit", "", false},
        WindowCase{"ImpostorNamedLikeABrowserIsNoBrowser", "com.example.impostor",
                   "Google Chrome", "", false},
        WindowCase{"BrowserWithoutBundleByProcessName", "", "Safari", "ok.com", false},
        WindowCase{"AppLowercaseAllow", "com.lower", "", "", false},
        WindowCase{"AppWithoutAnyRule", "com.apple.overlay.synthetic", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactorTest, AMissingBrowserContextMeansNoURL) {
  // First a RedactionContext with no browser data, then a BrowserContext holding only window 2's
  // URL: either way window 1 has no URL, so the allowed browser stays masked.
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.google.chrome", 1).Url("ok.com", 10);
  const Redactor redactor(rules);
  RedactionContext ctx;  // no browser context
  EXPECT_FALSE(
      redactor.BuildMaskWithExtendedContext({win(1, "com.google.chrome", kCanvas)}, kCanvas, &ctx)
          .Rects.empty());
  BrowserContext other;
  other.URLs[2] = "ok.com";  // another window's URL
  EXPECT_FALSE(redactor.BuildMaskWithContext({win(1, "com.google.chrome", kCanvas)}, kCanvas,
                                             &other)
                   .Rects.empty());
}

// A bundle and URL, with the decision (allowed flag and deciding rule) that IsAllowed must return.
struct AllowCase {
  const char* name;
  const char* bundle;
  const char* url;
  AllowDecision want;
};

class IsAllowedTest : public ::testing::TestWithParam<AllowCase> {};

TEST_P(IsAllowedTest, AnswersTheDecidingRule) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.google.chrome", 1)
      .Bundle("org.mozilla.firefox", 2, "DENY")
      .Bundle("com.notes", 3)
      .Process("Safari", 9)
      .Url("ok.com", 10)
      .Url("bad.com", 11, "DENY");
  const Redactor redactor(rules);
  EXPECT_EQ(redactor.IsAllowed(GetParam().bundle, GetParam().url), GetParam().want);
}

// For com.notes an allowing URL rule, 10, outranks bundle rule 3, while a denying URL leaves rule
// 3 to decide. com.other has no rule, so it is allowed by the URL rule alone, which the decision
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsAllowedTest,
    ::testing::Values(AllowCase{"BrowserWithoutURL", "com.google.chrome", "", {}},
                      AllowCase{"BrowserWithAllowedURL", "com.google.chrome", "ok.com", {true, 10}},
                      AllowCase{"BrowserWithDeniedURL", "com.google.chrome", "bad.com", {}},
                      AllowCase{"DeniedBrowser", "org.mozilla.firefox", "ok.com", {}},
                      // Bundle only: the process-name rule for Safari is never consulted.
                      AllowCase{"BrowserWithoutBundleRule", "com.apple.safari", "ok.com", {}},
                      AllowCase{"AppByBundle", "com.notes", "", {true, 3}},
                      AllowCase{"AppURLRuleWins", "com.notes", "ok.com", {true, 10}},
                      AllowCase{"AppDeniedURLFallsToBundle", "com.notes", "bad.com", {true, 3}},
                      AllowCase{"UnknownAppWithAllowedURL", "com.other", "ok.com", {true, 10}},
                      AllowCase{"UnknownApp", "com.other", "", {}},
                      AllowCase{"NoBundleNoProcessName", "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
  const char* name;
  const char* bundle;
  const char* process;
  const char* url;
  AllowDecision want;
  const char* asked;  // the application lookup made
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// A window's application is known by its bundle identifier when it has one; the process name,
// which any application may choose, stands in only for an application without one.
TEST_P(IdentityTest, JudgesTheApplicationByBundleIdWhenItHasOne) {
  auto rules = std::make_shared<FakeRules>();
  // Safari has both a process rule, 9, and a bundle rule, 8, so the cases show which lookup is
  // reached; the browser decisions name URL rule 10 instead.
  rules->Process("TextEdit", 4).Process("Safari", 9).Bundle("com.apple.safari", 8).Url("ok.com", 10);
  const Redactor redactor(rules);
  const IdentityCase& c = GetParam();
  EXPECT_EQ(redactor.IsAllowed(win(1, c.bundle, kCanvas, c.process), c.url), c.want);
  const std::vector<std::string> calls = rules->Calls();
  EXPECT_THAT(calls, Contains(std::string(c.asked)));
  // IsAllowed never uses the combined window lookup, and with a bundle present it makes no process
  // lookup at all.
  for (const std::string& call : calls) EXPECT_THAT(call, Not(HasSubstr("window:")));
  // Tests the C string for emptiness through its first character.
  if (*c.bundle != '\0') {
    for (const std::string& call : calls) EXPECT_THAT(call, Not(HasSubstr("process:")));
  }
}

// Without a bundle, the Safari process name makes the window a browser, so an allowed URL is
// needed and the URL rule decides, not process rule 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityTest,
    ::testing::Values(
        IdentityCase{"ImpostorWithOwnBundle", "com.example.textedit", "TextEdit", "", {},
                     "bundle:com.example.textedit"},
        IdentityCase{"NoBundleFallsBackToProcess", "", "TextEdit", "", {true, 4},
                     "process:TextEdit"},
        IdentityCase{"BrowserByBundle", "com.apple.safari", "Safari", "ok.com", {true, 10},
                     "bundle:com.apple.safari"},
        IdentityCase{"BrowserWithoutBundleByProcess", "", "Safari", "ok.com", {true, 10},
                     "process:Safari"},
        IdentityCase{"BrowserWithoutBundleNeedsURL", "", "Safari", "", {}, "process:Safari"}),
    [](const auto& info) { return std::string(info.param.name); });

// An application whose identifier could not be read whole is not known by its name instead: its
// windows are refused, even with an allowing process-name rule or an allowing address.
TEST(RedactorTest, AWindowWhoseIdentifierCouldNotBeReadIsRefused) {
  auto rules = std::make_shared<FakeRules>();
  rules->Process("TextEdit", 4).Url("ok.com", 10);
  const Redactor redactor(rules);
  Window w = win(1, "", Rect{0, 0, 100, 100}, "TextEdit");
  // Control: without the flag, process rule 4 allows the same window.
  ASSERT_EQ(redactor.IsAllowed(w, ""), (AllowDecision{true, 4}));
  // Once the flag is set, neither that rule nor the allowing URL helps, and the mask covers the
  // whole canvas.
  w.BundleIDUnreadable = true;
  EXPECT_EQ(redactor.IsAllowed(w, ""), AllowDecision{});
  EXPECT_EQ(redactor.IsAllowed(w, "ok.com"), AllowDecision{});
  EXPECT_EQ(Pixels(redactor.BuildMaskWithContext({w}, kCanvas, nullptr).Rects),
            Pixels({kCanvas}));
}

// A window with fractional bounds covers every point it touches, but an allowed one uncovers
// only the points wholly its own: never a line of what lies beside it.
TEST(RedactorTest, AnAllowedWindowUncoversOnlyItsInterior) {
  auto rules = std::make_shared<FakeRules>();
  rules->Bundle("com.a", 1);
  const Redactor redactor(rules);
  // Platform bounds x 10.5 to 60.5, y 20.25 to 70: touching 10-61 x 20-70, wholly over 11-60.
  Window allowed = win(1, "com.a", Rect{10, 20, 61, 70});
  allowed.Interior = Rect{11, 21, 60, 70};
  // A refused window in front, 80.5 to 120.5, hides all it touches of the allowed one behind.
  Window refused = win(2, "com.b", Rect{80, 0, 121, 100});
  refused.Interior = Rect{81, 0, 120, 100};
  // An allowed window behind both fills the canvas, so any pixel the front two leave unmasked
  // shows.
  Window behind = win(3, "com.a", Rect{0, 0, 200, 100});
  const Region mask = redactor.BuildMaskWithContext({allowed, refused, behind}, kCanvas, nullptr);
  const auto masked = Pixels(mask.Rects);
  // x 10 and x 60 lie in the allowed window's bounds but outside its interior of 11 to 60, so they
  // stay masked even though the window behind is allowed.
  EXPECT_TRUE(masked.contains({10, 40})) << "the column the allowed window shares";
  EXPECT_TRUE(masked.contains({60, 40}));
  EXPECT_TRUE(masked.contains({30, 20})) << "the row it shares";
  EXPECT_FALSE(masked.contains({11, 40}));
  EXPECT_FALSE(masked.contains({59, 69}));
  // The refused window masks all of its bounds, 80 to 121, including columns 80 and 120 outside
  // its interior.
  EXPECT_TRUE(masked.contains({80, 40})) << "the refused window's shared column";
  EXPECT_TRUE(masked.contains({120, 40}));
  EXPECT_FALSE(masked.contains({79, 40})) << "the allowed window behind shows beside it";
  EXPECT_FALSE(masked.contains({121, 40}));
}

// The image spans 10 to 20. The mask's 15 to 40 part is clipped to 15 to 20, and the part ending
// at 0 misses it. Masked pixels turn opaque black, while the rest keep their colour and alpha 128.
TEST(RedactorTest, ApplyMaskPaintsOnlyInsideTheImage) {
  base::RgbaImage image = base::RgbaImage::Allocate(Rect{10, 10, 20, 20});
  image.Fill(image.Bounds(), 200, 100, 50, 128);
  Region mask;
  mask.Union(Rect{15, 15, 40, 40});
  mask.Union(Rect{-50, -50, 0, 0});
  Redactor::ApplyMask(image, &mask);
  for (int y = 10; y < 20; ++y) {
    for (int x = 10; x < 20; ++x) {
      const uint8_t* p = image.At(x, y);
      const bool black = x >= 15 && y >= 15;
      EXPECT_EQ(p[0], black ? 0 : 200);
      EXPECT_EQ(p[1], black ? 0 : 100);
      EXPECT_EQ(p[2], black ? 0 : 50);
      EXPECT_EQ(p[3], black ? 255 : 128);
    }
  }
}

TEST(RedactorTest, ApplyMaskWithoutMaskChangesNothing) {
  base::RgbaImage image = base::RgbaImage::Allocate(Rect{0, 0, 2, 2});
  image.Fill(image.Bounds(), 1, 2, 3, 4);
  // A null mask and an empty region both leave every channel as it was.
  Redactor::ApplyMask(image, nullptr);
  Region empty;
  Redactor::ApplyMask(image, &empty);
  EXPECT_EQ(image.At(1, 1)[0], 1);
  EXPECT_EQ(image.At(1, 1)[3], 4);
}

}  // namespace
}  // namespace ovel::capture::redact

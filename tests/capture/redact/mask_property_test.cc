// Random window stacks painted in their own colours: after the mask, no pixel of a window that is
// not allowed and no pixel under an overlay survives, and every other visible pixel of an
// allowed window does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/redact/redactor.h"
#include "fake_rules.h"

namespace ovel::capture::redact {
namespace {

using base::Rect;
using windows::Window;

// Small enough that each of the 500 rounds checks every pixel one by one.
const Rect kPropertyCanvas{0, 0, 160, 120};

// What a generated window is, and whether the rules should let it show.
enum class Kind {
  kAllowedApp,
  kDeniedApp,
  kUnknownApp,
  kAllowedByProcess,
  kBrowserAllowedURL,
  kBrowserDeniedURL,
  kBrowserUnknownURL,
  kBrowserNoURL,
  kDeniedBrowserAllowedURL,
  kAppWithAllowedURL,
  kCount
};

// Must stay in step with generate and mixedRules: the only browser kind shown has Chrome's
// allowing bundle rule and an allowing URL, and kAppWithAllowedURL shows through its URL rule
// alone since com.unknown has no rule.
bool shows(Kind k) {
  return k == Kind::kAllowedApp || k == Kind::kAllowedByProcess ||
         k == Kind::kBrowserAllowedURL || k == Kind::kAppWithAllowedURL;
}

struct Generated {
  std::vector<Window> windows;
  std::vector<Kind> kinds;
  BrowserContext browser;
  std::vector<Rect> overlays;
};

Generated generate(std::mt19937& rng) {
  // A count from 0 includes empty window lists, and kind never yields kCount.
  std::uniform_int_distribution<int> count(0, 80), kind(0, static_cast<int>(Kind::kCount) - 1);
  // Positions reach past every edge and sizes start at 0, so windows may be empty, clipped or
  // wholly off the canvas.
  std::uniform_int_distribution<int> x(-60, 180), y(-50, 140), w(0, 120), h(0, 90);
  std::uniform_int_distribution<int> overlays(0, 30);
  Generated g;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    Window win;
    win.ID = static_cast<uint32_t>(100 + i);
    win.Bounds = Rect::FromXYWH(x(rng), y(rng), w(rng), h(rng));
    const Kind k = static_cast<Kind>(kind(rng));
    switch (k) {
      case Kind::kAllowedApp: win.BundleID = "com.allowed"; break;
      case Kind::kDeniedApp: win.BundleID = "com.denied"; break;
      case Kind::kUnknownApp: win.BundleID = "com.apple.overlay.synthetic"; break;
      case Kind::kAllowedByProcess: win.ProcessName = "Notes"; break;
      case Kind::kBrowserAllowedURL:
        win.BundleID = "com.google.chrome";
        // URLs are keyed by window ID; kinds that set none leave the window without a URL.
        g.browser.URLs[win.ID] = "ok.com/page";
        break;
      case Kind::kBrowserDeniedURL:
        win.BundleID = "com.google.chrome";
        g.browser.URLs[win.ID] = "bad.com";
        break;
      case Kind::kBrowserUnknownURL:
        // Named only by process, which mixedRules has no rule for, and its URL has no rule either.
        win.ProcessName = "Google Chrome";
        g.browser.URLs[win.ID] = "other.com";
        break;
      case Kind::kBrowserNoURL: win.BundleID = "com.google.chrome"; break;
      case Kind::kDeniedBrowserAllowedURL:
        win.BundleID = "org.mozilla.firefox";
        g.browser.URLs[win.ID] = "ok.com/page";
        break;
      case Kind::kAppWithAllowedURL:
        win.BundleID = "com.unknown";
        g.browser.URLs[win.ID] = "ok.com/page";
        break;
      case Kind::kCount: break;
    }
    g.windows.push_back(win);
    g.kinds.push_back(k);
  }
  for (int i = overlays(rng); i > 0; --i) {
    g.overlays.push_back(Rect::FromXYWH(x(rng), y(rng), w(rng) / 2, h(rng) / 2));
  }
  return g;
}

std::shared_ptr<testing::FakeRules> mixedRules() {
  auto r = std::make_shared<testing::FakeRules>();
  r->Bundle("com.allowed", 1)
      .Bundle("com.denied", 2, "DENY")
      .Process("Notes", 3)
      .Bundle("com.google.chrome", 4)
      .Bundle("org.mozilla.firefox", 5, "DENY")
      .Url("ok.com/page", 10)
      .Url("bad.com", 11, "DENY");
  return r;
}

// A colour per window index that is never black and never the background.
void colourOf(size_t i, uint8_t rgb[3]) {
  // For the at most 80 windows, red 1 + i stays within 1 to 80 and green 200 - i stays above 120,
  // so each index gets its own colour, never 0,0,0 and never the 40,44,52 background.
  rgb[0] = static_cast<uint8_t>(1 + i);
  rgb[1] = static_cast<uint8_t>(200 - i);
  rgb[2] = 77;
}

TEST(MaskPropertyTest, OnlyVisiblePixelsOfAllowedWindowsSurvive) {
  const Redactor redactor(mixedRules());
  std::mt19937 rng(20240305);
  for (int round = 0; round < 500; ++round) {
    const Generated g = generate(rng);
    base::RgbaImage image = base::RgbaImage::Allocate(kPropertyCanvas);
    image.Fill(kPropertyCanvas, 40, 44, 52);
    // Painted back to front so each pixel ends in the colour of its front-most window, the same
    // owner the check below finds.
    for (size_t i = g.windows.size(); i-- > 0;) {
      uint8_t c[3];
      colourOf(i, c);
      image.Fill(g.windows[i].Bounds, c[0], c[1], c[2]);
    }
    RedactionContext ctx;
    ctx.Browser = g.browser;
    ctx.OverlayRects = g.overlays;
    const Region mask = redactor.BuildMaskWithExtendedContext(g.windows, kPropertyCanvas, &ctx);
    // Masked pixels must come out as opaque black, which the else branch checks.
    Redactor::ApplyMask(image, &mask);

    for (int y = kPropertyCanvas.Top; y < kPropertyCanvas.Bottom; ++y) {
      for (int x = kPropertyCanvas.Left; x < kPropertyCanvas.Right; ++x) {
        int owner = -1;  // the front-most window holding the pixel
        // Windows are listed front first, so the first one holding the pixel owns it.
        for (size_t i = 0; i < g.windows.size() && owner < 0; ++i) {
          if (g.windows[i].Bounds.Contains(x, y)) owner = static_cast<int>(i);
        }
        bool overlay = false;
        for (const Rect& o : g.overlays) overlay = overlay || o.Contains(x, y);
        const uint8_t* p = image.At(x, y);
        // Only a pixel whose owner is of a shown kind and that no overlay touches keeps its
        // colour; the background and every other pixel must be black.
        if (owner >= 0 && shows(g.kinds[static_cast<size_t>(owner)]) && !overlay) {
          uint8_t c[3];
          colourOf(static_cast<size_t>(owner), c);
          ASSERT_TRUE(p[0] == c[0] && p[1] == c[1] && p[2] == c[2] && p[3] == 255)
              << "round " << round << ": allowed pixel (" << x << "," << y << ") of window "
              << owner << " was masked";
        } else {
          ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255)
              << "round " << round << ": pixel (" << x << "," << y << ") of window " << owner
              << " survived" << (overlay ? " under an overlay" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace ovel::capture::redact

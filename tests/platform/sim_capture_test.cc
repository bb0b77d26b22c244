/*
 * Renders displays of the two-display fixture scene through content filters and stream
 * configurations, then reads single pixels back as RGB with the fixture's helper. Coverage spans
 * back-to-front painting, clipping of a window across displays, single-window filters with source
 * rectangles that reach past a display, pixel scaling, an unknown display and reuse of released
 * frame buffers. Every pixel check also agrees with ColourAt where points and pixels coincide.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_desktop_fixture.h"

namespace ovel::platform::sim {
namespace {

// The source rectangle stays unset unless one is given.
StreamConfiguration config(size_t w, size_t h, std::optional<RectD> source = std::nullopt) {
  StreamConfiguration c;
  c.Width = w;
  c.Height = h;
  c.SourceRect = source;
  return c;
}

ShareableDisplay display(DisplayID id) { return ShareableDisplay{id, {}, 0, 0}; }

// Rows are at least 4 bytes per pixel wide and padded to a multiple of 64 bytes.
TEST_F(SimDesktopTest, DisplayFramePaintsBackgroundAndWindowsBackToFront) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(1)), config(1440, 900));
  ASSERT_TRUE(buf);
  EXPECT_GE(buf->BytesPerRow(), 1440u * 4);
  EXPECT_EQ(buf->BytesPerRow() % 64, 0u);
  // The editor {100, 80, 800, 600} spans x 100 to 899 and y 80 to 679; the browser reaches x 1699
  // but display 1 ends at column 1439, and its rows run 140 to 779; the banner lies on a higher
  // layer, and the window at (0, 0) is not on screen.
  struct Probe {
    size_t x, y;
    Rgb want;
  } probes[] = {
      {0, 0, kDefaultBackground},  {100, 80, kEditor},    {899, 679, kEditor},
      {900, 300, kBrowser},        {1439, 779, kBrowser}, {1439, 780, kDefaultBackground},
      {1040, 10, kBanner},         {50, 50, kDefaultBackground},  // off-screen window unpainted
  };
  for (const auto& p : probes) {
    EXPECT_EQ(pixel(*buf, p.x, p.y), p.want) << p.x << "," << p.y;
    EXPECT_EQ(sim_.ColourAt(PointD{double(p.x), double(p.y)}), p.want) << p.x << "," << p.y;
  }
  EXPECT_EQ(buf->MutableData()[3], 255);  // opaque
}

// Display 2 starts at global x 1440, so local column 0 is global 1440; the browser ends at global
// 1700, making 259 its last column and 260 background.
TEST_F(SimDesktopTest, SecondDisplayShowsTheClippedRestOfASpanningWindow) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(2)), config(1920, 1080));
  EXPECT_EQ(pixel(*buf, 0, 140), kBrowser);    // global 1440
  EXPECT_EQ(pixel(*buf, 259, 779), kBrowser);  // global 1699
  EXPECT_EQ(pixel(*buf, 260, 140), kDefaultBackground);
}

// The source rectangle is the browser's own frame in display 1 points, so pixel (0, 0) is global
// (300, 140), under the editor in the scene but showing the browser, since only it is included.
TEST_F(SimDesktopTest, IncludingOneWindowShowsItsOwnPixelsEvenWhereCovered) {
  ShareableWindow browser{102, {}, "", 502, 0, true};
  auto buf = sim_.Render(ContentFilter::DisplayIncludingWindows(display(1), {browser}),
                         config(1400, 640, RectD{300, 140, 1400, 640}));
  EXPECT_EQ(pixel(*buf, 0, 0), kBrowser);       // under the editor in the scene
  EXPECT_EQ(pixel(*buf, 1139, 639), kBrowser);  // global 1439: last column on display 1
  EXPECT_EQ(pixel(*buf, 1140, 0), (Rgb{0, 0, 0}));  // past the display: black
}

// With an 800 by 600 output for an 800 by 600 rectangle, one pixel is one point: pixel 299 is
// global 1439, off display 2 and black; 300 to 559 are global 1440 to 1699, the browser.
TEST_F(SimDesktopTest, SourceRectangleReachingPastTheDisplayIsBlackThere) {
  // (-300, 100) in display 2's points starts 300 points left of that display.
  ShareableWindow browser{102, {}, "", 502, 0, true};
  auto buf = sim_.Render(ContentFilter::DisplayIncludingWindows(display(2), {browser}),
                         config(800, 600, RectD{-300, 100, 800, 600}));
  EXPECT_EQ(pixel(*buf, 299, 100), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixel(*buf, 300, 100), kBrowser);
  EXPECT_EQ(pixel(*buf, 559, 100), kBrowser);
  EXPECT_EQ(pixel(*buf, 560, 100), (Rgb{0, 0, 0}));  // window ends at global 1700
}

// 2880 pixels for 1440 points makes 2 pixels per point, sampled at pixel centres: (199 + 0.5) / 2
// is 99.75, just left of the editor's edge at 100, while pixel 200 maps to 100.25.
TEST_F(SimDesktopTest, ConfiguredPixelSizeScalesTheDisplay) {
  auto buf = sim_.Render(ContentFilter::DisplayExcludingWindows(display(1)), config(2880, 1800));
  EXPECT_EQ(buf->Width(), 2880u);
  EXPECT_EQ(pixel(*buf, 199, 159), kDefaultBackground);  // point (99.75, 79.75)
  EXPECT_EQ(pixel(*buf, 200, 160), kEditor);             // point (100.25, 80.25)
}

// Display 9 is not in the scene, so nothing is rendered.
TEST_F(SimDesktopTest, UnknownDisplayRendersNothing) {
  EXPECT_EQ(sim_.Render(ContentFilter::DisplayExcludingWindows(display(9)), config(10, 10)), nullptr);
}

// A buffer still held is never painted over; once the other buffer is dropped at the end of its
// block, the next render of the same size gets that memory back, repainted with display 1's
// pixels.
TEST_F(SimDesktopTest, HeldFrameKeepsItsPixelsWhileReleasedFramesArePaintedAgain) {
  const auto second = ContentFilter::DisplayExcludingWindows(display(2));
  const auto first = ContentFilter::DisplayExcludingWindows(display(1));
  auto held = sim_.Render(second, config(1920, 1080));
  ASSERT_EQ(pixel(*held, 0, 140), kBrowser);
  const uint8_t* released = nullptr;
  {
    auto other = sim_.Render(first, config(1920, 1080));
    released = other->MutableData();
    EXPECT_NE(released, held->MutableData()) << "a held frame is never painted over";
  }
  auto again = sim_.Render(first, config(1920, 1080));
  EXPECT_EQ(again->MutableData(), released) << "the released frame is reused";
  EXPECT_EQ(pixel(*again, 0, 140), kDefaultBackground);
  EXPECT_EQ(pixel(*held, 0, 140), kBrowser);
}

}  // namespace
}  // namespace ovel::platform::sim

// The scene and fixture shared by the simulated desktop's single-threaded tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {

inline constexpr Rgb kEditor{30, 160, 60};
inline constexpr Rgb kBrowser{40, 90, 200};
inline constexpr Rgb kBanner{250, 250, 10};

// A main display, a second display to its right, an editor over a browser, and a banner of a
// system overlay (non-zero layer) in front of both.
inline Scene TwoDisplayScene() {
  Scene s = SceneBuilder()
                .Display(1, RectD{0, 0, 1440, 900}, SizeD{2880, 1800})
                .Display(2, RectD{1440, 0, 1920, 1080})
                .App(501, std::string("com.apple.TextEdit"), "TextEdit")
                .App(502, std::string("com.google.Chrome"), "Google Chrome")
                .App(600, std::string("com.apple.notificationcenterui"), "Notification Center")
                .Build();
  SceneWindow banner{300, 600, "", RectD{1040, 10, 380, 80}};
  banner.Layer = 23;
  banner.Fill = kBanner;
  banner.Ax = false;
  SceneWindow editor{101, 501, "Notes.txt", RectD{100, 80, 800, 600}};
  editor.Fill = kEditor;
  SceneWindow browser{102, 502, "Team Wiki", RectD{300, 140, 1400, 640}};
  browser.Fill = kBrowser;
  browser.Url = "https://docs.example.com/wiki";
  SceneWindow hidden{103, 501, "Minimised", RectD{0, 0, 500, 500}};
  hidden.Onscreen = false;
  s.Windows = {banner, editor, browser, hidden};
  return s;
}

class SimDesktopTest : public ::testing::Test {
 protected:
  SimDesktopTest() : sim_(TwoDisplayScene(), options()), p_(sim_.GetPlatform()) {}
  SimDesktop::Options options() {
    SimDesktop::Options o;
    o.Clock = &clock_;
    return o;
  }

  // BGRA pixel of a frame as {r, g, b}.
  static Rgb pixel(PixelBuffer& buf, size_t x, size_t y) {
    const uint8_t* p = buf.MutableData() + y * buf.BytesPerRow() + x * 4;
    return Rgb{p[2], p[1], p[0]};
  }

  base::ManualClock clock_;
  SimDesktop sim_;
  Platform p_;
};

}  // namespace ovel::platform::sim

/*
 * Checks StreamDirtyRects, which turns the difference between two shown scenes of a display stream
 * into dirty rectangles in frame pixels. A helper builds the shown scene before and after a change
 * and asks for the frame's dirty rectangles, and each table case names one kind of change.
 */
#include "platform/sim/sim_stream_pacing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ovel::platform::sim {
namespace {

// The fill colour is taken from the window id, so windows with different ids differ in colour.
SceneWindow win(WindowID id, RectD frame, bool changing = false) {
  SceneWindow w;
  w.Id = id;
  w.Frame = frame;
  w.Fill = Rgb{uint8_t(id), 0, 0};
  w.Changing = changing;
  return w;
}

// The dirty rectangles of a complete frame of a whole-display stream (800 x 600 points, shown
// at 2 pixels per point) after the scene changed as `change` does.
std::vector<RectD> dirtyAfter(Scene scene, const std::function<void(Scene&)>& change,
                              bool first = false) {
  const SceneDisplay& display = scene.Displays.front();
  const ContentFilter filter = ContentFilter::DisplayExcludingWindows(
      ShareableDisplay{display.Id, display.Frame, 800, 600});
  const RectD region = display.Frame;
  const ShownScene before = StreamShownScene(scene, display, filter, region);
  change(scene);
  const ShownScene now = StreamShownScene(scene, scene.Displays.front(), filter, region);
  // A null previous scene stands for the stream's first frame; the frame is 1600 by 1200 pixels
  // for the 800 by 600 point display, a scale of 2.
  return StreamDirtyRects(first ? nullptr : &before, now, region, 1600, 1200);
}

// What changed, as the capture service reports it: in the frame's pixels, clipped to it.
TEST(StreamDirtyRectsTest, NameWhatChangedInTheFramesPixels) {
  const Scene scene = SceneBuilder()
                          .Display(1, {0, 0, 800, 600})
                          .Window(win(1, {100, 100, 200, 100}))
                          .Window(win(2, {150, 150, 200, 100}))
                          .Window(win(3, {500, 300, 100, 100}, /*changing=*/true))
                          .Build();
  // Window 3 is marked changing, so it is dirty in every frame; its points {500, 300, 100, 100}
  // double to {1000, 600, 200, 200}.
  const RectD video{1000, 600, 200, 200};  // window 3, nothing in front of it
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;
    std::vector<RectD> dirty;
    bool first = false;
  };
  // For example, window 1 moving from {100, 100, 200, 100} to {700, 500, 200, 100} gives old
  // bounds {200, 200, 400, 200} and new bounds {1400, 1000, 200, 200}, which ends exactly at 1600
  // by 1200.
  for (const Case& c : std::vector<Case>{
           {"nothing but the video", [](Scene&) {}, {video}},
           {"a window moved: its old and new bounds",
            [](Scene& s) { s.Windows[0].Frame = {700, 500, 200, 100}; },
            {{200, 200, 400, 200}, {1400, 1000, 200, 200}, video}},
           {"a window raised over another: the bounds of both",
            [](Scene& s) { std::swap(s.Windows[0], s.Windows[1]); },
            {{200, 200, 400, 200}, {300, 300, 400, 200}, video}},
           {"a window raised past one it does not overlap: nothing",
            [](Scene& s) { std::swap(s.Windows[1], s.Windows[2]); }, {video}},
           {"a window closed", [](Scene& s) { s.Windows.erase(s.Windows.begin() + 1); },
            {{300, 300, 400, 200}, video}},
           {"the video partly covered: its visible part",
            [](Scene& s) { s.Windows[1].Frame = {450, 250, 100, 100}; },
            {{300, 300, 400, 200}, {900, 500, 200, 200}, {1000, 700, 200, 100},
             {1100, 600, 100, 100}}},
           {"the stream's first frame: all of it", [](Scene&) {}, {{0, 0, 1600, 1200}}, true},
       }) {
    // In the partly covered case window 2 moves to {900, 500, 200, 200} pixels, covering the
    // video's top-left quarter and leaving {1000, 700, 200, 100} below and {1100, 600, 100, 100}
    // to the right.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dirtyAfter(scene, c.change, c.first), c.dirty);
  }
}

}  // namespace
}  // namespace ovel::platform::sim

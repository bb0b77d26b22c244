// Callbacks of the simulated desktop arrive on real threads, as on the real system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sim_concurrency_fixture.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

// Raise 102 at 1000 ms, raise 101 at 1500 ms and quit at 1800 ms, looping every 2000 ms;
// FlushTimeline applies the actions whose times have passed, and Windows[0] is the front window.
TEST_F(SimConcurrencyTest, TimelineAppliesActionsOnTheClockAndRepeats) {
  Scene s = DeskScene();
  s.Windows.push_back(SceneWindow{102, 501, "Other", RectD{0, 0, 200, 200}});
  TimelineAction raise;
  raise.AtMs = 1000;
  raise.Do = TimelineAction::Kind::kRaise;
  raise.Window = 102;
  TimelineAction back = raise;
  back.AtMs = 1500;
  back.Window = 101;
  TimelineAction quit;
  quit.AtMs = 1800;
  quit.Do = TimelineAction::Kind::kQuit;
  s.Timeline = {raise, back, quit};
  s.LoopMs = 2000;
  base::ManualClock clock;
  SimDesktop sim(s, SimDesktop::Options{&clock});
  std::atomic<int> quits{0};
  sim.SetQuitHandler([&] { ++quits; });
  sim.StartTimeline();

  clock.Advance(999ms);
  sim.FlushTimeline();
  EXPECT_EQ(sim.CurrentScene().Windows[0].Id, 101u);
  clock.Advance(1ms);
  sim.FlushTimeline();
  EXPECT_EQ(sim.CurrentScene().Windows[0].Id, 102u);
  // At 1800 ms both the 1500 ms raise and the quit have been applied, so 101 is in front and the
  // handler ran once.
  clock.Advance(800ms);
  sim.FlushTimeline();
  EXPECT_EQ(sim.CurrentScene().Windows[0].Id, 101u);
  EXPECT_EQ(quits.load(), 1);
  clock.Advance(1200ms);  // the second pass raises 102 again at 3000 ms
  sim.FlushTimeline();
  EXPECT_EQ(sim.CurrentScene().Windows[0].Id, 102u);
}

}  // namespace
}  // namespace ovel::platform::sim

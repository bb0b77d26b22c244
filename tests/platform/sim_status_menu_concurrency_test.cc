/*
 * Drives the simulated status menu from several threads: clicks are delivered only to a listener
 * reading an item's channel, Run serves the main queue on the calling thread until Quit, and a
 * timeline menu action clicks an item and calls the desktop's menu handler. The fixture builds an
 * empty-scene desktop on a manual clock and takes its platform interfaces.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimStatusMenuTest : public ::testing::Test {
 protected:
  // desktop_ is declared after clock_ and before p_, so the clock exists when the desktop takes
  // its address and the desktop exists when GetPlatform runs.
  SimStatusMenuTest() : desktop_(Scene{}, SimDesktop::Options{&clock_}), p_(desktop_.GetPlatform()) {}
  SimStatusMenu& menu() { return desktop_.StatusMenu(); }

  base::ManualClock clock_;
  SimDesktop desktop_;
  Platform p_;
};

TEST_F(SimStatusMenuTest, ClicksReachOnlyAWaitingListenerOnAVisibleEnabledItem) {
  auto item = p_.status_menu->AddMenuItem("Login", "tip");
  auto sub = item->AddSubMenuItem("Child", "tip");
  EXPECT_EQ(menu().Click("Nothing"), ClickResult::kNotFound);
  EXPECT_EQ(menu().Click("Login"), ClickResult::kDropped);  // nobody listens yet

  std::atomic<int> got{0};
  std::jthread listener([&] {
    while (item->ClickedCh().Recv()) ++got;
  });
  // A plain Click could run before the listener thread reaches Recv and be dropped, so
  // ClickWhenListening is used to get kDelivered.
  EXPECT_EQ(menu().ClickWhenListening("Login"), ClickResult::kDelivered);
  item->Hide();
  EXPECT_EQ(menu().Click("Login"), ClickResult::kNotClickable);
  item->Show();
  item->Disable();
  EXPECT_EQ(menu().Click("Login"), ClickResult::kNotClickable);
  EXPECT_EQ(menu().Click("Child"), ClickResult::kDropped);  // sub-items are found too
  item->ClickedCh().Close();
  listener.join();
  // Only the one delivered click reached the listener; closing the channel ends its Recv loop so
  // the join returns.
  EXPECT_EQ(got.load(), 1);
}

TEST_F(SimStatusMenuTest, RunServesTheMainQueueAndQuitActsOnceFromAnyThread) {
  std::atomic<int> exits{0};
  std::atomic<bool> exit_on_main{false}, task_on_main{false}, ready_off_main{false};
  std::thread main([&] {
    p_.status_menu->Run(
        [&] { ready_off_main = !p_.dispatch->IsMainThread(); },
        [&] {
          ++exits;
          exit_on_main = p_.dispatch->IsMainThread();
        });
  });
  ASSERT_TRUE(menu().WaitUntilRunning());
  ASSERT_TRUE(menu().WaitUntilReadyDone());
  std::latch served{1};
  p_.dispatch->MainQueue()->Async([&] {
    task_on_main = p_.dispatch->IsMainThread();
    served.count_down();
  });
  served.wait();

  std::vector<std::jthread> quitters;
  // Eight threads call Quit at once and clearing the vector joins them; exit must still run once,
  // on the main thread, and the further Quit after Run returned changes nothing.
  for (int i = 0; i < 8; ++i) quitters.emplace_back([&] { p_.status_menu->Quit(); });
  quitters.clear();
  main.join();
  p_.status_menu->Quit();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(menu().ExitCount(), 1);
  EXPECT_TRUE(exit_on_main);
  EXPECT_TRUE(task_on_main);
  EXPECT_TRUE(ready_off_main);
  EXPECT_FALSE(menu().Running());
}

TEST_F(SimStatusMenuTest, QuitBeforeRunEndsTheLoopAsSoonAsItStarts) {
  p_.status_menu->Quit();
  std::atomic<int> exits{0};
  // The Quit given before Run is kept, so Run returns right away after calling the exit callback
  // once; a null ready callback is accepted.
  std::thread main([&] { p_.status_menu->Run(nullptr, [&] { ++exits; }); });
  main.join();
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(SimStatusMenuTest, TimelineMenuActionClicksTheItemAndStillCallsTheHandler) {
  auto item = p_.status_menu->AddMenuItem("Quit Ovel", "Quit Ovel");
  std::atomic<int> handled{0};
  desktop_.SetMenuHandler([&](const std::string& title) { handled += title == "Quit Ovel"; });
  std::atomic<bool> clicked{false};
  std::jthread listener([&] { clicked = item->ClickedCh().Recv().has_value(); });
  TimelineAction a;
  a.AtMs = 100;
  a.Do = TimelineAction::Kind::kMenu;
  a.Item = "Quit Ovel";
  // ApplyAction is repeated until the listener has a click, since an action applied before the
  // listener reads may be dropped; handled can therefore exceed one.
  for (int i = 0; i < 10000 && !clicked; ++i) {
    desktop_.ApplyAction(a);
    std::this_thread::sleep_for(1ms);
  }
  listener.join();
  EXPECT_TRUE(clicked);
  EXPECT_GE(handled.load(), 1);
}

}  // namespace
}  // namespace ovel::platform::sim

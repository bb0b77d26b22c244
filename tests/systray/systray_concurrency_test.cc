/*
 * Drives a tray whose Start runs on a thread of its own against the simulated desktop, and checks
 * how it behaves under concurrency: clicks arriving while a callback is still running, Quit called
 * from several threads at once, the Quit menu item, context cancellation, permission sub-item
 * clicks, and updates racing with the menu build. The RunningTray fixture's start() installs the
 * ready and exit callbacks, spawns the main thread, records that thread's id and blocks until the
 * ready callback fires. Each test then ends the loop its own way, and the destructor cancels and
 * joins whatever is still running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "permissions/log_capture.h"
#include "platform/sim/sim_desktop.h"
#include "systray/systray.h"

namespace ovel::systray {
namespace {

using namespace std::chrono_literals;
using platform::sim::ClickResult;
using platform::sim::Scene;
using platform::sim::SimDesktop;
using platform::sim::TimelineAction;

// Runs the shell's loop on a thread of its own (the test's "main thread") against the simulated
// desktop, and ends it however the test chooses.
class RunningTray : public ::testing::Test {
 protected:
  RunningTray()
      : desktop_(Scene{}, SimDesktop::Options{&clock_}),
        platform_(desktop_.GetPlatform()),
        tray_(NewSysTray(testing::LogCapture::LoggerFor(log_, "systray"), "9.9", *platform_.status_menu)) {
    // The cancel function is kept so the destructor and the signal test can end Start by
    // cancelling the context it was given.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Cancelling before the join makes Start return even when a test never quit, so the join cannot
  // hang.
  ~RunningTray() override {
    cancel_();
    if (main_.joinable()) main_.join();
  }

  void start() {
    tray_->OnReadyFunc([this] { ready_.count_down(); });
    tray_->OnExitFunc([this] {
      ++exits_;
      // Records whether the exit callback ran on the thread that called Start and whether the
      // platform's dispatch also counts it as the main thread.
      exit_on_main_ = platform_.dispatch->IsMainThread() && std::this_thread::get_id() == main_id_;
    });
    // The promise hands the new thread's id back, so main_id_ is set before start() returns and
    // before any quit can trigger the exit callback.
    std::promise<std::thread::id> id;
    auto got = id.get_future();
    main_ = std::thread([this, id = std::move(id)]() mutable {
      id.set_value(std::this_thread::get_id());
      tray_->Start(ctx_);
      returned_ = true;
    });
    main_id_ = got.get();
    ready_.wait();
  }
  // Waits (generously) for Start to return.
  bool waitReturned() {
    // Polls every millisecond, up to 10000 times, which is roughly ten seconds.
    for (int i = 0; i < 10000 && !returned_; ++i) std::this_thread::sleep_for(1ms);
    return returned_;
  }

  base::ManualClock clock_;
  SimDesktop desktop_;
  platform::Platform platform_;
  std::shared_ptr<testing::LogCapture> log_ = testing::LogCapture::Make();
  std::shared_ptr<sysTray> tray_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::latch ready_{1};
  std::thread main_;
  std::thread::id main_id_;
  std::atomic<int> exits_{0};
  std::atomic<bool> exit_on_main_{false};
  std::atomic<bool> returned_{false};
};

// The first delivered click parks the callback inside released.wait(), so the two clicks sent
// meanwhile must be reported as dropped. After release, a new click is delivered, calls reaches 2,
// and max_running stays at 1, which shows the callbacks never overlapped.
TEST_F(RunningTray, ClickWhileTheCallbackRunsIsDroppedNotQueued) {
  std::atomic<int> running{0}, max_running{0}, calls{0};
  std::latch entered{1};
  std::promise<void> release;
  auto released = release.get_future().share();
  tray_->OnLoginFunc([&] {
    int now = ++running;
    max_running = std::max(max_running.load(), now);
    if (++calls == 1) {
      entered.count_down();
      released.wait();
    }
    --running;
  });
  start();
  tray_->UpdateLoginState("");  // shows Login
  auto& menu = desktop_.StatusMenu();

  ASSERT_EQ(menu.ClickWhenListening("Login"), ClickResult::kDelivered);
  entered.wait();
  EXPECT_EQ(menu.Click("Login"), ClickResult::kDropped);
  EXPECT_EQ(menu.Click("Login"), ClickResult::kDropped);
  release.set_value();
  ASSERT_EQ(menu.ClickWhenListening("Login"), ClickResult::kDelivered);
  // Two clicks were delivered, so two "Login clicked" messages are expected before the call count
  // is polled.
  ASSERT_TRUE(log_->WaitFor("Login clicked", 2));
  for (int i = 0; i < 10000 && calls < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(max_running.load(), 1);

  platform_.status_menu->Quit();
  EXPECT_TRUE(waitReturned());
}

// The go latch releases all eight workers together so their Quit calls overlap. The exit callback
// must still run exactly once and on the main thread.
TEST_F(RunningTray, QuitFromSeveralWorkersRunsTheExitCallbackOnceOnTheMainThread) {
  start();
  std::vector<std::jthread> workers;
  std::latch go{1};
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&] {
      go.wait();
      platform_.status_menu->Quit();
    });
  go.count_down();
  // Destroying the jthreads joins them, so every Quit call has returned before the checks run.
  workers.clear();
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_TRUE(exit_on_main_.load());
  EXPECT_THAT(log_->Messages(), ::testing::IsSupersetOf({"System tray exiting",
                                                         "System tray exit complete"}));
}

TEST_F(RunningTray, QuitMenuItemEndsTheLoopAfterTheExitCallback) {
  start();
  // The timeline's "menu" action reaches the item by its title.
  TimelineAction quit;
  quit.Do = TimelineAction::Kind::kMenu;
  quit.Item = "Quit Ovel";
  // The menu action is reapplied every millisecond until Start returns, for up to about ten
  // seconds.
  for (int i = 0; i < 10000 && !returned_; ++i) {
    desktop_.ApplyAction(quit);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(returned_);
  EXPECT_EQ(exits_.load(), 1);
  auto msgs = log_->Messages();
  // Gives a message's index in the log, or msgs.size() when the message is absent, so the checks
  // below fail if the order is wrong.
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("Quit clicked"), at("System tray exiting"));
  EXPECT_LT(at("System tray exiting"), at("System tray exit complete"));
}

TEST_F(RunningTray, ProcessSignalQuitsOnceAndLaterSignalsChangeNothing) {
  start();
  // A single cancel must both end Start and run the exit callback.
  cancel_();  // what the process's signal watcher does at SIGTERM
  ASSERT_TRUE(waitReturned());
  cancel_();  // a later SIGINT
  EXPECT_EQ(exits_.load(), 1);
  // The second cancel must add no log line, no exit callback and no status menu exit.
  EXPECT_EQ(log_->With("Signal received, quitting systray...").size(), 1u);
  EXPECT_EQ(desktop_.StatusMenu().ExitCount(), 1);
}

TEST_F(RunningTray, PermissionSubItemCallsBackWithItsName) {
  std::promise<std::string> clicked;
  tray_->OnPermissionFunc([&](const std::string& name) { clicked.set_value(name); });
  start();
  // The sub-item's title combines the name with its status label, but the callback receives only
  // the name.
  tray_->UpdatePermissions({{"Accessibility", "granted"}, {"Screen Recording", "denied"}});
  ASSERT_EQ(desktop_.StatusMenu().ClickWhenListening("Screen Recording: ✗ Denied"),
            ClickResult::kDelivered);
  auto got = clicked.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "Screen Recording");
  platform_.status_menu->Quit();
  EXPECT_TRUE(waitReturned());
}

// The relay thread keeps updating from before start() until after the menu is built. After it
// stops, one more update must win: the fourth entry must hold exactly one sub-item showing that
// final Denied label, not a value left over from the race.
TEST_F(RunningTray, UpdatesFromRelayWorkersWhileTheReadyCallbackBuildsTheMenu) {
  std::atomic<bool> stop{false};
  std::jthread relay([&] {
    for (int i = 0; !stop; ++i) {
      tray_->UpdatePermissions({{"Accessibility", i % 2 ? "granted" : "denied"}});
      tray_->UpdateLoginState(i % 2 ? "a@b.c" : "");
    }
  });
  start();
  stop = true;
  relay.join();
  tray_->UpdatePermissions({{"Accessibility", "denied"}});
  auto entries = desktop_.StatusMenu().Entries();
  ASSERT_GE(entries.size(), 4u);
  ASSERT_EQ(entries[3].SubItems.size(), 1u);
  EXPECT_EQ(entries[3].SubItems[0].Title, "Accessibility: ✗ Denied");
  platform_.status_menu->Quit();
  EXPECT_TRUE(waitReturned());
}

}  // namespace
}  // namespace ovel::systray

// The request flow runs on a worker of its own here while the test drives a manual clock, as the
// menu's ready worker runs it in the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "permissions/log_capture.h"
#include "permissions/manager.h"
#include "platform/sim/sim_desktop.h"
#include "support/eventually.h"
#include "ui/dialogs.h"

namespace ovel::permissions {
namespace {

using namespace std::chrono_literals;
using platform::sim::Scene;
using platform::sim::SceneDialogAnswer;
using platform::sim::SimDesktop;
using testing::LogCapture;
using Statuses = std::map<std::string, PermissionStatus>;
using SimPermission = platform::sim::Permission;

// Waits in real time, generously, for a condition another thread makes true.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  // Each caller passes a condition read under its own lock or through atomics, since the worker
  // thread writes what it reads while the test thread polls.
  return ::ovel::testing::Eventually(pred, limit);
}

// The request flow on its own worker. It runs under a child of the given context that the
// worker's end cancels, so a flow that a regression keeps waiting never holds the test.
class FlowWorker {
 public:
  // The future is taken before the thread starts, so Result and Done never see an empty one. The
  // members are assigned here rather than in the initialiser list because the worker's cancel
  // function comes from a structured binding.
  FlowWorker(Manager& manager, base::Context ctx) {
    result_ = promise_.get_future();
    // The flow runs under a child context. Cancelling the caller's context still reaches the flow,
    // while end_ cancels only this worker's own branch.
    auto [own, end] = base::Context::WithCancel(ctx);
    end_ = end;
    // The manager is captured by reference and must outlive the worker. The child context is
    // copied in, so it stays valid after the constructor returns.
    thread_ = std::jthread([this, &manager, own] {
      promise_.set_value(manager.RequestPermissionsSequentially(own));
    });
  }
  // The body runs before any member is destroyed: a flow still waiting sees its context cancelled
  // and returns. The jthread, declared last, is then joined before promise_, result_ and end_ go.
  ~FlowWorker() { end_(); }
  // The flow's answer; fails the test when the flow does not end within the limit.
  base::Error Result(std::chrono::milliseconds limit = 10s) {
    // ADD_FAILURE is non-fatal, so the test goes on. The returned error also makes the callers'
    // EXPECT_FALSE(flow.Result()) fail.
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "request flow did not end";
      return base::Error::New("flow still running");
    }
    // get() leaves the future without a shared state, so Result answers one call per worker.
    return result_.get();
  }
  bool Done() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<base::Error> promise_;
  std::future<base::Error> result_;
  base::CancelFunc end_;
  std::jthread thread_;  // last: joined before the promise goes away
};

// The flags are the permissions already granted when the scene starts. Each OK answer queued here
// answers one dialog the flow shows, in order; with ok_answers 2, the first two reminders are
// answered "OK".
Scene sceneWithout(bool screen_recording, bool accessibility, int ok_answers = 0) {
  Scene scene;
  scene.Permissions.ScreenRecording = screen_recording;
  scene.Permissions.Accessibility = accessibility;
  for (int i = 0; i < ok_answers; ++i) scene.Dialogs.push_back({"OK", ""});
  return scene;
}

class FlowTest : public ::testing::Test {
 protected:
  void build(Scene scene) {
    // The desktop and the manager share clock_, so timers armed by the flow fire only when the
    // test advances that clock.
    desktop_ = std::make_unique<SimDesktop>(std::move(scene), SimDesktop::Options{&clock_});
    platform_ = desktop_->GetPlatform();
    // Reminder times are kept as offsets from this point. The manual clock does not move while a
    // dialog is shown, so each offset is an exact multiple of the interval.
    start_ = clock_.Now();
    manager_ = NewManager(LogCapture::LoggerFor(log_, "permissions"),
                          ManagerOptions{&clock_,
                                         [this](const base::Context& ctx,
                                                const std::string& message) {
                                           // A held dialog that a regression never closes
                                           // still ends, after 10 s of real time.
                                           auto [bounded, stop] = base::Context::WithTimeout(
                                               ctx, base::SystemClock(), 10s);
                                           base::Error err = ui::ShowErrorDialog(
                                               bounded, *platform_.dialogs, message);
                                           // Releases the real-time bound as soon as the dialog
                                           // returns, whether answered or failed.
                                           stop();
                                           // The reminder runs on the worker thread while the test
                                           // reads reminder_times_ through reminders(), so both
                                           // sides take mu_.
                                           std::lock_guard lock(mu_);
                                           reminder_times_.push_back(clock_.Now() - start_);
                                           return err;
                                         },
                                         &runner_, notify_interval_});
  }

  // Screen Recording as the coordinator's probes see it, counting the checks.
  void registerScreenRecording(PermissionFunc request = nullptr) {
    // The default request shows the sim's prompt and turns its answer into a result; a test may
    // pass its own request instead.
    if (!request) request = [this] { return base::Result<bool>(platform_.screen_capture->RequestScreenCaptureAccess()); };
    manager_->RegisterPermission(
        "Screen Recording", "Required for capturing screen", true,
        [this] {
          // Atomic because the worker increments it while the test compares it in waitUntil.
          ++screen_checks_;
          return base::Result<bool>(platform_.screen_capture->PreflightScreenCaptureAccess());
        },
        std::move(request), "");
  }
  void registerAccessibility() {
    manager_->RegisterPermission(
        "Accessibility", "Required for capturing user interactions", true,
        [this] {
          ++ax_checks_;
          return base::Result<bool>(platform_.accessibility->IsProcessTrusted());
        },
        [this] { return base::Result<bool>(platform_.accessibility->IsProcessTrustedWithOptions(true)); },
        "");
  }

  // Waits until the worker sits in the wait loop with its three timers armed.
  void awaitWaitLoop(size_t n = 1) {
    // The count n is cumulative over the whole log, so the second permission's wait needs n of 2.
    // Waiting for the armed timers keeps a later Advance from running before the worker can see
    // it.
    ASSERT_TRUE(log_->WaitFor("Permission dialog shown - waiting for user response", n));
    ASSERT_TRUE(clock_.WaitForTimers(3));
  }
  // Waits until the worker sleeps in the pause after a request, then ends the pause.
  void passPause(size_t n = 1) {
    ASSERT_TRUE(log_->WaitFor("Waiting before next permission request", n));
    // Same reason: the pause timer must be armed before the clock moves, or the advance would be
    // lost and the flow would sleep on.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(BetweenRequests);
  }
  size_t reminders() {
    std::lock_guard lock(mu_);
    return reminder_times_.size();
  }

  // Declared before desktop_ and manager_, which hold its address, so it is destroyed after both.
  base::ManualClock clock_;
  std::shared_ptr<LogCapture> log_ = LogCapture::Make();
  std::unique_ptr<SimDesktop> desktop_;
  platform::Platform platform_;
  base::PosixProcessRunner runner_;
  base::TimePoint start_;
  // Read by build, so a test changes it before calling build.
  base::Duration notify_interval_ = NotifyInterval;
  std::atomic<int> screen_checks_{0};
  std::atomic<int> ax_checks_{0};
  std::mutex mu_;
  std::vector<base::Duration> reminder_times_;  // guarded by mu_
  // Declared last, so the manager goes first, before the platform, runner, clock and mutex its
  // callbacks use.
  std::unique_ptr<Manager> manager_;
};

struct GrantCase {
  std::string name;
  // When set, the request shows the prompt but reports an error instead of an answer.
  bool request_fails;
};

class GrantAfterPromptTest : public FlowTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantAfterPromptTest, GrantSeenOnTheNextPoll) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true));
  PermissionFunc request;
  if (GetParam().request_fails) {
    request = [this]() -> base::Result<bool> {
      platform_.screen_capture->RequestScreenCaptureAccess();
      return base::Error::New("prompt shown");
    };
  }
  registerScreenRecording(std::move(request));
  FlowWorker flow(*manager_, base::Context::Background());
  awaitWaitLoop();
  EXPECT_EQ(manager_->GetAllStatuses()["Screen Recording"], "requesting");

  // Each later poll adds exactly one check. Five polls plus the one that sees the grant give
  // checks_before + 6.
  const int checks_before = screen_checks_;  // the pre-check and the check before the request
  for (int second = 1; second <= 5; ++second) {
    clock_.Advance(PollInterval);
    ASSERT_TRUE(waitUntil([&] { return screen_checks_ == checks_before + second; }));
  }
  desktop_->SetPermission(SimPermission::kScreenRecording, true);
  clock_.Advance(PollInterval);
  passPause();

  // A flow that ended without an error.
  EXPECT_FALSE(flow.Result());
  EXPECT_EQ(screen_checks_, checks_before + 6);
  // Polling only preflights: the six checks bring no further prompt.
  EXPECT_EQ(desktop_->ScreenRecordingPrompts(), 1);
  EXPECT_EQ(manager_->GetAllStatuses()["Screen Recording"], "granted");
  EXPECT_EQ(log_->With("User granted permission").size(), 1u);
  EXPECT_EQ(log_->With("Permission granted").size(), 1u);
  EXPECT_EQ(log_->With("Permission request returned error, but this may be expected - waiting "
                       "for user response")
                .size(),
            GetParam().request_fails ? 1u : 0u);
  EXPECT_EQ(reminders(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, GrantAfterPromptTest,
                         ::testing::Values(GrantCase{"RequestAnswersNo", false},
                                           GrantCase{"RequestFails", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FlowTest, NeverGrantedRemindsEveryMinuteThenTimesOutAndMovesOn) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true, /*ok_answers=*/60));
  registerScreenRecording();
  registerAccessibility();
  FlowWorker flow(*manager_, base::Context::Background());
  awaitWaitLoop();

  // With a timeout of m whole minutes, reminders come at minutes 1 to m-1, and the m-th advance
  // reaches the give-up time instead.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(RequestTimeout).count();
  for (int minute = 1; minute < minutes; ++minute) {
    clock_.Advance(NotifyInterval);
    // Each advance must yield its reminder before the next one, or two minutes could pass in a
    // single tick of the flow.
    ASSERT_TRUE(waitUntil([&] { return reminders() == static_cast<size_t>(minute); }))
        << "minute " << minute;
  }
  clock_.Advance(NotifyInterval);  // reaches the give-up time
  passPause();
  EXPECT_FALSE(flow.Result());

  {
    std::lock_guard lock(mu_);
    ASSERT_GE(reminder_times_.size(), static_cast<size_t>(minutes - 1));
    for (size_t i = 0; i < reminder_times_.size(); ++i)
      EXPECT_EQ(reminder_times_[i], NotifyInterval * static_cast<int>(i + 1));
  }
  auto shown = desktop_->DialogsShown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].Title, "Ovel Error");
  EXPECT_EQ(shown[0].Message, ReminderText("Screen Recording"));
  EXPECT_EQ(log_->With("Permission request timed out").size(), 1u);
  auto denied = log_->With("Permission denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["level"], "warn");
  EXPECT_EQ(manager_->GetAllStatuses(),
            (Statuses{{"Screen Recording", "denied"}, {"Accessibility", "granted"}}));
  // Two checks: the pre-check, and the check when its turn came, which found it granted and made
  // no request.
  EXPECT_EQ(ax_checks_, 2);  // the next permission was still checked
}

TEST_F(FlowTest, FailedReminderIsLoggedAndTheWaitGoesOn) {
  auto global = LogCapture::Make();
  testing::ScopedGlobalLog scoped(LogCapture::LoggerFor(global));
  // No OK answer is queued, so the sim fails the reminder with "User canceled.", which the test
  // then expects.
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true, /*ok_answers=*/0));
  registerScreenRecording();
  FlowWorker flow(*manager_, base::Context::Background());
  awaitWaitLoop();

  clock_.Advance(NotifyInterval);
  ASSERT_TRUE(global->WaitFor("Failed to show error dialog"));
  desktop_->SetPermission(SimPermission::kScreenRecording, true);
  clock_.Advance(PollInterval);
  passPause();
  EXPECT_FALSE(flow.Result());

  auto failed = global->With("Failed to show error dialog");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "User canceled.");
  // The failure goes to the process-wide logger captured by global, not to the manager's logger,
  // so it carries neither the component nor the permission field.
  EXPECT_FALSE(failed[0].contains("component"));
  EXPECT_FALSE(failed[0].contains("permission"));
  EXPECT_EQ(manager_->GetAllStatuses()["Screen Recording"], "granted");
}

TEST_F(FlowTest, ReminderHoldsThePollingWhileOpen) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false, release = false;
  // Replaces the manager made by build with one whose reminder blocks on a gate. The interval is
  // not passed here, so the flow reminds at the default NotifyInterval.
  manager_ = NewManager(LogCapture::LoggerFor(log_, "permissions"),
                        ManagerOptions{&clock_,
                                       [&](const base::Context&, const std::string&) {
                                         std::unique_lock lock(gate_mu);
                                         open = true;
                                         gate_cv.notify_all();
                                         // Bounded, so a regression fails instead of hanging.
                                         gate_cv.wait_for(lock, 10s, [&] { return release; });
                                         return base::Error();
                                       },
                                       &runner_});
  registerScreenRecording();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FlowWorker flow(*manager_, ctx);
  awaitWaitLoop();

  clock_.Advance(NotifyInterval);
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return open; }));
  }
  const int checks_at_open = screen_checks_;
  clock_.Advance(30s);  // the user takes half a minute to click "OK"
  // Advancing the clock while the dialog is open adds no check, so the polling waits on the
  // reminder.
  EXPECT_EQ(screen_checks_, checks_at_open);
  desktop_->SetPermission(SimPermission::kScreenRecording, true);
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  // The one tick kept while the dialog was open sees the grant at once.
  ASSERT_TRUE(log_->WaitFor("User granted permission"));
  // Exactly one check ran after the release: the tick held back while the dialog was open, and it
  // already finds the grant.
  EXPECT_EQ(screen_checks_, checks_at_open + 1);
  passPause();
  EXPECT_FALSE(flow.Result());
  cancel();
}

// A reminder nobody answers is closed by the flow's cancellation: quitting never waits on it.
TEST_F(FlowTest, CancelClosesAnUnansweredReminder) {
  auto global = LogCapture::Make();
  testing::ScopedGlobalLog scoped(LogCapture::LoggerFor(global));
  Scene scene = sceneWithout(/*screen_recording=*/false, /*accessibility=*/true);
  SceneDialogAnswer held;
  // A held answer keeps the dialog open until something closes it; here that is the flow's
  // cancellation.
  held.Hold = true;
  scene.Dialogs.push_back(held);
  build(std::move(scene));
  registerScreenRecording();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FlowWorker flow(*manager_, ctx);
  awaitWaitLoop();
  clock_.Advance(NotifyInterval);
  ASSERT_TRUE(waitUntil([&] { return desktop_->DialogsShown().size() == 1; }));
  cancel();

  base::Error err = flow.Result();
  EXPECT_TRUE(err.Is(base::Context::Canceled())) << err.Message();
  // One dialog only: after the cancellation, the flow shows no further reminder.
  EXPECT_EQ(desktop_->DialogsShown().size(), 1u);  // no dialog after the cancellation
  // Closed by the exit: no error, an info line.
  EXPECT_TRUE(global->With("Failed to show error dialog").empty());
  auto closed = global->With("Error dialog closed, the agent is quitting");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["level"], "info");
}

// The reminder's interval is a setting: a shorter one brings the reminder sooner, and again.
TEST_F(FlowTest, ReminderComesBackAtTheConfiguredInterval) {
  // Set before build, which passes it to the manager.
  notify_interval_ = 5s;
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true, /*ok_answers=*/2));
  registerScreenRecording();
  FlowWorker flow(*manager_, base::Context::Background());
  awaitWaitLoop();
  clock_.Advance(5s);
  ASSERT_TRUE(waitUntil([&] { return reminders() == 1; }));
  clock_.Advance(5s);
  ASSERT_TRUE(waitUntil([&] { return reminders() == 2; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(reminder_times_, (std::vector<base::Duration>{5s, 10s}));
}

TEST_F(FlowTest, CancelWhileTheLastPermissionWaitsEndsTheFlowWithTheContextError) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true));
  // Accessibility is registered first and is already granted, so Screen Recording is the last
  // permission, and it waits when cancel comes.
  registerAccessibility();
  registerScreenRecording();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FlowWorker flow(*manager_, ctx);
  awaitWaitLoop();
  cancel();

  base::Error err = flow.Result();
  EXPECT_TRUE(err.Is(base::Context::Canceled())) << err.Message();
  auto failed = log_->With("Failed to request permission");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["permission"], "Screen Recording");
  EXPECT_EQ(failed[0]["error"], "context canceled");
  // The cancelled request leaves the permission denied. The empty pause log below shows no pause
  // follows the last permission.
  EXPECT_EQ(manager_->GetAllStatuses()["Screen Recording"], "denied");
  EXPECT_TRUE(log_->With("Waiting before next permission request").empty());
}

TEST_F(FlowTest, CancelDuringThePauseSkipsTheRest) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/true));
  // This request reports a grant at once, so the flow goes straight to the pause before
  // Accessibility.
  registerScreenRecording([] { return base::Result<bool>(true); });  // granted at the prompt
  registerAccessibility();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FlowWorker flow(*manager_, ctx);
  ASSERT_TRUE(log_->WaitFor("Waiting before next permission request"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();

  base::Error err = flow.Result();
  EXPECT_TRUE(err.Is(base::Context::Canceled())) << err.Message();
  // Accessibility keeps the status from its pre-check, although its turn never came.
  EXPECT_EQ(ax_checks_, 1);  // the pre-check only
  EXPECT_EQ(manager_->GetAllStatuses(),
            (Statuses{{"Screen Recording", "granted"}, {"Accessibility", "granted"}}));
}

TEST_F(FlowTest, ListenerEndsWithTheLatestStatuses) {
  build(sceneWithout(/*screen_recording=*/false, /*accessibility=*/false));
  registerScreenRecording();
  registerAccessibility();
  // The check always fails, so this non-required permission ends as denied.
  manager_->RegisterPermission("Input Monitoring", "d", false,
                               [] { return base::Result<bool>(base::Error::New("no tap")); },
                               [] { return base::Result<bool>(false); }, "");

  auto [listen_ctx, stop_listening] = base::Context::WithCancel(base::Context::Background());
  std::mutex seen_mu;
  Statuses last_seen;  // guarded by seen_mu
  // Each update wakes the listener, which keeps the statuses it read last. The loop ends when Wait
  // returns false after stop_listening.
  std::jthread listener([&, ctx = listen_ctx] {
    while (manager_->UpdateChannel().Wait(ctx)) {
      Statuses now = manager_->GetAllStatuses();
      std::lock_guard lock(seen_mu);
      last_seen = std::move(now);
    }
  });
  std::atomic<bool> reading{true};
  // Reads the statuses without pause, alongside the flow and the listener, so both run against a
  // steady stream of concurrent reads.
  std::jthread reader([&] {
    while (reading) (void)manager_->GetAllStatuses();
  });

  FlowWorker flow(*manager_, base::Context::Background());
  awaitWaitLoop(1);  // Screen Recording
  desktop_->SetPermission(SimPermission::kScreenRecording, true);
  clock_.Advance(PollInterval);
  passPause(1);
  awaitWaitLoop(2);  // Accessibility
  desktop_->SetPermission(SimPermission::kAccessibility, true);
  clock_.Advance(PollInterval);
  passPause(2);
  EXPECT_FALSE(flow.Result());
  // Stops the reader now; the listener is stopped only after its last update has been checked.
  reading = false;

  const Statuses want{{"Screen Recording", "granted"},
                      {"Accessibility", "granted"},
                      {"Input Monitoring", "denied"}};
  EXPECT_EQ(manager_->GetAllStatuses(), want);
  // The listener may still be handling the last update, so the test waits for it rather than
  // reading at once.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(seen_mu);
    return last_seen == want;
  }));
  // Must come before the jthreads are destroyed: the listener's join would otherwise wait on a
  // Wait that never ends.
  stop_listening();
}

}  // namespace
}  // namespace ovel::permissions

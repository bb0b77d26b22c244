/*
 * Exercises the permission manager through its public calls: registration, the sequential request
 * flow, the status map, the update channel, logged lines and opening a settings pane. Each test
 * builds a Manager on a manual clock, a reminder callback that records messages and a FakeRunner
 * that records commands instead of running them. Check and request functions come from scripted(),
 * so a test fixes every answer in advance and counts calls. It then reads statuses, captured log
 * lines and runner calls to see the order in which the flow asked.
 */
#include "permissions/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "permissions/log_capture.h"
#include "support/fake_process_runner.h"

namespace ovel::permissions {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::LogCapture;
using Statuses = std::map<std::string, PermissionStatus>;

// Answers from a script, one per call; the last answer repeats.
PermissionFunc scripted(std::vector<base::Result<bool>> answers, int* calls = nullptr) {
  // The cursor sits behind a shared_ptr captured by value, so every copy of the returned function
  // advances one shared position instead of restarting the script.
  auto state = std::make_shared<std::pair<std::vector<base::Result<bool>>, size_t>>(
      std::move(answers), 0);
  return [state, calls]() -> base::Result<bool> {
    if (calls) ++*calls;
    auto& [list, next] = *state;
    // Clamping makes the last answer repeat: for {error, true} the first call gets the error and
    // every later call gets true. The script needs at least one answer.
    const auto& answer = list[std::min(next, list.size() - 1)];
    ++next;
    return answer;
  };
}

// For example, pane("Privacy_Accessibility") is the base privacy pane URL followed by
// "?Privacy_Accessibility", the form the parameterised cases below expect.
std::string pane(std::string_view anchor) { return std::string(PrivacyPaneURL) + "?" + std::string(anchor); }

class ManagerTest : public ::testing::Test {
 protected:
  // The reminder callback stores each message in reminders_ and returns an empty base::Error,
  // which means success.
  ManagerTest()
      : manager_(NewManager(LogCapture::LoggerFor(log_, "permissions"),
                            ManagerOptions{&clock_,
                                           [this](const base::Context&, const std::string& m) {
                                             reminders_.push_back(m);
                                             return base::Error();
                                           },
                                           &runner_})) {}

  // Runs the flow on this thread. None of these flows waits on the clock, so a flow that does
  // would block; the real-time guard turns that into a failure instead of a hang.
  base::Error runFlow() {
    // The guard runs on the system clock rather than clock_, since clock_ moves only when a test
    // advances it and so could never end a blocked flow.
    auto [guard, cancel] =
        base::Context::WithTimeout(base::Context::Background(), base::SystemClock(), std::chrono::seconds(10));
    base::Error err = manager_->RequestPermissionsSequentially(guard);
    cancel();
    return err;
  }

  base::ManualClock clock_;
  // With(message) returns the captured lines carrying that message, each readable by field name
  // such as "level" or "permission".
  std::shared_ptr<LogCapture> log_ = LogCapture::Make();
  FakeRunner runner_;
  std::vector<std::string> reminders_;
  // Declared last because members are built in declaration order, and building the manager reads
  // log_ and takes the addresses of clock_ and runner_.
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, RegisteredPermissionsStartUnknownWithoutSignal) {
  manager_->RegisterPermission("Input Monitoring", "d", false, scripted({true}), scripted({true}),
                               pane("Privacy_ListenEvent"));
  manager_->RegisterPermission("Accessibility", "d", true, scripted({true}), scripted({true}),
                               pane("Privacy_Accessibility"));
  EXPECT_EQ(manager_->GetAllStatuses(),
            (Statuses{{"Input Monitoring", "unknown"}, {"Accessibility", "unknown"}}));
  EXPECT_EQ(manager_->UpdateChannel().C().Size(), 0u);
}

TEST_F(ManagerTest, AllGrantedAtStartPassesThroughRequestingWithoutPause) {
  std::vector<std::string> seen;  // name:status as each check saw it
  // Each check records the status its own permission had at that moment, then reports it granted.
  for (std::string name : {"Input Monitoring", "Accessibility", "Screen Recording"}) {
    manager_->RegisterPermission(name, "d", true,
                                 [this, &seen, name]() -> base::Result<bool> {
                                   seen.push_back(name + ":" + manager_->GetAllStatuses()[name]);
                                   return true;
                                 },
                                 scripted({false}), "");
  }
  EXPECT_FALSE(runFlow());
  // Every permission is checked once while all are still unknown. The flow then goes through them
  // again in registration order, marking each as requesting before its second check.
  EXPECT_THAT(seen, ElementsAre("Input Monitoring:unknown", "Accessibility:unknown",
                                "Screen Recording:unknown", "Input Monitoring:requesting",
                                "Accessibility:requesting", "Screen Recording:requesting"));
  EXPECT_EQ(manager_->GetAllStatuses(), (Statuses{{"Input Monitoring", "granted"},
                                                  {"Accessibility", "granted"},
                                                  {"Screen Recording", "granted"}}));
  // One line per permission found granted by its second check, and no pause, since nothing was
  // asked for.
  EXPECT_EQ(log_->With("Permission already granted").size(), 3u);
  EXPECT_TRUE(log_->With("Waiting before next permission request").empty());
  EXPECT_EQ(manager_->UpdateChannel().C().Size(), 1u);  // many changes, one pending signal
  for (const auto& line : log_->With("Checking permission")) {
    EXPECT_EQ(line["component"], "permissions");
    EXPECT_TRUE(line.contains("permission"));
  }
}

TEST_F(ManagerTest, FailedPreCheckIsDeniedThenCheckedAgain) {
  int calls = 0;
  manager_->RegisterPermission("Accessibility", "d", true,
                               scripted({base::Error::New("probe broke"), true}, &calls),
                               scripted({false}), "");
  EXPECT_FALSE(runFlow());
  EXPECT_EQ(calls, 2);
  // The failed pre-check is logged once at debug level, with the permission name and the error
  // text as separate fields.
  auto pre = log_->With("Pre-check failed");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0]["level"], "debug");
  EXPECT_EQ(pre[0]["permission"], "Accessibility");
  EXPECT_EQ(pre[0]["error"], "probe broke");
  EXPECT_EQ(manager_->GetAllStatuses()["Accessibility"], "granted");
}

TEST_F(ManagerTest, FailedCheckDeniesAndMovesOnWithoutRequesting) {
  int requests = 0;
  // The pre-check says false, so the flow checks again while requesting. That check fails, leaving
  // the permission denied without its request function ever being called.
  manager_->RegisterPermission("Screen Recording", "d", true,
                               scripted({false, base::Error::New("no answer")}),
                               scripted({true}, &requests), "");
  manager_->RegisterPermission("Accessibility", "d", true, scripted({true}), scripted({true}), "");
  // The failure does not stop the flow: it returns no error and the next permission is still
  // granted.
  EXPECT_FALSE(runFlow());
  EXPECT_EQ(requests, 0);
  auto failed = log_->With("Failed to check permission");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "no answer");
  EXPECT_EQ(manager_->GetAllStatuses(),
            (Statuses{{"Screen Recording", "denied"}, {"Accessibility", "granted"}}));
}

// Two registrations under one name keep separate functions, and each is checked twice. The single
// status entry holds the later registration's result, denied because its check always fails.
// Opening the pane by that name uses the first registration's URL.
TEST_F(ManagerTest, SharedNameChangesBothAndReportsTheLater) {
  int first = 0, second = 0;
  manager_->RegisterPermission("Dup", "d", true, scripted({true}, &first), scripted({true}),
                               pane("First"));
  manager_->RegisterPermission("Dup", "d", true, scripted({base::Error::New("x")}, &second),
                               scripted({true}), pane("Second"));
  EXPECT_FALSE(runFlow());
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(manager_->GetAllStatuses(), (Statuses{{"Dup", "denied"}}));
  EXPECT_FALSE(manager_->OpenSystemPreferences("Dup"));
  EXPECT_THAT(runner_.calls, ElementsAre(ElementsAre("open", pane("First"))));
}

// A context cancelled before the call yields an error matching Canceled, no request, a denied
// status and no check line.
TEST_F(ManagerTest, CancelledContextStopsBeforeAskingAnything) {
  int requests = 0;
  manager_->RegisterPermission("Screen Recording", "d", true, scripted({false}),
                               scripted({true}, &requests), "");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  base::Error err = manager_->RequestPermissionsSequentially(ctx);
  EXPECT_TRUE(err.Is(base::Context::Canceled()));
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(manager_->GetAllStatuses()["Screen Recording"], "denied");
  EXPECT_TRUE(log_->With("Checking permission").empty());
}

// name becomes the test's name suffix, permission is passed to OpenSystemPreferences, and want_url
// is the single argument expected after "open".
struct OpenCase {
  std::string name;
  std::string permission;
  std::string want_url;
};

class OpenSystemPreferencesTest : public ManagerTest,
                                  public ::testing::WithParamInterface<OpenCase> {};

// The runner must see exactly one command whose second element is the whole URL, so a name
// containing shell punctuation arrives as one argument.
TEST_P(OpenSystemPreferencesTest, OpensThePaneAsOneArgument) {
  manager_->RegisterPermission("Input Monitoring", "d", false, scripted({true}), scripted({true}),
                               pane("Privacy_ListenEvent"));
  manager_->RegisterPermission("Accessibility", "d", true, scripted({true}), scripted({true}),
                               pane("Privacy_Accessibility"));
  EXPECT_FALSE(manager_->OpenSystemPreferences(GetParam().permission));
  EXPECT_THAT(runner_.calls, ElementsAre(ElementsAre("open", GetParam().want_url)));
}

// Matching is exact and case-sensitive: an unregistered name, a different case or extra text all
// open the base pane URL with no anchor.
INSTANTIATE_TEST_SUITE_P(
    Panes, OpenSystemPreferencesTest,
    ::testing::Values(
        OpenCase{"Accessibility", "Accessibility",
                 "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
        OpenCase{"InputMonitoring", "Input Monitoring",
                 "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
        OpenCase{"UnknownName", "Camera", "x-apple.systempreferences:com.apple.preference.security"},
        OpenCase{"NameMatchesExactly", "accessibility",
                 "x-apple.systempreferences:com.apple.preference.security"},
        OpenCase{"ShellTextStaysAnArgument", "Accessibility; rm -rf ~",
                 "x-apple.systempreferences:com.apple.preference.security"}),
    [](const auto& info) { return info.param.name; });

// A non-zero exit comes back as the message "exit status 1". An error from starting the command is
// returned with its own message.
TEST_F(ManagerTest, OpenFailuresAreReturned) {
  runner_.result = base::ProcessResult{1, ""};
  base::Error exit_err = manager_->OpenSystemPreferences("Accessibility");
  ASSERT_TRUE(exit_err);
  EXPECT_EQ(exit_err.Message(), "exit status 1");

  runner_.result = base::Error::New("open: not found");
  base::Error start_err = manager_->OpenSystemPreferences("Accessibility");
  ASSERT_TRUE(start_err);
  EXPECT_EQ(start_err.Message(), "open: not found");
}

// The permission name appears in the opening sentence and again at the end of the tray menu path.
TEST(ReminderTextTest, NamesThePermissionTwice) {
  EXPECT_EQ(ReminderText("Screen Recording"),
            "Ovel requires the Screen Recording permission to function properly.\n"
            "\n"
            "From the system tray (top right of your screen), select:\n"
            "Ovel (O) Icon -> Permissions -> Screen Recording.\n"
            "\n"
            "You will be taken to System Preferences to grant the permission. Please ensure the "
            "toggle is enabled.\n"
            "\n"
            "If you have already granted the permission and continue to see this message, please "
            "contact support@ovel.example.com.");
}

}  // namespace
}  // namespace ovel::permissions

/*
 * Tests the login, error and email-sent dialogs against a simulated desktop that answers shown
 * dialogs from a scripted list, in order, and records what was shown. The login answer is trimmed
 * and loses one trailing comma. Pressing Cancel, running out of scripted answers, or calling with
 * a cancelled context each gives an error instead of text. A hand-written Dialogs that never
 * answers checks that a held dialog ends when the caller's context is cancelled, and that this
 * cancellation, not a user cancel, comes back.
 */
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/sim/sim_desktop.h"

namespace ovel::ui {
namespace {

using platform::sim::Scene;
using platform::sim::SceneDialogAnswer;
using platform::sim::SimDesktop;

// Shared context that is never cancelled, for tests that do not exercise cancellation.
const base::Context bg = base::Context::Background();

// Builds a scene whose shown dialogs take their answers from the list, first to last.
Scene sceneAnswering(std::vector<SceneDialogAnswer> answers) {
  Scene scene;
  scene.Dialogs = std::move(answers);
  return scene;
}

// One login case: a scripted answer (button pressed, text typed) and the text ShowLoginDialog
// should return.
struct LoginCase {
  std::string name;
  SceneDialogAnswer answer;
  std::string want_text;
};

class LoginAnswerTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginAnswerTest, AnswersTheCleanedAddress) {
  SimDesktop desktop(sceneAnswering({GetParam().answer}));
  auto platform = desktop.GetPlatform();
  auto text = ShowLoginDialog(bg, *platform.dialogs);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, GetParam().want_text);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LoginAnswerTest,
    ::testing::Values(LoginCase{"Plain", {"Continue", "user@example.com"}, "user@example.com"},
                      LoginCase{"SurroundingSpace", {"Continue", "  user@example.com \n"},
                                "user@example.com"},
                      LoginCase{"TrailingComma", {"Continue", "user@example.com,"},
                                "user@example.com"},
                      LoginCase{"OnlyOneCommaDropped", {"Continue", "a@b.c,, "}, "a@b.c,"},
                      LoginCase{"EmptyField", {"Continue", ""}, ""},
                      LoginCase{"OnlyComma", {"Continue", " , "}, ""}),
    [](const auto& info) { return info.param.name; });

// The pressed button decides, not the field: text typed before Cancel is discarded and the error
// is UserCanceled.
TEST(LoginDialogTest, CancelIsAnErrorEvenWithTextTyped) {
  SimDesktop desktop(sceneAnswering({{"Cancel", "user@example.com"}}));
  auto text = ShowLoginDialog(bg, *desktop.GetPlatform().dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(UserCanceled()));
}

// With nothing left to answer, the error carries the user-cancel message rather than a separate
// failure text.
TEST(LoginDialogTest, DialogThatCannotBeAnsweredIsAnError) {
  SimDesktop desktop(sceneAnswering({}));  // no answers left: the platform cancels it
  auto text = ShowLoginDialog(bg, *desktop.GetPlatform().dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "User canceled.");
}

// A person who never answers: the dialog stays up until its context ends, or for at most 10 s, so
// a dialog that a regression never closes fails the test instead of holding it.
class unansweredDialogs final : public platform::Dialogs {
 public:
  // Counts the show and wakes WaitShown, then blocks until the context is done or ten seconds
  // pass. The OnDone hook notifies under mu_, so a cancel cannot slip between the predicate check
  // and the wait.
  base::Result<platform::DialogAnswer> ShowDialog(const base::Context& ctx,
                                                  const platform::DialogRequest&) override {
    std::unique_lock lock(mu_);
    ++shown_;
    cv_.notify_all();
    const uint64_t watch = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ctx.Done(); });
    lock.unlock();
    // Unregistering the hook keeps a later cancel from calling it after the wait is over.
    ctx.RemoveOnDone(watch);
    // A timeout and a cancellation give different errors; the cancel error keeps ctx.Err() as its
    // cause so callers can still match it with Is.
    if (!ctx.Done()) return base::Error::New("dialog was never closed");
    return base::Error::WithCause("dialog closed: " + ctx.Err().Message(), ctx.Err());
  }
  // Lets the test wait, for up to ten seconds, until the dialog is actually up before cancelling.
  bool WaitShown() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return shown_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shown_ = 0;  // guarded by mu_
};

// A dialog nobody answers is closed when its caller's context is cancelled, with that
// cancellation as its answer.
TEST(LoginDialogTest, HeldDialogIsClosedWhenItsContextIsCancelled) {
  unansweredDialogs dialogs;
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // The login runs on another thread because ShowDialog blocks; ctx is copied into the lambda so
  // that thread holds its own handle.
  auto text =
      std::async(std::launch::async, [&, ctx = ctx] { return ShowLoginDialog(ctx, dialogs); });
  ASSERT_TRUE(dialogs.WaitShown());
  // Still pending after 50 ms shows the dialog is held rather than answered.
  EXPECT_EQ(text.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  base::Result<std::string> answer = text.get();
  ASSERT_FALSE(answer.ok());
  // The error must be the context cancellation and must not also count as a user cancel, so
  // callers can tell quitting apart from pressing Cancel.
  EXPECT_TRUE(answer.error().Is(base::Context::Canceled())) << answer.error().Message();
  EXPECT_FALSE(answer.error().Is(UserCanceled()));
}

// Once the caller has given up (the agent is quitting), no dialog comes up at all.
TEST(DialogsTest, CancelledContextShowsNoDialog) {
  // Three answers are scripted for the three calls, so an empty shown list proves each call
  // returned before showing, not that the script ran out.
  SimDesktop desktop(sceneAnswering({{"Continue", "x@y.z"}, {"OK", ""}, {"OK", ""}}));
  platform::Dialogs& dialogs = *desktop.GetPlatform().dialogs;
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto login = ShowLoginDialog(ctx, dialogs);
  ASSERT_FALSE(login.ok());
  EXPECT_TRUE(login.error().Is(base::Context::Canceled()));
  EXPECT_TRUE(ShowErrorDialog(ctx, dialogs, "boom").Is(base::Context::Canceled()));
  EXPECT_TRUE(ShowEmailSentDialog(ctx, dialogs).Is(base::Context::Canceled()));
  EXPECT_TRUE(desktop.DialogsShown().empty());
}

// The default button first, then "Cancel"; the default is named, not implied by its place.
TEST(LoginDialogTest, AsksWithATextFieldAndContinueAsDefault) {
  SimDesktop desktop(sceneAnswering({{"Continue", "x@y.z"}}));
  ASSERT_TRUE(ShowLoginDialog(bg, *desktop.GetPlatform().dialogs).ok());
  auto shown = desktop.DialogsShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Title, "Ovel Login");
  EXPECT_EQ(shown[0].Message, "Please enter your email address.");
  EXPECT_EQ(shown[0].Buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  EXPECT_EQ(shown[0].DefaultButton, std::optional<std::string>("Continue"));
  // A default answer, even an empty one, is how the request asks for a text field; the info
  // dialogs below leave it unset.
  EXPECT_EQ(shown[0].DefaultAnswer, std::optional<std::string>(""));
}

// show runs one info dialog against the given Dialogs; the want fields are what the simulator
// should record.
struct InfoCase {
  std::string name;
  std::function<base::Error(platform::Dialogs&)> show;
  std::string want_title;
  std::string want_message;
};

class InfoDialogTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoDialogTest, ShowsOneOkButtonWithoutTextField) {
  SimDesktop desktop(sceneAnswering({{"OK", ""}}));
  // An empty returned Error means the dialog was shown and answered.
  EXPECT_FALSE(GetParam().show(*desktop.GetPlatform().dialogs));
  auto shown = desktop.DialogsShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Title, GetParam().want_title);
  EXPECT_EQ(shown[0].Message, GetParam().want_message);
  EXPECT_EQ(shown[0].Buttons, (std::vector<std::string>{"OK"}));
  EXPECT_FALSE(shown[0].DefaultAnswer.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, InfoDialogTest,
    ::testing::Values(
        InfoCase{"Error", [](platform::Dialogs& d) { return ShowErrorDialog(bg, d, "line one\n\nline \"two\""); },
                 "Ovel Error", "line one\n\nline \"two\""},
        InfoCase{"EmailSent", [](platform::Dialogs& d) { return ShowEmailSentDialog(bg, d); },
                 "Ovel Email Sent",
                 "An email has been sent to your inbox. Please check your email and follow the "
                 "instructions to continue."}),
    [](const auto& info) { return info.param.name; });

// With nothing to answer, the info dialogs return the same cancel error the login dialog does
// rather than swallowing it.
TEST(InfoDialogTest, FailureToShowIsReturned) {
  SimDesktop desktop(sceneAnswering({}));
  base::Error err = ShowErrorDialog(bg, *desktop.GetPlatform().dialogs, "boom");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "User canceled.");
}

}  // namespace
}  // namespace ovel::ui

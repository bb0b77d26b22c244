#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <functional>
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

const base::Context bg = base::Context::Background();

Scene sceneAnswering(std::vector<SceneDialogAnswer> answers) {
  Scene scene;
  scene.Dialogs = std::move(answers);
  return scene;
}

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

TEST(LoginDialogTest, CancelIsAnErrorEvenWithTextTyped) {
  SimDesktop desktop(sceneAnswering({{"Cancel", "user@example.com"}}));
  auto text = ShowLoginDialog(bg, *desktop.GetPlatform().dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(UserCanceled()));
}

TEST(LoginDialogTest, DialogThatCannotBeAnsweredIsAnError) {
  SimDesktop desktop(sceneAnswering({}));  // no answers left: the platform cancels it
  auto text = ShowLoginDialog(bg, *desktop.GetPlatform().dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "User canceled.");
}

// A person who never answers: the dialog stays up until its caller's context is cancelled, then
// it is closed with that cancellation as its answer and takes no later answer with it.
TEST(LoginDialogTest, HeldDialogIsClosedWhenItsContextIsCancelled) {
  SceneDialogAnswer held;
  held.Hold = true;
  SimDesktop desktop(sceneAnswering({held, {"OK", ""}}));
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::optional<base::Result<std::string>> text;
  std::thread user([&, ctx = ctx] { text = ShowLoginDialog(ctx, *desktop.GetPlatform().dialogs); });
  // Still open however long nobody answers; the test only waits for it to be shown.
  while (desktop.DialogsShown().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(text.has_value());
  cancel();
  user.join();
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(text->ok());
  EXPECT_TRUE(text->error().Is(base::Context::Canceled())) << text->error().Message();
  EXPECT_FALSE(text->error().Is(UserCanceled()));
  // The next dialog gets the next answer.
  EXPECT_FALSE(ShowErrorDialog(bg, *desktop.GetPlatform().dialogs, "later"));
}

TEST(LoginDialogTest, AsksWithATextFieldAndContinueAsDefault) {
  SimDesktop desktop(sceneAnswering({{"Continue", "x@y.z"}}));
  ASSERT_TRUE(ShowLoginDialog(bg, *desktop.GetPlatform().dialogs).ok());
  auto shown = desktop.DialogsShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Title, "Ovel Login");
  EXPECT_EQ(shown[0].Message, "Please enter your email address.");
  EXPECT_EQ(shown[0].Buttons, (std::vector<std::string>{"Cancel", "Continue"}));
  EXPECT_EQ(shown[0].DefaultAnswer, std::optional<std::string>(""));
}

struct InfoCase {
  std::string name;
  std::function<base::Error(platform::Dialogs&)> show;
  std::string want_title;
  std::string want_message;
};

class InfoDialogTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoDialogTest, ShowsOneOkButtonWithoutTextField) {
  SimDesktop desktop(sceneAnswering({{"OK", ""}}));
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

TEST(InfoDialogTest, FailureToShowIsReturned) {
  SimDesktop desktop(sceneAnswering({}));
  base::Error err = ShowErrorDialog(bg, *desktop.GetPlatform().dialogs, "boom");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "User canceled.");
}

}  // namespace
}  // namespace ovel::ui

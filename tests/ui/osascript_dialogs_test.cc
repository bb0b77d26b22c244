/*
 * Tests OsascriptDialogs, which renders a dialog request as one AppleScript display dialog line,
 * runs it through a ProcessRunner as osascript -e with that script, and reads the answer back from
 * the child's output. A fake runner records each argument list and returns a set result. Tests can
 * then check the exact script, the parsing of the printed answer, and how exit statuses and start
 * failures become errors. readLiteral and consume re-read the script to prove that any message
 * text stays a single string literal.
 */
#include "ui/osascript_dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_process_runner.h"
#include "ui/dialogs.h"

namespace ovel::ui {
namespace {

using ::testing::ElementsAre;
using ::ovel::testing::FakeRunner;

// Shared context that is never cancelled, for tests that do not exercise cancellation.
const base::Context background = base::Context::Background();

// Builds a finished-process result from an exit status and captured output.
base::ProcessResult exited(int status, std::string out = "") {
  return base::ProcessResult{status, std::move(out)};
}

// Reads the AppleScript string literal that starts at script[pos] the way AppleScript does;
// pos moves past it. Empty when there is no well-formed literal there.
std::optional<std::string> readLiteral(const std::string& script, size_t& pos) {
  if (pos >= script.size() || script[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\\') {
      if (++i >= script.size()) return std::nullopt;
      out += script[i];
    } else if (c == '"') {
      pos = i + 1;
      return out;
    } else {
      out += c;
    }
  }
  // Running off the end without a closing quote means there is no literal.
  return std::nullopt;
}

// Advances pos only on a match, so a failed check leaves the cursor where it was for the error
// output.
bool consume(const std::string& script, size_t& pos, std::string_view word) {
  if (script.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

// osascript gets the caller's context: cancelling it ends the child (the runner terminates it),
// which closes the dialog, and the answer is the cancellation, not the child's exit status.
TEST(OsascriptDialogsTest, CancelledContextEndsTheChildAndAnswersTheCancellation) {
  // Blocks on the context like a child whose dialog is never answered, then reports a nonzero
  // status that the test expects to be ignored in favour of the cancellation.
  class WaitingRunner final : public base::ProcessRunner {
   public:
    base::Result<base::ProcessResult> Run(const std::vector<std::string>&,
                                          const base::Context& ctx) override {
      ctx.Wait();  // the person never answers; only the cancellation ends the child
      return base::ProcessResult{128 + 15, ""};
    }
  } runner;
  OsascriptDialogs dialogs(runner);
  auto [ctx, cancel] = base::Context::WithCancel(background);
  // The context is cancelled before the call, so if the runner is reached, ctx.Wait returns at
  // once and the test cannot hang.
  cancel();
  auto text = ShowLoginDialog(ctx, dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(base::Context::Canceled())) << text.error().Message();
}

TEST(OsascriptDialogsTest, RunsOsascriptWithTheScriptAsOneArgument) {
  FakeRunner runner;
  runner.result = exited(0, "button returned:OK\n");
  OsascriptDialogs dialogs(runner);
  // OK ends up as the default button, being both the only button and the last one.
  EXPECT_FALSE(ShowErrorDialog(background, dialogs, "Disk full"));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_THAT(runner.calls[0],
              ElementsAre("osascript", "-e",
                          "display dialog \"Disk full\" with title \"Ovel Error\" buttons "
                          "{\"OK\"} default button \"OK\""));
}

TEST(OsascriptDialogsTest, InputDialogScriptHasTextFieldAndCancel) {
  FakeRunner runner;
  runner.result = exited(0, "button returned:Continue, text returned:a@b.c\n");
  OsascriptDialogs dialogs(runner);
  ASSERT_TRUE(ShowLoginDialog(background, dialogs).ok());
  ASSERT_EQ(runner.calls.size(), 1u);
  // The empty default answer becomes default answer "" in the script, placed after the title and
  // before the buttons.
  EXPECT_EQ(runner.calls[0][2],
            "display dialog \"Please enter your email address.\" with title \"Ovel Login\" "
            "default answer \"\" buttons {\"Continue\", \"Cancel\"} default button \"Continue\"");
}

// The default button is the one named, wherever it stands; a name that is no button of the
// dialog falls back to the last one, so the script still runs.
TEST(OsascriptDialogsTest, DefaultButtonIsTheOneNamed) {
  struct Case {
    std::vector<std::string> buttons;
    std::optional<std::string> def;
    std::string want;
  };
  // Cases: the named button, no name, and a name that is not among the buttons; the last two both
  // fall back to Cancel, the last button.
  for (const Case& c : std::vector<Case>{
           {{"Go", "Cancel"}, "Go", "buttons {\"Go\", \"Cancel\"} default button \"Go\""},
           {{"Go", "Cancel"}, std::nullopt, "buttons {\"Go\", \"Cancel\"} default button \"Cancel\""},
           {{"Go", "Cancel"}, "Stop", "buttons {\"Go\", \"Cancel\"} default button \"Cancel\""},
       }) {
    platform::DialogRequest r;
    r.Title = "T";
    r.Message = "M";
    r.Buttons = c.buttons;
    r.DefaultButton = c.def;
    // DialogScript is called directly, so no runner is involved in these checks.
    EXPECT_EQ(DialogScript(r), "display dialog \"M\" with title \"T\" " + c.want);
  }
}

// Outside text (a server's error message) must stay text: whatever it holds, the script still
// reads as one dialog whose message is exactly that text.
class ScriptInjectionTest : public ::testing::TestWithParam<std::string> {};

// Each message goes through the real script builder, then the script is walked token by token; a
// leftover character or an early end of a literal means the message left its string.
TEST_P(ScriptInjectionTest, MessageStaysOneLiteral) {
  const std::string message = GetParam();
  FakeRunner runner;
  OsascriptDialogs dialogs(runner);
  EXPECT_FALSE(ShowErrorDialog(background, dialogs, message));
  ASSERT_EQ(runner.calls.size(), 1u);
  const std::string& script = runner.calls[0][2];

  size_t pos = 0;
  ASSERT_TRUE(consume(script, pos, "display dialog ")) << script;
  auto got = readLiteral(script, pos);
  ASSERT_TRUE(got.has_value()) << script;
  std::string want = message;
  // The builder drops NUL bytes, so the expected text is the message without them.
  std::erase(want, '\0');
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(consume(script, pos, " with title ")) << script;
  EXPECT_EQ(readLiteral(script, pos), std::optional<std::string>("Ovel Error"));
  ASSERT_TRUE(consume(script, pos, " buttons {")) << script;
  EXPECT_EQ(readLiteral(script, pos), std::optional<std::string>("OK"));
  ASSERT_TRUE(consume(script, pos, "} default button ")) << script;
  EXPECT_EQ(readLiteral(script, pos), std::optional<std::string>("OK"));
  // pos at the end proves nothing was added after the default button.
  EXPECT_EQ(pos, script.size()) << script;
}

// Inputs cover quotes, a closing quote followed by a spliced command, a trailing backslash, an
// already escaped quote, CR and LF, an embedded NUL (built with an explicit length so the string
// keeps it), and the empty message.
INSTANTIATE_TEST_SUITE_P(
    Messages, ScriptInjectionTest,
    ::testing::Values(std::string("plain"), std::string("say \"hi\""),
                      std::string("\" & (do shell script \"touch /tmp/pwned\") & \""),
                      std::string("ends with a backslash\\"), std::string("\\\" escaped quote"),
                      std::string("line one\nline two\r\n"), std::string("nul\0byte", 8),
                      std::string("")));

// Line feeds are written raw inside the literal rather than as escapes, so the script text
// contains the blank line itself.
TEST(OsascriptDialogsTest, LineFeedsReachTheScriptUnchanged) {
  FakeRunner runner;
  OsascriptDialogs dialogs(runner);
  EXPECT_FALSE(ShowErrorDialog(background, dialogs, "a\n\nb"));
  EXPECT_NE(runner.calls.at(0)[2].find("\"a\n\nb\""), std::string::npos);
}

struct OutputCase {
  std::string name;
  std::string output;
  std::string want_text;
};

class OutputParseTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputParseTest, LoginAnswersTheTypedText) {
  FakeRunner runner;
  runner.result = exited(0, GetParam().output);
  OsascriptDialogs dialogs(runner);
  auto text = ShowLoginDialog(background, dialogs);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, GetParam().want_text);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputParseTest,
    ::testing::Values(
        OutputCase{"Address", "button returned:Continue, text returned:user@example.com\n",
                   "user@example.com"},
        OutputCase{"Spaces", "button returned:Continue, text returned:  user@example.com  \n",
                   "user@example.com"},
        OutputCase{"TrailingComma", "button returned:Continue, text returned:user@example.com,\n",
                   "user@example.com"},
        OutputCase{"Empty", "button returned:Continue, text returned:\n", ""},
        OutputCase{"NoTextLabel", "button returned:Continue\n", ""},
        OutputCase{"LabelInsideAnswer",
                   "button returned:Continue, text returned:a@b.c text returned:zzz\n", "a@b.c"}),
    [](const auto& info) { return info.param.name; });

// The button is read from its label up to the comma, or to the line end when no text follows.
TEST(OsascriptDialogsTest, ParsesTheButtonPressed) {
  auto answer = ParseDialogOutput("button returned:Continue, text returned:x\n");
  EXPECT_EQ(answer.Button, "Continue");
  EXPECT_EQ(ParseDialogOutput("button returned:OK\n").Button, "OK");
}

// Any nonzero exit fails with the status in the message; the email-sent dialog, which returns a
// bare Error, reports it too.
TEST(OsascriptDialogsTest, NonZeroExitIsAnError) {
  FakeRunner runner;
  runner.result = exited(1);  // "Cancel", or a script that did not run
  OsascriptDialogs dialogs(runner);
  auto text = ShowLoginDialog(background, dialogs);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "osascript failed: exit status 1");
  EXPECT_TRUE(ShowEmailSentDialog(background, dialogs));
}

// A runner that cannot start the child yields an error that wraps the runner's message under its
// own prefix, distinct from the exit-status error.
TEST(OsascriptDialogsTest, StartFailureIsAnError) {
  FakeRunner runner;
  runner.result = base::Error::New("spawn failed");
  OsascriptDialogs dialogs(runner);
  base::Error err = ShowErrorDialog(background, dialogs, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to run osascript: spawn failed");
}

}  // namespace
}  // namespace ovel::ui

/*
 * Builds an AppleScript "display dialog" command, runs it through osascript and reads the result
 * record back. AppleScriptString quotes every caller-supplied text, and DialogScript assembles the
 * command from a request. ShowDialog runs the script with the runner and checks for cancellation
 * before the exit status. ParseDialogOutput then pulls the button and typed text out of stdout.
 */
#include "ui/osascript_dialogs.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace ovel::ui {
namespace {

constexpr std::string_view kButtonLabel = "button returned:";
constexpr std::string_view kTextLabel = "text returned:";

}  // namespace

// Only quote and backslash are escaped, so a"b becomes "a\"b", quotes included.
std::string AppleScriptString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        break;  // an argument cannot carry it; dropping it keeps the literal closed
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string DialogScript(const platform::DialogRequest& request) {
  std::string script = "display dialog " + AppleScriptString(request.Message) + " with title " +
                       AppleScriptString(request.Title);
  // Any DefaultAnswer adds a text field, even an empty one, which is what ShowInputDialog relies
  // on.
  if (request.DefaultAnswer) script += " default answer " + AppleScriptString(*request.DefaultAnswer);
  if (!request.Buttons.empty()) {
    script += " buttons {";
    for (size_t i = 0; i < request.Buttons.size(); ++i) {
      if (i > 0) script += ", ";
      script += AppleScriptString(request.Buttons[i]);
    }
    // When DefaultButton is unset or names no listed button, the last button is the default. For
    // example, buttons {"OK", "Cancel"} with no default give "Cancel".
    const bool named = request.DefaultButton &&
                       std::find(request.Buttons.begin(), request.Buttons.end(),
                                 *request.DefaultButton) != request.Buttons.end();
    script += "} default button " +
              AppleScriptString(named ? *request.DefaultButton : request.Buttons.back());
  }
  return script;
}

platform::DialogAnswer ParseDialogOutput(std::string_view output) {
  platform::DialogAnswer answer;
  if (size_t b = output.find(kButtonLabel); b != std::string_view::npos) {
    std::string_view rest = output.substr(b + kButtonLabel.size());
    // The button ends at the first comma or newline, so "button returned:OK, text returned:abc"
    // gives "OK"; with neither, the rest of the output is taken.
    size_t end = rest.find_first_of(",\n");
    answer.Button = std::string(base::TrimSpace(rest.substr(0, end)));
  }
  if (size_t t = output.find(kTextLabel); t != std::string_view::npos) {
    std::string_view rest = output.substr(t + kTextLabel.size());
    // The text is kept untrimmed; trimming is left to the caller.
    answer.Text = std::string(rest.substr(0, rest.find(kTextLabel)));
  }
  return answer;
}

base::Result<platform::DialogAnswer> OsascriptDialogs::ShowDialog(
    const base::Context& ctx, const platform::DialogRequest& request) {
  const std::vector<std::string> argv = {"osascript", "-e", DialogScript(request)};
  auto run = runner_.Run(argv, ctx);
  if (!run.ok()) return run.error().Wrap("failed to run osascript");
  // Checked before the exit status, so a cancelled dialog reports ctx's error rather than the
  // non-zero status of the ended child.
  if (ctx.Done()) return base::Error::WithCause("dialog closed: " + ctx.Err().Message(), ctx.Err());
  if (run->exit_status != 0) {
    return base::Error::New("osascript failed: exit status " + std::to_string(run->exit_status));
  }
  return ParseDialogOutput(run->stdout_text);
}

}  // namespace ovel::ui

// The dialogs facility of the real desktop: each dialog is one `osascript -e <script>` child
// process running a "display dialog" script. Every text is written into the script as an
// AppleScript string literal, so no title, message or button label can change the script.
#pragma once

#include <string>
#include <string_view>

#include "base/process_runner.h"
#include "platform/dialogs.h"

namespace ovel::ui {

class OsascriptDialogs final : public platform::Dialogs {
 public:
  // runner is not owned and must outlive this object.
  explicit OsascriptDialogs(base::ProcessRunner& runner) : runner_(runner) {}

  // Runs osascript and blocks until it ends. An error when it could not be run or ended with a
  // non-zero status (the user pressed "Cancel", or the script did not run). Cancelling ctx ends
  // the child, which closes the dialog, and answers ctx's error.
  base::Result<platform::DialogAnswer> ShowDialog(const base::Context& ctx,
                                                  const platform::DialogRequest& request) override;

 private:
  base::ProcessRunner& runner_;
};

// `text` as an AppleScript string literal, quotes included.
std::string AppleScriptString(std::string_view text);

// The "display dialog" script for request.
std::string DialogScript(const platform::DialogRequest& request);

// Reads osascript's result record ("button returned:OK, text returned:abc"). The text is what
// follows the first "text returned:", up to a second one if the typed text holds that label.
platform::DialogAnswer ParseDialogOutput(std::string_view output);

}  // namespace ovel::ui

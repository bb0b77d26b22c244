// Modal dialogs shown to the user (osascript's "display dialog" on the real system).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovel::platform {

struct DialogRequest {
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;      // left to right
  std::optional<std::string> DefaultButton;  // one of Buttons; absent: the last
  std::optional<std::string> DefaultAnswer;  // present: the dialog has a text field
};

struct DialogAnswer {
  std::string Button;  // the button pressed
  std::string Text;    // the text typed (empty without a text field)
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and blocks the calling thread until the user dismisses it, or until ctx is
  // cancelled: the dialog is then closed and the answer is ctx's error. A cancelled dialog is an
  // error ("User canceled.").
  virtual base::Result<DialogAnswer> ShowDialog(const base::Context& ctx,
                                                const DialogRequest& request) = 0;
};

}  // namespace ovel::platform

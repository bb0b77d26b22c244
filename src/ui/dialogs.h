// The agent's modal dialogs: the sign-in prompt, error messages and the e-mail-sent notice. Each
// call blocks its caller until the user dismisses the dialog or ctx is cancelled (the dialog is
// then closed and the answer is ctx's error); with ctx already cancelled no dialog is shown. None
// keeps state, so any worker may call them, several at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/dialogs.h"

namespace ovel::ui {

// The parameters of one dialog.
struct InputDialog {
  std::string Title;       // the window title
  std::string Message;     // the text shown
  std::string ButtonText;  // the label of the default button
};

// A dialog with a text field, the default button and "Cancel". Answers the text typed, with
// surrounding white space and one trailing comma removed (empty text: the user gave no answer);
// an error when the dialog could not be shown or the user pressed "Cancel".
base::Result<std::string> ShowInputDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                                          const InputDialog& d);

// A dialog with one button. An error when the dialog could not be shown or was cancelled.
base::Error ShowInfoDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                           const InputDialog& d);

// Asks for the e-mail address to sign in with ("Ovel Login").
base::Result<std::string> ShowLoginDialog(const base::Context& ctx, platform::Dialogs& dialogs);

// Shows message in the "Ovel Error" dialog and waits for "OK".
base::Error ShowErrorDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                            std::string_view message);

// Tells the user that the sign-in e-mail is on its way ("Ovel Email Sent").
base::Error ShowEmailSentDialog(const base::Context& ctx, platform::Dialogs& dialogs);

// The error ShowInputDialog answers when the user pressed "Cancel" (message "User canceled.").
const base::Error& UserCanceled();

}  // namespace ovel::ui

#include "ui/dialogs.h"

#include "base/strings.h"

namespace ovel::ui {
namespace {

constexpr char kCancelButton[] = "Cancel";

// osascript reports the typed text followed by its own separators; a trailing comma is one of
// them, never part of an address.
std::string cleanAnswer(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return std::string(base::TrimSpace(s));
}

// Once the caller has given up (the agent is quitting), no dialog comes up at all.
base::Result<platform::DialogAnswer> show(const base::Context& ctx, platform::Dialogs& dialogs,
                                          const platform::DialogRequest& request) {
  if (ctx.Done()) {
    return base::Error::WithCause("dialog not shown: " + ctx.Err().Message(), ctx.Err());
  }
  return dialogs.ShowDialog(ctx, request);
}

}  // namespace

const base::Error& UserCanceled() {
  static const base::Error err = base::Error::New("User canceled.");
  return err;
}

base::Result<std::string> ShowInputDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                                          const InputDialog& d) {
  platform::DialogRequest request;
  request.Title = d.Title;
  request.Message = d.Message;
  request.Buttons = {d.ButtonText, kCancelButton};
  request.DefaultButton = d.ButtonText;
  request.DefaultAnswer = "";
  auto answer = show(ctx, dialogs, request);
  if (!answer.ok()) return answer.error();
  // "Cancel" always dismisses the dialog as cancelled, whatever text was typed.
  if (answer->Button == kCancelButton) return UserCanceled();
  return cleanAnswer(answer->Text);
}

base::Error ShowInfoDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                           const InputDialog& d) {
  platform::DialogRequest request;
  request.Title = d.Title;
  request.Message = d.Message;
  request.Buttons = {d.ButtonText};
  auto answer = show(ctx, dialogs, request);
  return answer.ok() ? base::Error() : answer.error();
}

base::Result<std::string> ShowLoginDialog(const base::Context& ctx, platform::Dialogs& dialogs) {
  return ShowInputDialog(ctx, dialogs, InputDialog{"Ovel Login", "Please enter your email address.",
                                              "Continue"});
}

base::Error ShowErrorDialog(const base::Context& ctx, platform::Dialogs& dialogs,
                            std::string_view message) {
  return ShowInfoDialog(ctx, dialogs, InputDialog{"Ovel Error", std::string(message), "OK"});
}

base::Error ShowEmailSentDialog(const base::Context& ctx, platform::Dialogs& dialogs) {
  return ShowInfoDialog(
      ctx, dialogs, InputDialog{"Ovel Email Sent",
                           "An email has been sent to your inbox. Please check your email and "
                           "follow the instructions to continue.",
                           "OK"});
}

}  // namespace ovel::ui

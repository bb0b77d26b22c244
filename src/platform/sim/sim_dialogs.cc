#include "platform/sim/sim_dialogs.h"

#include <cstdio>

namespace ovel::platform::sim {

base::Result<DialogAnswer> SimDialogs::ShowDialog(const base::Context& ctx,
                                                  const DialogRequest& request) {
  std::unique_lock lock(mu_);
  shown_.push_back(request);
  // Console only, so a run shows which dialogs came up; the system log is left as it was.
  if (echo_) std::fprintf(stderr, "Dialog shown: %s\n", request.Title.c_str());
  if (answers_used_ >= answers_.size()) return base::Error::New("User canceled.");
  const SceneDialogAnswer a = answers_[answers_used_++];
  if (!a.Hold) return DialogAnswer{a.Button, a.Text};
  // A person who does not answer: the dialog stays up until its caller gives up on it.
  lock.unlock();
  ctx.Wait();
  if (echo_) std::fprintf(stderr, "Dialog closed: %s\n", request.Title.c_str());
  return base::Error::WithCause("dialog closed: " + ctx.Err().Message(), ctx.Err());
}

std::vector<DialogRequest> SimDialogs::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

}  // namespace ovel::platform::sim

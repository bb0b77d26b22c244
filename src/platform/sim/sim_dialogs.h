// The simulated modal dialogs: answered from the scene's answers in order, then cancelled; an
// answer that holds leaves the dialog up until its caller gives up on it.
//
// Threads: any thread (a held dialog blocks its caller); its own lock guards what was shown and
// how many answers were used, and is not held while a dialog waits.
#pragma once

#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/scene.h"

namespace ovel::platform::sim {

class SimDialogs final : public Dialogs {
 public:
  SimDialogs(std::vector<SceneDialogAnswer> answers, bool echo)
      : answers_(std::move(answers)), echo_(echo) {}

  base::Result<DialogAnswer> ShowDialog(const base::Context& ctx,
                                        const DialogRequest& request) override;

  // Every dialog requested so far, in order.
  std::vector<DialogRequest> Shown() const;

 private:
  const std::vector<SceneDialogAnswer> answers_;  // the scene's, fixed at load
  const bool echo_;
  mutable std::mutex mu_;
  std::vector<DialogRequest> shown_;  // guarded by mu_
  size_t answers_used_ = 0;           // guarded by mu_
};

}  // namespace ovel::platform::sim

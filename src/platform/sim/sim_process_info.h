// The simulated process: its executable path, trusted certificate authorities, permission
// reminder interval and log rotation interval, as the scene names them.
//
// Threads: any thread; reads the scene under the scene lock (SceneState).
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

class SimProcessInfo final : public ProcessInfo {
 public:
  // real_executable_path: answered when the scene names none (empty: the running binary's).
  SimProcessInfo(const SceneState& state, std::string real_executable_path)
      : state_(state), real_executable_path_(std::move(real_executable_path)) {}

  std::string ExecutablePath() override;
  std::optional<std::string> TrustedCAFile() override;
  std::optional<base::Duration> PermissionReminderInterval() override;
  std::optional<base::Duration> LogRotationInterval() override;

 private:
  const SceneState& state_;
  const std::string real_executable_path_;
};

}  // namespace ovel::platform::sim

// The simulated workspace: the scene's running applications, the frontmost one, and
// notifications posted to observers on the queue each observer named.
//
// Threads: any thread. Applications are read under the scene lock (SceneState); its own lock
// guards the observers. Neither is held while an observer's block runs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(SceneState& state) : state_(state) {}

  std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(int pid) override;
  std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
      const std::string& bundle_id) override;
  std::optional<RunningApplication> FrontmostApplication() override;
  ObserverToken AddObserver(WorkspaceNotification name, std::shared_ptr<DispatchQueue> queue,
                            Task block) override;
  void RemoveObserver(ObserverToken token) override;

  // Queues every observer of name on its queue.
  void Post(WorkspaceNotification name);
  // Observers of name registered now.
  size_t ObserverCount(WorkspaceNotification name) const;

 private:
  struct Observer {
    WorkspaceNotification name;
    std::shared_ptr<DispatchQueue> queue;
    Task block;
  };
  // With the scene lock held.
  std::optional<RunningApplication> appLocked(const SceneApp& app) const;

  SceneState& state_;
  mutable std::mutex mu_;
  std::map<ObserverToken, Observer> observers_;  // guarded by mu_
};

}  // namespace ovel::platform::sim

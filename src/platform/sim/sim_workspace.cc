/*
 * Answers workspace queries from the shared scene while holding the scene lock, and keeps
 * observers in a token-keyed map under its own lock. An application is reported active when its
 * pid equals the scene's frontmost pid. Tokens come from the scene's counter. Post gathers the
 * matching observers under the lock and submits their blocks only after releasing it.
 */
#include "platform/sim/sim_workspace.h"

namespace ovel::platform::sim {

// Always yields a value; the optional only matches the public methods that return it.
std::optional<RunningApplication> SimWorkspace::appLocked(const SceneApp& app) const {
  return RunningApplication{app.Pid, app.BundleId, app.Name, app.Pid == state_.frontmost_pid};
}

std::optional<RunningApplication> SimWorkspace::RunningApplicationWithProcessIdentifier(int pid) {
  std::lock_guard lock(state_.mu);
  const SceneApp* app = state_.scene.FindApp(pid);
  if (!app) return std::nullopt;
  return appLocked(*app);
}

std::vector<RunningApplication> SimWorkspace::RunningApplicationsWithBundleIdentifier(
    const std::string& bundle_id) {
  std::lock_guard lock(state_.mu);
  std::vector<RunningApplication> out;
  // Results follow the scene's Apps order. An application with no bundle identifier never matches,
  // not even an empty bundle_id.
  for (const auto& a : state_.scene.Apps)
    if (a.BundleId && *a.BundleId == bundle_id) out.push_back(*appLocked(a));
  return out;
}

std::optional<RunningApplication> SimWorkspace::FrontmostApplication() {
  std::lock_guard lock(state_.mu);
  const SceneApp* app = state_.scene.FindApp(state_.frontmost_pid);
  if (!app) return std::nullopt;
  return appLocked(*app);
}

ObserverToken SimWorkspace::AddObserver(WorkspaceNotification name,
                                        std::shared_ptr<DispatchQueue> queue, Task block) {
  ObserverToken token;
  {
    std::lock_guard lock(state_.mu);
    // The scene lock is released at the end of this block, before mu_ is taken, so this method
    // never holds both locks at once.
    token = state_.next_id++;
  }
  std::lock_guard lock(mu_);
  observers_[token] = Observer{name, std::move(queue), std::move(block)};
  return token;
}

void SimWorkspace::RemoveObserver(ObserverToken token) {
  Observer gone;
  std::lock_guard lock(mu_);
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  gone = std::move(it->second);  // declared before the guard: the block dies unlocked
  observers_.erase(it);
}

void SimWorkspace::Post(WorkspaceNotification name) {
  // Observers are copied rather than referenced, so a block may add or remove observers without
  // touching the map being read.
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [token, o] : observers_)
      if (o.name == name) targets.push_back(o);
  }
  // An observer registered with a null queue matches but is skipped.
  for (auto& o : targets)
    if (o.queue) o.queue->Async(o.block);
}

size_t SimWorkspace::ObserverCount(WorkspaceNotification name) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [token, o] : observers_) n += o.name == name ? 1 : 0;
  return n;
}

}  // namespace ovel::platform::sim

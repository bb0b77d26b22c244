// The simulated display list: the scene's displays and their modes, reconfiguration callbacks,
// and the faults a test injects (a failing list, missing modes).
//
// Threads: any thread; the callbacks run on the desktop's display-reconfiguration queue
// (RunReconfiguration). Displays are read under the scene lock (SceneState); its own lock guards
// the faults and the callbacks. Neither is held while a callback runs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

// One display's change in a reconfiguration, with its flags.
using DisplayChanges = std::vector<std::pair<DisplayID, uint32_t>>;

// What changed, display by display, from before to after (removed, moved, new mode, added).
DisplayChanges ReconfigurationChanges(const std::vector<SceneDisplay>& before,
                                      const std::vector<SceneDisplay>& after);

class SimDisplays final : public Displays {
 public:
  explicit SimDisplays(SceneState& state) : state_(state) {}

  base::Result<std::vector<DisplayID>> GetActiveDisplayList(size_t max_displays) override;
  RectD DisplayBounds(DisplayID display) override;
  std::optional<DisplayMode> CopyDisplayMode(DisplayID display) override;
  ReconfigurationToken RegisterReconfigurationCallback(ReconfigurationCallback cb) override;
  // Waits for the callback's running call unless called from that call.
  void RemoveReconfigurationCallback(ReconfigurationToken token) override;

  // Calls every callback for every change: all begin, then all with their flags.
  void RunReconfiguration(const DisplayChanges& changes);
  size_t CallbackCount() const;

  // ----- Faults (any thread)
  void SetListFails(bool fails);
  void SetModeMissing(DisplayID display, bool missing);

 private:
  SceneState& state_;
  mutable std::mutex mu_;
  bool list_fails_ = false;                  // guarded by mu_
  std::set<DisplayID> modes_missing_;        // guarded by mu_
  std::map<ReconfigurationToken, std::shared_ptr<ReconfigurationCallback>> callbacks_;  // mu_
  ReconfigurationToken running_ = 0;  // the callback running now, 0 for none; guarded by mu_
  std::thread::id running_thread_;    // guarded by mu_
  std::condition_variable done_;      // running_ went back to 0
};

}  // namespace ovel::platform::sim

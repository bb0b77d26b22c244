// The simulated window server: the scene's window list, front-most first, with the faults a test
// injects (a null list, or a hook that edits every list before it is answered).
//
// Threads: any thread. The scene is read under the scene lock (SceneState); its own lock guards
// the injected faults. The hook runs with neither held.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

class SimWindowServer final : public WindowServer {
 public:
  using ListHook = std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)>;

  explicit SimWindowServer(const SceneState& state) : state_(state) {}

  std::optional<WindowInfoList> CopyWindowListInfo(uint32_t options, WindowID relative_to) override;

  // ----- Faults (any thread)
  void SetListHook(ListHook hook);
  void SetListNull(bool null_list);

 private:
  const SceneState& state_;
  mutable std::mutex mu_;
  ListHook hook_;           // guarded by mu_
  bool list_null_ = false;  // guarded by mu_
};

}  // namespace ovel::platform::sim

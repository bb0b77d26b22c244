// The simulated login-item list: the scene's `login_items`, new items inserted at the front.
//
// Threads: any thread; the list lives in the scene, under the scene lock (SceneState), so the
// desktop's CurrentScene shows it.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

class SimLoginItems final : public LoginItems {
 public:
  explicit SimLoginItems(SceneState& state) : state_(state) {}

  base::Result<std::vector<std::string>> ResolvedItems() override;
  base::Error InsertAtFront(const std::string& path) override;

  // The paths in the list now.
  std::vector<std::string> Paths() const;

 private:
  SceneState& state_;
};

}  // namespace ovel::platform::sim

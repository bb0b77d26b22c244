// The scene the simulated desktop answers from, shared by the facilities that read it. One lock
// guards it so that the window list, the shareable content, the Accessibility tree, the painted
// pixels and the stream records always agree with each other at any instant: a facility reads the
// scene and updates what it derives from it (a stream's records, the login items) in one step.
// Facilities keep whatever does not depend on the scene under a lock of their own.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/sim/scene.h"

namespace ovel::platform::sim {

struct SceneState {
  explicit SceneState(Scene s) : scene(std::move(s)) {
    for (const auto& w : scene.Windows) {
      if (w.Layer == 0 && w.Onscreen) {
        frontmost_pid = w.Pid;
        break;
      }
    }
  }

  // Shared by every facility that reads the scene (see above); held only briefly, never while
  // calling the product's code.
  mutable std::mutex mu;
  Scene scene;             // guarded by mu
  int frontmost_pid = 0;   // guarded by mu
  bool asleep = false;     // guarded by mu
  bool shut_down = false;  // guarded by mu
  // Stream ids, content requests and every token come from one sequence, so no two are equal.
  uint64_t next_id = 1;    // guarded by mu
};

}  // namespace ovel::platform::sim

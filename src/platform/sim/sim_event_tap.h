// The simulated event taps and run loops: a tap hears the events of its mask on the thread that
// runs the run loop it was added to, while it is enabled and Input Monitoring is granted.
//
// Threads: any thread; callbacks run on the run loop's thread. Input Monitoring is read under the
// scene lock (SceneState); its own lock guards the taps, the run loops and the injected fault.
// Neither is held while a tap's callback runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

class SimTap;
class SimRunLoop;

class SimEventTaps final : public EventTaps {
 public:
  explicit SimEventTaps(const SceneState& state) : state_(state) {}

  std::shared_ptr<EventTap> CreateTap(EventTapLocation location, EventTapPlacement placement,
                                      EventTapOptions options, uint64_t event_mask,
                                      EventTapCallback callback) override;
  std::shared_ptr<RunLoopSource> CreateRunLoopSource(const std::shared_ptr<EventTap>& tap) override;
  std::shared_ptr<RunLoop> CurrentRunLoop() override;

  // Hands an event to every enabled tap that wants it, on its run loop.
  void Deliver(const Event& ev);
  // The system disables every enabled tap and tells it why (type).
  void DisableAll(uint32_t type);
  // Ends every run loop for good and drops its queued work (the desktop is going away).
  void Close();
  size_t TapCount() const;  // taps alive now
  size_t EnabledTapCount() const;
  void SetRunLoopSourceFails(bool fails);

 private:
  std::vector<std::shared_ptr<SimTap>> aliveTaps() const;

  const SceneState& state_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<SimTap>> taps_;                         // guarded by mu_
  std::map<std::thread::id, std::weak_ptr<SimRunLoop>> run_loops_;  // guarded by mu_
  bool source_fails_ = false;                                       // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
};

}  // namespace ovel::platform::sim

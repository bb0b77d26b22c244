// The simulated desktop's own timers on real time: the capture service's pacing, late frames and
// the timeline fire on a thread of the desktop's ("sim.timers") instead of the agent's timer
// thread, as on a Mac that work is done in the system's processes. Now() and WallNow() are the
// real clock's.
#pragma once

#include <memory>
#include <thread>

#include "base/clock.h"

namespace ovel::platform::sim {

class SimTimers final : public base::Clock {
 public:
  // Starts the timer thread.
  SimTimers();
  // Stops the thread; timers not yet due never run. Joins the thread, unless the last owner of
  // the desktop lets go inside one of its callbacks: then the thread ends on its own as soon as
  // that callback returns.
  ~SimTimers() override;
  SimTimers(const SimTimers&) = delete;
  SimTimers& operator=(const SimTimers&) = delete;

  base::TimePoint Now() const override;
  base::WallTime WallNow() const override;
  // fn runs on the timer thread; it must be short and must not block.
  base::TimerHandle AfterFunc(base::Duration d, std::function<void()> fn) override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::jthread worker_;  // joined by the destructor (see there)
};

}  // namespace ovel::platform::sim

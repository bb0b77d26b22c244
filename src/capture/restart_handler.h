// Restarts of the capture stack: debounce and back-off of restart requests raised by display
// polling, the restart itself on a worker of its own, and the window in which captures are refused.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "capture/display_geometry.h"

namespace ovel::capture {

// One request to rebuild the capture stack; travels on the coordinator's restart queue.
struct RestartRequest {
  std::string Reason;
};

// The settings a restart reads.
struct RestartOptions {
  base::Duration CaptureTimeout = std::chrono::milliseconds(2000);  // quiesce; 0 or less: 2 s
  base::Duration RestartDebounceMin = std::chrono::milliseconds(300);
  base::Duration RestartBackoffMax = std::chrono::milliseconds(5000);  // 0 or less: no back-off
};

// Captures stay refused this long after a restart has re-initialised the stack.
inline constexpr base::Duration kPostRestartRefusal = std::chrono::milliseconds(300);

class RestartHandler {
 public:
  RestartHandler(RestartOptions cfg, base::Logger logger, DisplayGeometry& display,
                 base::Clock& clock = base::SystemClock());

  // True while a restart runs and during the refusal window after it. Any thread.
  bool InProgress() const;

  // Gate for reasons found by display polling: false inside the back-off window (logged) or the
  // running debounce (silent); otherwise schedules a debounce and answers true. Any thread.
  bool ShouldAllowRestart(std::string_view reason);
  // A reason the back-off refused is not forgotten: once the back-off has ended, and no restart
  // has rebuilt the stack since the refusal, it is answered here and its debounce scheduled, as
  // ShouldAllowRestart would. None otherwise. Any thread; the loop asks on ticks.
  std::optional<std::string> TakeDeferredRestart();

  // Rebuilds the capture stack on the calling worker: waits out a scheduled debounce, refreshes
  // the geometry, quiesces for CaptureTimeout, runs teardown then reinit, and opens the refusal
  // window. Answers false, doing nothing, while another restart runs (logged; a later failure
  // asks again), and false without teardown when ctx is cancelled during the waits.
  bool PerformRestart(std::string_view reason, const std::function<void()>& teardown,
                      const std::function<void()>& reinit,
                      const base::Context& ctx = base::Context::Background());

 private:
  bool claimRun(std::string_view reason);
  void endRun();
  void applyBackoff(base::TimePoint now);
  base::Duration quiesceTime() const;

  const RestartOptions cfg_;
  const base::Logger logger_;
  DisplayGeometry& display_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::optional<base::TimePoint> scheduledTil_;          // guarded by mu_
  std::optional<base::TimePoint> postRestartUntil_;      // guarded by mu_
  std::optional<base::TimePoint> lastRestartAt_;         // guarded by mu_
  std::optional<base::TimePoint> nextRestartAllowedAt_;  // guarded by mu_
  bool isRunning_ = false;                               // guarded by mu_
  std::optional<std::string> deferred_;                  // guarded by mu_; refused for back-off
};

}  // namespace ovel::capture

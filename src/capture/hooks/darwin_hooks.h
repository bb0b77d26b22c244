// The input hooks over the platform's event taps: a tap worker runs the process's event tap on a
// run loop of its own, and each tapped event is converted on that thread and offered, without
// blocking, to a 256-slot queue that drops events when full (counted in a warning once there is
// room again, or at Stop).
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "capture/hooks/hooks.h"
#include "platform/event_tap.h"
#include "platform/platform.h"

namespace ovel::capture::hooks {

// What the tap thread reaches through the handle table: the queue and the running flag.
struct hooksState;

class darwinHooks final : public Hooks {
 public:
  // taps and clock (wall time stamps the events) must outlive this object.
  darwinHooks(base::Logger logger, platform::EventTaps& taps, base::Clock& clock);
  // Stops the tap and joins its worker.
  ~darwinHooks() override;
  darwinHooks(const darwinHooks&) = delete;
  darwinHooks& operator=(const darwinHooks&) = delete;

  // Granted when a probe tap can be created; never an error. Any thread.
  base::Result<bool> CheckPermissions() override;
  // The same test, tried twice; shows no prompt and never fails. Any thread.
  base::Result<bool> RequestPermissions();
  // Valid for the life of this object; keeps undelivered events across Stop and Start.
  base::Chan<Event>& Events() override;
  // Starts the tap worker; while running only logs "Hooks already running". A tap that cannot
  // be created (no Input Monitoring) leaves the hooks running without events until Stop. Never
  // fails. Any thread.
  base::Error Start() override;
  // Stops the tap and joins its worker; does nothing when not running. Never fails. Any thread
  // but the tap's own.
  base::Error Stop() override;

 private:
  const base::Logger logger_;
  platform::EventTaps& taps_;
  const std::shared_ptr<hooksState> state_;  // shared with the tap thread; locks itself
  std::mutex lifecycleMu_;  // serialises Start and Stop, held across the worker's join
  std::jthread worker_;     // guarded by lifecycleMu_
};

// Hooks over platform.event_taps, stamping events with platform.clock; both must be set. Not
// started.
std::shared_ptr<darwinHooks> NewHooks(base::Logger logger, const platform::Platform& platform);

// Forgets every registered hooks object (their taps then drop all events). Tests only.
void resetHandlesForTest();

}  // namespace ovel::capture::hooks

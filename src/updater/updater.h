// The update checker: silent background checks through the update framework's bridge, the first
// 30 s after Start and then one per check interval.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/system_log.h"
#include "platform/updates.h"

namespace ovel::updater {

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts one background check now, on the caller's thread; nothing after Stop. Any thread.
  virtual void CheckForUpdates() = 0;
  // Initialises the bridge and, for a positive interval, starts the check worker. An error
  // ("failed to initialize Sparkle updater") when the bridge cannot be initialised; call once.
  virtual base::Error Start() = 0;
  // Stops the ticks and every wait of the worker (the first 30 s included) and joins it, then
  // cleans the bridge; no check runs after it. Always answers no error.
  virtual base::Error Stop() = 0;
};

// The delay from Start to the first check.
inline constexpr base::Duration kInitialCheckDelay = std::chrono::seconds(30);

// logger: the "updater" component logger; interval: time between scheduled checks (zero or less:
// none). updates and system_log are the platform's (the bridge logs there); clock drives the
// initial delay and the ticks. None is owned; all must outlive the result. Destroying the result
// abandons the worker's initial wait and joins it.
std::unique_ptr<Updater> NewUpdater(base::Logger logger, base::Duration interval,
                                    platform::Updates& updates, platform::SystemLog& system_log,
                                    base::Clock& clock);

}  // namespace ovel::updater

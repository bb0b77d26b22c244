// The one place that knows every component: builds them in start-up order, hands the menu-bar
// shell its callbacks, relays permission and sign-in changes to the menu, and stops everything in
// order when the agent ends.
#pragma once

#include <memory>

#include "base/context.h"
#include "config/app_config.h"
#include "logs/log_rotator.h"
#include "platform/platform.h"

namespace ovel::app {

// Builds every component in start-up order, then runs the menu-bar loop on the calling
// (main) thread until the agent quits; the exit callback stops the coordinator, the update
// checker, the uploader and the log rotator in that order. Returns after the loop and every relay
// worker have ended. Fatal start-up failures end the process with status 1.
void RunAgent(const config::AppConfig& cfg, const platform::Platform& platform,
              logs::LogRotator& rotator, const base::Context& processCtx);

}  // namespace ovel::app

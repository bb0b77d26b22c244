// The entry point's own steps around the components: the "Config" line and the shutdown order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/app_config.h"

namespace ovel::app {

// Writes a warning "Ignored setting value" for each value the settings did not understand, then
// the info line "Config" with the settings the agent runs with, durations in milliseconds.
void LogConfig(const base::Logger& log, const config::AppConfig& cfg);

// One component to stop at shutdown, and the warning written when its Stop fails.
struct ShutdownStep {
  std::string failureMessage;  // e.g. "Failed to stop log rotator"
  std::function<base::Error()> stop;
};

// Runs every step in order, whatever the previous one answered; a failure is logged as a warning
// with the cause under "error". Writes nothing when every step succeeds. Main thread.
void RunShutdown(const base::Logger& log, const std::vector<ShutdownStep>& steps);

}  // namespace ovel::app

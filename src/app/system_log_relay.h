// The system log as the agent's own native code reaches it (the capture engine's stream errors,
// the update bridge's lines): each line also goes to the agent's log, so it reaches the console
// and the log file like every other line the agent writes.
#pragma once

#include <string_view>

#include "platform/system_log.h"

namespace ovel::app {

class SystemLogRelay final : public platform::SystemLog {
 public:
  // system must outlive the relay.
  explicit SystemLogRelay(platform::SystemLog& system) : system_(system) {}
  // Writes the line to the system log, then as an info line on the process-wide logger. Any
  // thread.
  void Log(std::string_view message) override;

 private:
  platform::SystemLog& system_;
};

}  // namespace ovel::app

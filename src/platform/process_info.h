// Facts about the running process that the platform answers.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"

namespace ovel::platform {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // The path of the running executable.
  virtual std::string ExecutablePath() = 0;
  // A PEM file of extra certificate authorities trusted for TLS in place of the system's trust
  // settings; absent when the system's own settings apply.
  virtual std::optional<std::string> TrustedCAFile() = 0;
  // How often the permission reminder comes back while a grant is awaited, when the desktop asks
  // for its own interval (a simulated desktop shortens it); absent: the agent's own.
  virtual std::optional<base::Duration> PermissionReminderInterval() { return std::nullopt; }
  // How often the log is archived, when the desktop asks for its own interval (a simulated desktop
  // shortens it); absent: the agent's own.
  virtual std::optional<base::Duration> LogRotationInterval() { return std::nullopt; }
};

}  // namespace ovel::platform

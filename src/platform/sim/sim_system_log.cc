/*
 * Appends each message under the lock and, when echoing, prints it to standard error; Lines
 * returns a copy taken under that lock.
 */
#include "platform/sim/sim_system_log.h"

#include <cstdio>

namespace ovel::platform::sim {

void SimSystemLog::Log(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
  if (echo_) std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

std::vector<std::string> SimSystemLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace ovel::platform::sim

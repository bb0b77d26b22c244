// The simulated system log: keeps every line, and echoes it to standard error when asked.
//
// Threads: any thread; its own lock guards the lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace ovel::platform::sim {

class SimSystemLog final : public SystemLog {
 public:
  explicit SimSystemLog(bool echo) : echo_(echo) {}

  void Log(std::string_view message) override;

  // Every line logged so far, oldest first.
  std::vector<std::string> Lines() const;

 private:
  const bool echo_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace ovel::platform::sim

// The system log (NSLog): where native code writes its lines.
#pragma once

#include <string_view>

namespace ovel::platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Writes one line. Any thread; never blocks for long.
  virtual void Log(std::string_view message) = 0;
};

}  // namespace ovel::platform

#include "app/system_log_relay.h"

#include "base/log.h"

namespace ovel::app {

void SystemLogRelay::Log(std::string_view message) {
  system_.Log(message);
  base::Log().Info(message);
}

}  // namespace ovel::app

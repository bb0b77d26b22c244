#include "platform/sim/sim_threads.h"

#include <pthread.h>

#include <string>

namespace ovel::platform::sim {

void NameThisThread(std::string_view name) {
  // Naming is for profiles only: a name the system refuses changes nothing else.
  (void)pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

}  // namespace ovel::platform::sim

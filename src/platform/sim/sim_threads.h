// Names of the simulated desktop's threads. Every thread that does the simulated system's own
// work (painting and pacing frames, the timeline, answering on its queues) carries a name
// beginning with "sim", so a profile of the agent's process can tell that work, which a Mac does
// in its own services, from the agent's. Threads that run the application's code (the queues the
// application creates, the menu's ready worker) never get such a name: the threads the
// application starts from them inherit their name.
#pragma once

#include <string_view>

namespace ovel::platform::sim {

// The prefix of every simulated-desktop thread name.
inline constexpr std::string_view kSimThreadPrefix = "sim";

// Names the calling thread, cut to the 15 bytes the system keeps.
void NameThisThread(std::string_view name);

}  // namespace ovel::platform::sim

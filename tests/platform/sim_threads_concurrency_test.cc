// The simulated desktop's own threads are named "sim...", so a profile of the agent can leave
// their work out; threads that run the application's code are not. On real time the desktop's
// timers (the capture service's pacing, the timeline) run on its own "sim.timers" thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_timers.h"

namespace ovel::platform::sim {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The process's live threads: id -> name.
std::map<std::string, std::string> threads() {
  std::map<std::string, std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[task.path().filename().string()] = name;
  }
  return out;
}

TEST(SimThreadsTest, TheDesktopsThreadsAreNamedSimAndTheApplicationsQueuesAreNot) {
  (void)base::SystemClock();  // the agent's timer thread is not the desktop's
  const std::map<std::string, std::string> before = threads();
  SimDesktop desktop{Scene{}};
  // Each thread names itself as it starts.
  std::set<std::string> added;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (bool named = false; !named && std::chrono::steady_clock::now() < deadline;) {
    added.clear();
    for (const auto& [tid, name] : threads()) {
      if (!before.count(tid)) added.insert(name);
    }
    named = std::all_of(added.begin(), added.end(),
                        [](const std::string& n) { return n.rfind("sim", 0) == 0; });
    if (!named) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(added.empty());
  for (const std::string& name : added) EXPECT_EQ(name.rfind("sim", 0), 0u) << name;
  EXPECT_TRUE(added.count("sim.timers")) << "no timer thread of the desktop's own";

  auto queue = desktop.GetPlatform().dispatch->CreateSerialQueue("run.ovel.capture");
  std::string name;
  queue->Sync([&] { name = threadName(); });
  EXPECT_EQ(name, "run.ovel.captur");  // the label, cut to what the system keeps
}

TEST(SimTimersTest, CallbacksRunInDeadlineOrderOnTheSimTimersThread) {
  SimTimers timers;
  std::promise<std::string> first, second;
  timers.AfterFunc(20ms, [&] { second.set_value("second on " + threadName()); });
  timers.AfterFunc(1ms, [&] { first.set_value("first on " + threadName()); });
  auto late = timers.AfterFunc(1h, [] { ADD_FAILURE() << "a stopped timer ran"; });
  EXPECT_TRUE(late.Stop());
  auto f = first.get_future(), s = second.get_future();
  ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "the later timer ran first";
  EXPECT_EQ(f.get(), "first on sim.timers");
  EXPECT_EQ(s.get(), "second on sim.timers");
  // The same steady time as the agent's clock.
  const base::TimePoint ours = timers.Now();
  EXPECT_LE(ours, base::SystemClock().Now());
}

// The last owner may let go inside a callback (a capture tick that held the desktop): the timer
// thread then ends on its own instead of joining itself.
TEST(SimTimersTest, TheLastOwnerMayLetGoInsideACallback) {
  auto timers = std::make_shared<std::unique_ptr<SimTimers>>(std::make_unique<SimTimers>());
  std::promise<void> done;
  (*timers)->AfterFunc(1ms, [timers, &done] {
    timers->reset();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace ovel::platform::sim

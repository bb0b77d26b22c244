#include "platform/sim/sim_timers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sim/sim_threads.h"

namespace ovel::platform::sim {

struct SimTimers::State {
  base::TimerQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t added = 0;    // guarded by mu; counts timers added, so a wait sees every new one
  bool stopping = false;  // guarded by mu

  void run() {
    NameThisThread("sim.timers");
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        seen = added;
      }
      if (auto fn = queue.PopDue(std::chrono::steady_clock::now(), nullptr)) {
        fn();
        continue;
      }
      std::unique_lock lock(mu);
      auto woken = [&] { return stopping || added != seen; };
      base::TimePoint next;
      if (queue.Earliest(&next)) {
        cv.wait_until(lock, next, woken);
      } else {
        cv.wait(lock, woken);
      }
    }
  }
};

SimTimers::SimTimers()
    : state_(std::make_shared<State>()), worker_([s = state_] { s->run(); }) {}

SimTimers::~SimTimers() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
}

base::TimePoint SimTimers::Now() const { return std::chrono::steady_clock::now(); }

base::WallTime SimTimers::WallNow() const { return std::chrono::system_clock::now(); }

base::TimerHandle SimTimers::AfterFunc(base::Duration d, std::function<void()> fn) {
  // Once added, fn may run at once and let go of this object: only the shared state is used
  // after that.
  const std::shared_ptr<State> s = state_;
  base::TimerHandle h = s->queue.Add(Now() + d, std::move(fn));
  {
    std::lock_guard lock(s->mu);
    ++s->added;
  }
  s->cv.notify_all();
  return h;
}

}  // namespace ovel::platform::sim

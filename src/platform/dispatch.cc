#include "platform/dispatch.h"

#include <condition_variable>

namespace ovel::platform {

namespace {

// Waits on state->cv until ready() holds or timeout passes on clock, then answers take(), both
// called under state->mu. The timer holds the state weakly, so a late tick after the wait is
// harmless.
template <typename S, typename Ready, typename Take>
bool waitOnClock(base::Clock& clock, const std::shared_ptr<S>& state, base::Duration timeout,
                 Ready ready, Take take) {
  auto timed_out = std::make_shared<bool>(false);
  std::weak_ptr<S> weak = state;
  base::TimerHandle timer = clock.AfterFunc(timeout, [weak, timed_out] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      *timed_out = true;
    }
    s->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return ready() || *timed_out; });
  const bool got = take();
  lock.unlock();
  timer.Stop();
  return got;
}

}  // namespace

// Shared with the time-out timers, which may fire after the waiter gave up.
struct Semaphore::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;         // guarded by mu
};

Semaphore::Semaphore(base::Clock& clock, int64_t initial)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::Signal() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->count;
  }
  state_->cv.notify_all();
}

bool Semaphore::Wait(base::Duration timeout) {
  return waitOnClock(
      clock_, state_, timeout, [&] { return state_->count > 0; },
      [&] {
        if (state_->count <= 0) return false;
        --state_->count;
        return true;
      });
}

struct Group::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t outstanding = 0;  // guarded by mu
};

Group::Group(base::Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::Enter() {
  std::lock_guard lock(state_->mu);
  ++state_->outstanding;
}

void Group::Leave() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->outstanding > 0) --state_->outstanding;
  }
  state_->cv.notify_all();
}

bool Group::Wait(base::Duration timeout) {
  return waitOnClock(
      clock_, state_, timeout, [&] { return state_->outstanding == 0; },
      [&] { return state_->outstanding == 0; });
}

}  // namespace ovel::platform

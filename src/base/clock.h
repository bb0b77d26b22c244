// Injectable time: steady and wall clocks plus one-shot timers. Every sleep, deadline and ticker in
// the agent goes through a Clock, so tests drive time with ManualClock instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ovel::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerCore;
}

// A scheduled callback. Destroying the handle does not cancel it; Stop() does.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Cancels the callback; true when it had not run yet (it will then never run).
  bool Stop();

 private:
  friend class TimerQueue;
  std::weak_ptr<detail::TimerCore> core_;
  TimePoint when_{};
  uint64_t seq_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() const = 0;
  // Calendar time, for time stamps.
  virtual WallTime WallNow() const = 0;
  // Runs fn once when d has passed: on the clock's timer thread for the system clock, inside
  // Advance() for the manual clock. fn must be short and must not block (wake, try-send).
  virtual TimerHandle AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock. Its timer thread lives as long as the process.
Clock& SystemClock();

// Ordered timers shared by both clocks. A thread that waits for the earliest deadline waits on
// the core's `earlier`, which is signalled only when the earliest deadline moves earlier; `added`
// is signalled at every Add.
class TimerQueue {
 public:
  TimerQueue();
  TimerHandle Add(TimePoint when, std::function<void()> fn);
  // Removes and returns the earliest timer due at or before `limit`, or an empty function.
  std::function<void()> PopDue(TimePoint limit, TimePoint* when);
  // The earliest deadline, if any.
  bool Earliest(TimePoint* when) const;
  size_t Size() const;
  std::shared_ptr<detail::TimerCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::TimerCore> core_;
};

// Runs a queue's timers on a thread of its own as they fall due on the steady clock. The thread
// wakes when a timer falls due or the earliest deadline moves earlier, not for timers added
// behind it or stopped. Destruction joins the thread; timers not yet due then never run.
class TimerThread {
 public:
  TimerThread();
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Runs fn on the thread once d has passed. fn must be short and must not block.
  TimerHandle After(Duration d, std::function<void()> fn);
  // How many times the thread has woken from a wait, for whatever reason.
  uint64_t Wakeups() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Test clock: time moves only in Advance(). Timers fire in deadline order on the advancing thread,
// and Now() reads each timer's own deadline while it runs.
class ManualClock : public Clock {
 public:
  // Starts at an arbitrary steady time and at 2024-03-05T09:15:02Z wall time.
  ManualClock();
  ManualClock(TimePoint start, WallTime wall_start);

  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due (timers added meanwhile included).
  void Advance(Duration d);
  // Timers scheduled and not yet fired or stopped.
  size_t PendingTimers() const;
  // Waits in real time (up to `limit`) until at least n timers are pending: lets a test know that
  // a worker reached its timed wait before it advances the clock.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ovel::base

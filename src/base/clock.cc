/*
 * Keeps one-shot timers in a map keyed by deadline and sequence number inside a shared TimerCore.
 * Handles hold only a weak_ptr to that core, so stopping a timer after its queue is gone simply
 * returns false. TimerThread pops due timers on its own worker thread and sleeps on `earlier`
 * between them. The real clock combines the steady and system clocks with such a thread.
 * ManualClock keeps a virtual `now` and fires timers from the same kind of queue inside Advance.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace ovel::base {

namespace detail {
struct TimerCore {
  mutable std::mutex mu;
  std::condition_variable earlier;  // signalled when the earliest deadline moves earlier
  std::condition_variable added;    // signalled when a timer is added
  // The sequence number breaks ties, so timers with equal deadlines stay distinct entries and fire
  // in the order they were added.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers;  // guarded by mu
  uint64_t next_seq = 0;                                                    // guarded by mu
};
}  // namespace detail

bool TimerHandle::Stop() {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mu);
  // A removal never brings the earliest deadline closer: a waiter may wake for nothing once,
  // which costs less than waking it at every stop.
  return core->timers.erase({when_, seq_}) > 0;
}

TimerQueue::TimerQueue() : core_(std::make_shared<detail::TimerCore>()) {}

TimerHandle TimerQueue::Add(TimePoint when, std::function<void()> fn) {
  TimerHandle h;
  std::lock_guard lock(core_->mu);
  h.core_ = core_;
  h.when_ = when;
  h.seq_ = core_->next_seq++;
  const auto it = core_->timers.emplace(std::make_pair(when, h.seq_), std::move(fn)).first;
  // `earlier` is signalled only when the new timer becomes the first one, which wakes a waiting
  // worker to shorten its wait.
  if (it == core_->timers.begin()) core_->earlier.notify_all();
  core_->added.notify_all();
  return h;
}

std::function<void()> TimerQueue::PopDue(TimePoint limit, TimePoint* when) {
  std::lock_guard lock(core_->mu);
  auto it = core_->timers.begin();
  // The limit is inclusive: a timer due exactly at `limit` is returned.
  if (it == core_->timers.end() || it->first.first > limit) return {};
  if (when) *when = it->first.first;
  // The callback is moved out and erased under the lock, and the caller runs it after the lock is
  // released, so a callback may itself add or stop timers.
  auto fn = std::move(it->second);
  core_->timers.erase(it);
  return fn;
}

bool TimerQueue::Earliest(TimePoint* when) const {
  std::lock_guard lock(core_->mu);
  if (core_->timers.empty()) return false;
  *when = core_->timers.begin()->first.first;
  return true;
}

size_t TimerQueue::Size() const {
  std::lock_guard lock(core_->mu);
  return core_->timers.size();
}

struct TimerThread::State {
  TimerQueue queue;
  std::atomic<uint64_t> wakeups{0};
  std::jthread worker;  // last: started after the queue exists, joined before it dies

  void run(const std::stop_token& st) {
    auto core = queue.core();
    while (!st.stop_requested()) {
      // Due timers run one after another without sleeping until none is due.
      if (auto fn = queue.PopDue(std::chrono::steady_clock::now(), nullptr)) {
        fn();
        continue;
      }
      std::unique_lock lock(core->mu);
      // Stop is checked again under mu. The destructor takes mu after requesting the stop, so its
      // notify cannot arrive between this check and the wait.
      if (st.stop_requested()) return;
      if (core->timers.empty()) {
        // With no timers the worker waits without a deadline. Adding the first timer makes it the
        // earliest, which signals `earlier`.
        core->earlier.wait(lock);
      } else {
        // Copy the deadline: the node it lives in may be erased while we wait.
        const TimePoint next = core->timers.begin()->first.first;
        core->earlier.wait_until(lock, next);
      }
      // Every return from a wait is counted, including spurious wakeups and timeouts.
      wakeups.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

TimerThread::TimerThread() : state_(std::make_unique<State>()) {
  // The worker gets a raw pointer to the state. The state lives in state_ until the destructor has
  // joined the thread.
  state_->worker = std::jthread([state = state_.get()](std::stop_token st) { state->run(st); });
}

TimerThread::~TimerThread() {
  state_->worker.request_stop();
  { std::lock_guard lock(state_->queue.core()->mu); }
  state_->queue.core()->earlier.notify_all();
  state_->worker.join();
}

TimerHandle TimerThread::After(Duration d, std::function<void()> fn) {
  return state_->queue.Add(std::chrono::steady_clock::now() + d, std::move(fn));
}

uint64_t TimerThread::Wakeups() const { return state_->wakeups.load(std::memory_order_relaxed); }

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override {
    return timers_.After(d, std::move(fn));
  }

 private:
  TimerThread timers_;
};

}  // namespace

Clock& SystemClock() {
  // A function-local static is constructed on the first call and lives until the process exits.
  static RealClock clock;
  return clock;
}

struct ManualClock::State {
  mutable std::mutex mu;
  TimePoint now;     // guarded by mu
  TimePoint start;   // constant
  WallTime wall_start;  // constant
  TimerQueue queue;
  std::mutex advance_mu;  // one Advance at a time
};

ManualClock::ManualClock()
    : ManualClock(TimePoint(std::chrono::hours(1000)),
                  WallTime(std::chrono::seconds(1709630102))) {}

ManualClock::ManualClock(TimePoint start, WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->start = start;
  state_->wall_start = wall_start;
}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(state_->mu);
  return state_->wall_start +
         std::chrono::duration_cast<WallTime::duration>(state_->now - state_->start);
}

TimerHandle ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  // A negative delay is clamped so that a deadline is never set before the current time.
  if (d < Duration::zero()) d = Duration::zero();
  return state_->queue.Add(Now() + d, std::move(fn));
}

void ManualClock::Advance(Duration d) {
  std::lock_guard advancing(state_->advance_mu);
  const TimePoint target = Now() + d;
  for (;;) {
    TimePoint when;
    // Each pass pops the earliest timer at or before target, so timers that callbacks add within
    // that range also fire in this Advance.
    auto fn = state_->queue.PopDue(target, &when);
    if (!fn) break;
    {
      std::lock_guard lock(state_->mu);
      // Time only moves forward. A popped timer whose deadline is already past leaves `now`
      // unchanged.
      if (when > state_->now) state_->now = when;
    }
    fn();
  }
  std::lock_guard lock(state_->mu);
  state_->now = target;
}

size_t ManualClock::PendingTimers() const { return state_->queue.Size(); }

bool ManualClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) const {
  auto core = state_->queue.core();
  std::unique_lock lock(core->mu);
  // The predicate is checked before any waiting, and each Add signals `added` so the count is
  // checked again.
  return core->added.wait_for(lock, limit, [&] { return core->timers.size() >= n; });
}

}  // namespace ovel::base

/*
 * Simulates event taps whose callbacks run on per-thread run loops. CreateTap makes a tap only
 * while Input Monitoring is granted, CreateRunLoopSource wraps it, and AddSource on a thread's run
 * loop attaches the tap to that loop. Deliver and DisableAll then post callbacks to the attached
 * loop, so they run on whichever thread is inside Run. SimEventTaps holds taps and run loops only
 * weakly, and Close ends every live loop so threads blocked in Run return.
 */
#include "platform/sim/sim_event_tap.h"

#include <condition_variable>
#include <deque>

namespace ovel::platform::sim {

class SimRunLoop final : public RunLoop, public std::enable_shared_from_this<SimRunLoop> {
 public:
  void AddSource(std::shared_ptr<RunLoopSource> source) override;
  void Run() override {
    std::unique_lock lock(mu_);
    // Run returns at once when the loop has no sources or is closed, and a Stop made while no run
    // was going cancels exactly the next Run.
    if (sources_.empty() || closed_) return;
    if (stop_pending_) {
      stop_pending_ = false;
      return;
    }
    running_ = true;
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || closed_ || !tasks_.empty(); });
      if (stop_ || closed_) break;
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      t();
      // The task is destroyed before relocking, so its captured state dies outside the lock.
      t = nullptr;
      lock.lock();
    }
    // Clearing stop_ lets a later Run serve tasks again after this one was stopped.
    stop_ = false;
    running_ = false;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    if (running_) {
      stop_ = true;
    } else {
      stop_pending_ = true;
    }
    cv_.notify_all();
  }
  // Queues work for the thread running this loop; dropped after close.
  void post(Task t) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(t));
    cv_.notify_all();
  }
  // Ends any run for good (the desktop is going away).
  void close() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Queued tasks are swapped out and destroyed when dropped leaves scope, after the lock is
      // released.
      dropped.swap(tasks_);
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RunLoopSource>> sources_;  // guarded by mu_
  std::deque<Task> tasks_;                               // guarded by mu_
  bool running_ = false;                                 // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  bool stop_pending_ = false;                            // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
};

class SimTap final : public EventTap {
 public:
  SimTap(uint64_t mask, EventTapCallback cb) : mask_(mask), callback_(std::move(cb)) {}
  void Enable(bool enable) override {
    std::lock_guard lock(mu_);
    enabled_ = enable;
  }
  bool IsEnabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  // Types of 64 and above have no bit in the 64-bit mask, so they are never wanted.
  bool wants(uint32_t type) const { return type < 64 && (mask_ & EventMaskBit(type)) != 0; }
  void attach(const std::shared_ptr<SimRunLoop>& loop) {
    std::lock_guard lock(mu_);
    loop_ = loop;
  }
  std::shared_ptr<SimRunLoop> loop() const {
    std::lock_guard lock(mu_);
    return loop_.lock();
  }
  void call(uint32_t type, const Event& ev) { callback_(type, ev); }

 private:
  const uint64_t mask_;
  const EventTapCallback callback_;
  mutable std::mutex mu_;
  bool enabled_ = false;             // guarded by mu_
  std::weak_ptr<SimRunLoop> loop_;   // guarded by mu_
};

class SimRunLoopSource final : public RunLoopSource {
 public:
  explicit SimRunLoopSource(std::weak_ptr<SimTap> tap) : tap(std::move(tap)) {}
  const std::weak_ptr<SimTap> tap;  // a source does not keep its tap alive
};

void SimRunLoop::AddSource(std::shared_ptr<RunLoopSource> source) {
  if (!source) return;
  // Only sources made by CreateRunLoopSource attach a tap; adding one to a second loop moves the
  // tap there, since attach replaces loop_, and a source whose tap is gone is still stored but
  // delivers nothing.
  if (auto* s = dynamic_cast<SimRunLoopSource*>(source.get())) {
    if (auto tap = s->tap.lock()) tap->attach(shared_from_this());
  }
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

std::shared_ptr<EventTap> SimEventTaps::CreateTap(EventTapLocation, EventTapPlacement,
                                                  EventTapOptions, uint64_t event_mask,
                                                  EventTapCallback callback) {
  {
    std::lock_guard lock(state_.mu);
    // Without Input Monitoring, or with an empty callback, creation answers null.
    if (!state_.scene.Permissions.InputMonitoring || !callback) return nullptr;
  }
  auto tap = std::make_shared<SimTap>(event_mask, std::move(callback));
  std::lock_guard lock(mu_);
  // Expired entries are pruned at each creation, so taps_ does not grow with dead taps.
  std::erase_if(taps_, [](const std::weak_ptr<SimTap>& t) { return t.expired(); });
  taps_.push_back(tap);
  return tap;
}

std::shared_ptr<RunLoopSource> SimEventTaps::CreateRunLoopSource(
    const std::shared_ptr<EventTap>& tap) {
  auto sim_tap = std::dynamic_pointer_cast<SimTap>(tap);
  std::lock_guard lock(mu_);
  if (!sim_tap || source_fails_) return nullptr;
  return std::make_shared<SimRunLoopSource>(sim_tap);
}

std::shared_ptr<RunLoop> SimEventTaps::CurrentRunLoop() {
  std::lock_guard lock(mu_);
  // One run loop per thread, held weakly: once every owner has dropped it, the next call on that
  // thread makes a fresh one.
  auto& weak = run_loops_[std::this_thread::get_id()];
  if (auto l = weak.lock()) return l;
  auto l = std::make_shared<SimRunLoop>();
  // A loop made after Close is closed from the start, so Run on it returns at once.
  if (closed_) l->close();
  weak = l;
  return l;
}

std::vector<std::shared_ptr<SimTap>> SimEventTaps::aliveTaps() const {
  std::vector<std::shared_ptr<SimTap>> alive;
  std::lock_guard lock(mu_);
  for (auto& weak : taps_)
    if (auto t = weak.lock()) alive.push_back(std::move(t));
  return alive;
}

void SimEventTaps::Deliver(const Event& ev) {
  {
    std::lock_guard lock(state_.mu);
    if (!state_.scene.Permissions.InputMonitoring) return;
  }
  for (auto& t : aliveTaps()) {
    // The event is filtered now and the enabled state is checked again in the posted task, so a
    // tap disabled between posting and running gets nothing.
    if (!t->IsEnabled() || !t->wants(ev.Type)) continue;
    // A tap not attached to a run loop, or whose loop is gone, misses the event.
    if (auto loop = t->loop()) {
      std::weak_ptr<SimTap> weak = t;
      loop->post([weak, ev] {
        if (auto tap = weak.lock(); tap && tap->IsEnabled()) tap->call(ev.Type, ev);
      });
    }
  }
}

void SimEventTaps::DisableAll(uint32_t type) {
  for (auto& t : aliveTaps()) {
    if (!t->IsEnabled()) continue;
    // The tap is switched off before its notification is posted, so the posted call skips the
    // enabled check and sends the disable type with a zero point and zero fields.
    t->Enable(false);
    if (auto loop = t->loop()) {
      std::weak_ptr<SimTap> weak = t;
      loop->post([weak, type] {
        if (auto tap = weak.lock()) tap->call(type, Event{type, PointD{}, 0, 0});
      });
    }
  }
}

void SimEventTaps::Close() {
  std::vector<std::shared_ptr<SimRunLoop>> loops;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, weak] : run_loops_)
      if (auto l = weak.lock()) loops.push_back(l);
  }
  // Each loop is closed after mu_ is released, which wakes any thread waiting in its Run.
  for (auto& l : loops) l->close();
}

size_t SimEventTaps::TapCount() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts every live tap, enabled or not; EnabledTapCount reads each tap's own lock through
  // aliveTaps instead.
  for (auto& t : taps_) n += t.expired() ? 0 : 1;
  return n;
}

size_t SimEventTaps::EnabledTapCount() const {
  size_t n = 0;
  for (auto& t : aliveTaps()) n += t->IsEnabled() ? 1 : 0;
  return n;
}

void SimEventTaps::SetRunLoopSourceFails(bool fails) {
  std::lock_guard lock(mu_);
  source_fails_ = fails;
}

}  // namespace ovel::platform::sim

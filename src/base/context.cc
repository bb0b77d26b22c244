/*
 * Cancellation state shared by a Context, its copies and its children, with one State per
 * WithCancel call. cancel() drains the handlers map under mu, releasing the lock while each
 * handler runs, and records running_id and running_on so RemoveOnDone can wait for a handler in
 * flight unless it is called from inside it. A child hooks itself onto its parent's handlers
 * through a weak pointer, so a child whose State is gone is skipped, and its cancel function
 * removes that hook again. WithTimeout adds a clock timer that cancels with DeadlineExceeded, and
 * Wait and SleepFor block on a Waker that an OnDone handler wakes.
 */
#include "base/context.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/waker.h"

namespace ovel::base {

struct Context::State {
  std::mutex mu;
  bool done = false;                                   // guarded by mu
  Error err;                                           // guarded by mu
  uint64_t next_id = 1;                                // guarded by mu
  std::map<uint64_t, std::function<void()>> handlers;  // guarded by mu
  uint64_t running_id = 0;                             // guarded by mu: handler being called
  std::thread::id running_on;                          // guarded by mu
  std::condition_variable handler_done;
  std::stop_source stop;
  std::shared_ptr<State> parent;
  uint64_t parent_hook = 0;
  TimerHandle deadline;

  // Only the first call takes effect, so err keeps the first reason. Handlers run in ascending id
  // order. Each handler is moved out and erased before the lock is released, so it can call OnDone
  // or RemoveOnDone without deadlock and never runs twice. An OnDone made during the drain sees
  // done and runs at once.
  void cancel(const Error& why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = why;
    stop.request_stop();
    while (!handlers.empty()) {
      auto it = handlers.begin();
      running_id = it->first;
      running_on = std::this_thread::get_id();
      auto fn = std::move(it->second);
      handlers.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
    // Waiters in RemoveOnDone are woken only here, after the last handler has returned.
    running_id = 0;
    handler_done.notify_all();
  }
};

// A null state_ never cancels: Done is false, Err is absent and OnDone stores nothing and returns
// 0.
Context Context::Background() { return Context(nullptr); }

const Error& Context::Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& Context::DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  if (parent.state_) {
    s->parent = parent.state_;
    // s->parent keeps the parent's State, and so p, alive for as long as the child exists. The
    // parent sets err before it runs handlers, so the child takes the parent's own reason,
    // Canceled or DeadlineExceeded.
    s->parent_hook = parent.OnDone([weak, p = parent.state_.get()] {
      if (auto child = weak.lock()) {
        Error why;
        {
          std::lock_guard lock(p->mu);
          why = p->err;
        }
        child->cancel(why);
      }
    });
  }
  // This holds only a weak pointer, so calling it after the child's State is freed does nothing.
  // Removing parent_hook frees the parent's map slot; a hook id of 0, from a parent already done,
  // is ignored by RemoveOnDone.
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) {
      st->cancel(Canceled());
      if (st->parent) Context(st->parent).RemoveOnDone(st->parent_hook);
      st->deadline.Stop();
    }
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock& clock, Duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<State> weak = ctx.state_;
  ctx.state_->deadline = clock.AfterFunc(d, [weak] {
    if (auto st = weak.lock()) st->cancel(DeadlineExceeded());
  });
  return {ctx, cancel};
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

// A Background context never wakes, so this sleeps in 24-hour steps forever. The Waker lives on
// the stack, and RemoveOnDone returns only once the handler using it has finished.
void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  Waker w;
  uint64_t id = OnDone([&w] { w.Wake(); });
  w.Wait();
  RemoveOnDone(id);
}

// Ids start at 1, so the 0 returned for a null or already-done context never names a stored
// handler.
uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->next_id++;
  state_->handlers.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock lock(state_->mu);
  state_->handlers.erase(id);
  // A handler that cancel() is calling right now must finish before the caller frees what it uses,
  // unless the caller is that handler itself.
  state_->handler_done.wait(lock, [&] {
    return state_->running_id != id || state_->running_on == std::this_thread::get_id();
  });
}

// The Waker is shared with both callbacks, so one that fires after this returns still has a live
// object. When the timer and cancellation both fire, Done() is true and the answer is false.
bool SleepFor(const Context& ctx, Clock& clock, Duration d) {
  auto w = std::make_shared<Waker>();
  auto timer = clock.AfterFunc(d, [w] { w->Wake(); });
  uint64_t id = ctx.OnDone([w] { w->Wake(); });
  w->Wait();
  ctx.RemoveOnDone(id);
  timer.Stop();
  return !ctx.Done();
}

}  // namespace ovel::base

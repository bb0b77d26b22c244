/*
 * Implements Select's cases and its wait loop. Done and After turn a context or a deadline into a
 * Case with a poll function and a way to be woken. Wait polls the cases in the order they were
 * added. If none is ready it runs the default case, or else registers one shared Waker with every
 * source, polls again, sleeps, unregisters everything, and then fires the first ready case.
 */
#include "base/chan.h"

#include <atomic>

namespace ovel::base {

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  contexts_.push_back(ctx);  // a deque: the address stays valid while cases are added
  const Context* c = &contexts_.back();
  // Setting the ctx pointer makes Wait register an OnDone hook for this case. The chan pointer is
  // null because there is no channel to arm.
  cases_.push_back(Case{[c] { return c->Done(); }, std::move(fn), nullptr, c, {}});
  return *this;
}

Select& Select::After(Clock& clock, Duration d, std::function<void()> fn) {
  const TimePoint deadline = clock.Now() + d;
  // The fired flag, shared between poll and the timer callback, lets poll report ready once the
  // timer has run, without relying only on rereading the clock.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  Clock* c = &clock;
  cases_.push_back(Case{
      [c, deadline, fired] { return fired->load() || c->Now() >= deadline; },
      std::move(fn), nullptr, nullptr,
      [c, deadline, fired](std::shared_ptr<Waker> w) {
        // The remaining time is recomputed at each blocking pass, and Wait stops each timer when
        // the pass ends.
        return c->AfterFunc(deadline - c->Now(), [w, fired] {
          fired->store(true);
          w->Wake();
        });
      }});
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  default_ = std::move(fn);
  return *this;
}

size_t Select::Wait() {
  for (;;) {
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].poll()) {
        cases_[i].fire();
        return i;
      }
    }
    if (default_) {
      default_();
      return cases_.size();
    }

    // A fresh Waker is made for each pass. It is held by a shared_ptr because timer callbacks
    // capture it and may run after the pass has ended.
    auto w = std::make_shared<Waker>();
    std::vector<uint64_t> hooks(cases_.size(), 0);
    std::vector<TimerHandle> timers;
    for (size_t i = 0; i < cases_.size(); ++i) {
      auto& c = cases_[i];
      if (c.chan) c.chan->armReceiver(w.get());
      if (c.ctx) hooks[i] = c.ctx->OnDone([w] { w->Wake(); });
      if (c.arm_timer) timers.push_back(c.arm_timer(w));
    }
    // Poll again now that every source can wake us, so no event between the passes is missed.
    size_t ready = cases_.size();
    for (size_t i = 0; i < cases_.size() && ready == cases_.size(); ++i) {
      if (cases_[i].poll()) ready = i;
    }
    if (ready == cases_.size()) w->Wait();
    for (size_t i = 0; i < cases_.size(); ++i) {
      auto& c = cases_[i];
      if (c.chan) c.chan->disarmReceiver(w.get());
      if (c.ctx) c.ctx->RemoveOnDone(hooks[i]);
    }
    for (auto& t : timers) t.Stop();
    // The case fires only after every source has been disarmed. Otherwise the loop starts polling
    // again from case 0, so earlier cases still win ties.
    if (ready != cases_.size()) {
      cases_[ready].fire();
      return ready;
    }
  }
}

}  // namespace ovel::base

#include "base/ticker.h"

#include <mutex>

namespace ovel::base {

struct Ticker::State : std::enable_shared_from_this<State> {
  explicit State(Clock& c) : clock(c), ch(1) {}
  Clock& clock;
  Chan<TimePoint> ch;
  std::mutex mu;
  Duration period{};     // guarded by mu
  TimePoint next{};      // guarded by mu
  TimerHandle timer;     // guarded by mu
  uint64_t generation = 0;  // guarded by mu: stale timers of an earlier Reset or Stop do nothing
  bool stopped = false;  // guarded by mu

  void armLocked() {
    std::weak_ptr<State> weak = weak_from_this();
    uint64_t gen = generation;
    timer = clock.AfterFunc(next - clock.Now(), [weak, gen] {
      if (auto s = weak.lock()) s->fire(gen);
    });
  }

  void fire(uint64_t gen) {
    std::lock_guard lock(mu);
    if (stopped || gen != generation) return;
    const TimePoint now = clock.Now();
    ch.TrySend(now);  // dropped while a tick is still waiting
    // Late ticks are dropped: the next one is the first period boundary after now.
    while (next <= now) next += period;
    armLocked();
  }
};

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock)) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

Chan<TimePoint>& Ticker::C() { return state_->ch; }

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  ++state_->generation;
  state_->timer.Stop();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) period = Duration(1);
  std::lock_guard lock(state_->mu);
  state_->timer.Stop();
  ++state_->generation;
  state_->stopped = false;
  state_->period = period;
  state_->next = state_->clock.Now() + period;
  state_->armLocked();
}

}  // namespace ovel::base

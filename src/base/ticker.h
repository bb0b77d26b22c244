// Periodic ticks on a Clock: the first tick comes one period after start, at most one tick waits
// in the channel, and ticks that come while one is waiting are dropped (never queued up).
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/clock.h"

namespace ovel::base {

class Ticker {
 public:
  // period must be positive.
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Delivers the clock's Now() of each tick.
  Chan<TimePoint>& C();
  // No tick is delivered after Stop returns. Idempotent.
  void Stop();
  // Restarts with a new period; the next tick comes one new period from now.
  void Reset(Duration period);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovel::base

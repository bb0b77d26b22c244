// A test clock on which every timed wait ends at once, moving time on by its length: code that
// sleeps runs straight through on the test's thread while its clock readings stay exact.
#pragma once

#include "base/clock.h"

namespace ovel::capture::testing {

class SteppingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  base::TimerHandle AfterFunc(base::Duration d, std::function<void()> fn) override {
    base::TimerHandle h = inner_.AfterFunc(d, std::move(fn));
    inner_.Advance(d);
    return h;
  }
  void Advance(base::Duration d) { inner_.Advance(d); }

 private:
  base::ManualClock inner_;
};

}  // namespace ovel::capture::testing

// A one-slot notification: any number of Notify() calls before the listener wakes collapse into
// one wake-up, and Notify() never blocks. Listeners re-read whatever state changed.
#pragma once

#include "base/chan.h"

namespace ovel::base {

struct Unit {};

class Signal {
 public:
  Signal() : ch_(1) {}
  void Notify() { ch_.TrySend(Unit{}); }
  // The channel to wait on (alone or in a Select).
  Chan<Unit>& C() { return ch_; }
  // Blocks until notified; false when ctx was cancelled first.
  bool Wait(const Context& ctx) { return ch_.Recv(ctx).has_value(); }

 private:
  Chan<Unit> ch_;
};

}  // namespace ovel::base

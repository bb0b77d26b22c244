// Cancellation tree: a Context is cancelled by its cancel function, its deadline or its parent,
// and every wait in the agent (channel receives, sleeps, Select) also wakes on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace ovel::base {

using CancelFunc = std::function<void()>;

class Context {
 public:
  // Never cancelled.
  static Context Background();
  // A child cancelled by the returned function (idempotent, any thread) or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled, with DeadlineExceeded(), once d has passed on clock.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d);

  // The errors Err() answers: "context canceled" and "context deadline exceeded".
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  bool Done() const;
  // Absent while not cancelled; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  // Blocks until cancelled.
  void Wait() const;

  // Runs fn once on cancellation (at once, on this thread, if already cancelled). The id removes
  // it; after RemoveOnDone returns, fn is not running and will not run. fn must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for d on clock; false when ctx was cancelled first.
bool SleepFor(const Context& ctx, Clock& clock, Duration d);

}  // namespace ovel::base

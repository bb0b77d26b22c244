// SIGINT, SIGTERM and SIGHUP, taken by one thread: the first cancels the process context, later
// ones are only logged, so a second signal during shutdown never ends the process abruptly.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace ovel::app {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call first thing in main, before any
// thread exists (the system clock starts one on first use), so that every thread inherits the
// mask and the watcher alone receives them.
base::Error BlockTerminationSignals();

class SignalWatcher {
 public:
  // Starts the watching thread; cancel runs on it at the first signal. The signals must already
  // be blocked in every thread (BlockTerminationSignals).
  explicit SignalWatcher(base::CancelFunc cancel);
  // Stops and joins the watcher.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends the watching thread and joins it. Signals that arrive later stay blocked and pending,
  // so they still cannot end the process. Idempotent; not from the watcher's own callback.
  void Stop();

 private:
  void run();

  const base::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  bool received_ = false;  // only the watcher thread touches it
  std::mutex mu_;
  std::jthread thread_;  // guarded by mu_
};

}  // namespace ovel::app

// A latch that any number of event sources may trip; the one waiting thread wakes once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovel::base {

class Waker {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Waits until woken, then re-arms.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }
  // Waits until woken or the real-time limit passes; true when woken. Re-arms.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    bool woken = cv_.wait_for(lock, limit, [&] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace ovel::base

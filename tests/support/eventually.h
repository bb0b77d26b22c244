// Polling in real time for a condition another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace ovel::testing {

// Polls cond every millisecond until it holds (true) or limit has passed (false). The bound is
// generous: it only stops a broken build from hanging.
template <typename Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ovel::testing

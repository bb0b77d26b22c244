// The simulated desktop's dispatch: serial queues on a thread each, concurrent queues on a few
// threads, and the main queue served by whoever calls RunMainQueue or RunUntilIdle. Queues whose
// last handle is gone finish their tasks and are joined later, never from their own thread.
//
// Threads: any thread. Its own lock guards the queues it made; no lock is held while a task runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"

namespace ovel::platform::sim {

class SimDispatch final : public Dispatch {
 public:
  explicit SimDispatch(base::Clock& clock);
  // Shutdown() if not done yet.
  ~SimDispatch() override;

  std::shared_ptr<DispatchQueue> CreateSerialQueue(std::string_view label) override;
  std::shared_ptr<DispatchQueue> CreateConcurrentQueue(std::string_view label) override;
  std::shared_ptr<DispatchQueue> MainQueue() override;
  void RunMainQueue(const base::Context& ctx) override;
  bool IsMainThread() const override;
  base::Clock& Clock() override { return clock_; }

  // Runs queued main-queue tasks on the calling thread until none is left; returns how many ran.
  size_t RunUntilIdle();
  // Stops every worker and joins it; queued tasks are dropped, later submissions ignored.
  void Shutdown();

  struct Core;  // one queue's tasks and threads

 private:
  class Handle;
  class MainHandle;
  std::shared_ptr<DispatchQueue> createQueue(std::string_view label, bool serial, int threads);
  void reapLocked();  // joins cores whose handles are gone and whose work is done

  base::Clock& clock_;
  std::shared_ptr<Core> main_;
  std::shared_ptr<DispatchQueue> main_handle_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Core>> cores_;  // guarded by mu_
  bool shut_down_ = false;                    // guarded by mu_
  std::atomic<std::thread::id> main_thread_{};
};

}  // namespace ovel::platform::sim

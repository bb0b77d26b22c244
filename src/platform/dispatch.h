// Dispatch queues: named serial and concurrent queues on worker threads, the main queue served by
// the thread that runs the application loop, delayed submission on the platform clock, and timed
// waits (semaphores and groups) whose time-outs also run on that clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace ovel::platform {

using Task = std::function<void()>;

// A queue of tasks. Tasks of a serial queue run one at a time in submission order; tasks of a
// concurrent queue may run at the same time on several threads. A queue stays alive while tasks
// or delayed submissions hold it; all methods may be called from any thread.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;

  virtual const std::string& Label() const = 0;
  virtual bool IsSerial() const = 0;
  // Submits task and returns at once. Tasks submitted after the platform shut down are dropped.
  virtual void Async(Task task) = 0;
  // Submits task once d has passed on the platform clock.
  virtual void After(base::Duration d, Task task) = 0;
  // Submits task and waits until it has run. Calling it from a task of the same serial queue
  // (or, for the main queue, while serving it) deadlocks, as on the real system.
  virtual void Sync(Task task) = 0;
  // True when the calling thread is running a task of this queue (the main queue: the thread
  // that serves it).
  virtual bool IsCurrent() const = 0;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;

  // A new serial queue running on a thread of its own. Never null.
  virtual std::shared_ptr<DispatchQueue> CreateSerialQueue(std::string_view label) = 0;
  // A new concurrent queue. Never null.
  virtual std::shared_ptr<DispatchQueue> CreateConcurrentQueue(std::string_view label) = 0;
  // The main queue. Its tasks run only on the thread that serves it (RunMainQueue).
  virtual std::shared_ptr<DispatchQueue> MainQueue() = 0;
  // Serves the main queue on the calling thread, which becomes the main thread, until ctx is
  // cancelled. Called by the thread that runs the application loop.
  virtual void RunMainQueue(const base::Context& ctx) = 0;
  // True on the thread that currently serves the main queue.
  virtual bool IsMainThread() const = 0;
  // The clock all delays and time-outs of the platform run on (a manual clock in tests).
  virtual base::Clock& Clock() = 0;
};

// A counting semaphore (dispatch_semaphore) whose timed wait runs on a platform clock, so a test
// with a manual clock decides when a wait times out.
class Semaphore {
 public:
  explicit Semaphore(base::Clock& clock, int64_t initial = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one; wakes one waiter. Any thread.
  void Signal();
  // Takes one, waiting at most timeout on the clock; false when the time-out came first.
  bool Wait(base::Duration timeout);

 private:
  struct State;
  base::Clock& clock_;
  std::shared_ptr<State> state_;
};

// A group of outstanding jobs (dispatch_group): Enter per job, Leave when it ends, Wait for all.
class Group {
 public:
  explicit Group(base::Clock& clock);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void Enter();
  void Leave();
  // Waits until every Enter has been matched by a Leave, at most timeout on the clock; false when
  // the time-out came first.
  bool Wait(base::Duration timeout);

 private:
  struct State;
  base::Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace ovel::platform

#include "platform/sim/sim_dispatch.h"

#include <string>

#include "platform/sim/sim_threads.h"

namespace ovel::platform::sim {

struct SimDispatch::Core {
  std::string label;
  bool serial = true;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;            // guarded by mu
  int running = 0;                   // guarded by mu; tasks running now
  bool released = false;             // guarded by mu; no handle is left
  bool stopping = false;             // guarded by mu
  std::vector<std::thread::id> current;  // guarded by mu; threads running a task now
  std::vector<std::jthread> threads;     // started once, joined by the dispatcher

  // False when the queue is shutting down and the task was dropped.
  bool push(Task t) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      tasks.push_back(std::move(t));
    }
    cv.notify_all();
    return true;
  }

  // Runs task on the queue and waits for it; returns at once when the queue no longer runs tasks.
  void runSync(Task task) {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    const bool queued = push([&] {
      task();
      std::lock_guard lock(m);
      done = true;
      done_cv.notify_all();
    });
    if (!queued) return;
    std::unique_lock lock(m);
    done_cv.wait(lock, [&] { return done; });
  }

  bool isCurrent() const {
    std::lock_guard lock(mu);
    for (auto id : current)
      if (id == std::this_thread::get_id()) return true;
    return false;
  }

  // Pops one task when one may run now (serial queues run one at a time).
  bool popLocked(Task* out) {
    if (tasks.empty() || (serial && running > 0)) return false;
    *out = std::move(tasks.front());
    tasks.pop_front();
    return true;
  }

  void runOne(Task task, std::unique_lock<std::mutex>& lock) {
    ++running;
    current.push_back(std::this_thread::get_id());
    lock.unlock();
    task();
    task = nullptr;  // captured state dies outside the lock
    lock.lock();
    --running;
    std::erase(current, std::this_thread::get_id());
    cv.notify_all();
  }

  void workerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      Task task;
      cv.wait(lock, [&] {
        return stopping || (released && tasks.empty()) || (!tasks.empty() && !(serial && running));
      });
      if (stopping || (released && tasks.empty())) return;
      if (popLocked(&task)) runOne(std::move(task), lock);
    }
  }

  bool finished() {
    std::lock_guard lock(mu);
    return (released && tasks.empty() && running == 0) || stopping;
  }

  void stop() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu);
      stopping = true;
      dropped.swap(tasks);
    }
    cv.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    // Dropped tasks die here, outside the lock.
  }
};

class SimDispatch::Handle final : public DispatchQueue,
                                  public std::enable_shared_from_this<Handle> {
 public:
  Handle(std::shared_ptr<Core> core, base::Clock& clock) : core_(std::move(core)), clock_(clock) {}
  ~Handle() override {
    {
      std::lock_guard lock(core_->mu);
      core_->released = true;
    }
    core_->cv.notify_all();
  }

  const std::string& Label() const override { return core_->label; }
  bool IsSerial() const override { return core_->serial; }
  void Async(Task task) override { core_->push(std::move(task)); }
  void After(base::Duration d, Task task) override {
    // The timer keeps the queue alive, as a scheduled block does.
    clock_.AfterFunc(d, [self = shared_from_this(), task = std::move(task)]() mutable {
      self->Async(std::move(task));
    });
  }
  void Sync(Task task) override { core_->runSync(std::move(task)); }
  bool IsCurrent() const override { return core_->isCurrent(); }

 private:
  std::shared_ptr<Core> core_;
  base::Clock& clock_;
};

// The main queue never ends with its handles; RunMainQueue and RunUntilIdle drain it.
class SimDispatch::MainHandle final : public DispatchQueue,
                                      public std::enable_shared_from_this<MainHandle> {
 public:
  MainHandle(std::shared_ptr<Core> core, base::Clock& clock) : core_(std::move(core)), clock_(clock) {}
  const std::string& Label() const override { return core_->label; }
  bool IsSerial() const override { return true; }
  void Async(Task task) override { core_->push(std::move(task)); }
  void After(base::Duration d, Task task) override {
    clock_.AfterFunc(d, [self = shared_from_this(), task = std::move(task)]() mutable {
      self->Async(std::move(task));
    });
  }
  void Sync(Task task) override { core_->runSync(std::move(task)); }
  bool IsCurrent() const override { return core_->isCurrent(); }

 private:
  std::shared_ptr<Core> core_;
  base::Clock& clock_;
};

SimDispatch::SimDispatch(base::Clock& clock) : clock_(clock), main_(std::make_shared<Core>()) {
  main_->label = "com.apple.main-thread";
  main_handle_ = std::make_shared<MainHandle>(main_, clock_);
}

SimDispatch::~SimDispatch() { Shutdown(); }

std::shared_ptr<DispatchQueue> SimDispatch::createQueue(std::string_view label, bool serial,
                                                        int threads) {
  auto core = std::make_shared<Core>();
  core->label = std::string(label);
  core->serial = serial;
  std::lock_guard lock(mu_);
  reapLocked();
  if (shut_down_) {
    core->stopping = true;
  } else {
    // A queue's threads carry its label: "sim." for the desktop's own queues, the application's
    // label for its queues, whose work is the application's.
    for (int i = 0; i < threads; ++i) {
      core->threads.emplace_back([c = core.get()] {
        NameThisThread(c->label);
        c->workerLoop();
      });
    }
    cores_.push_back(core);
  }
  return std::make_shared<Handle>(core, clock_);
}

std::shared_ptr<DispatchQueue> SimDispatch::CreateSerialQueue(std::string_view label) {
  return createQueue(label, true, 1);
}

std::shared_ptr<DispatchQueue> SimDispatch::CreateConcurrentQueue(std::string_view label) {
  return createQueue(label, false, 4);
}

std::shared_ptr<DispatchQueue> SimDispatch::MainQueue() { return main_handle_; }

void SimDispatch::reapLocked() {
  for (auto it = cores_.begin(); it != cores_.end();) {
    if ((*it)->finished()) {
      (*it)->stop();
      it = cores_.erase(it);
    } else {
      ++it;
    }
  }
}

void SimDispatch::RunMainQueue(const base::Context& ctx) {
  main_thread_ = std::this_thread::get_id();
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(main_->mu);
    main_->cv.notify_all();
  });
  {
    std::unique_lock lock(main_->mu);
    for (;;) {
      main_->cv.wait(lock, [&] { return ctx.Done() || main_->stopping || !main_->tasks.empty(); });
      if (ctx.Done() || main_->stopping) break;
      Task task;
      if (main_->popLocked(&task)) main_->runOne(std::move(task), lock);
    }
  }
  ctx.RemoveOnDone(id);
  main_thread_ = std::thread::id{};
}

size_t SimDispatch::RunUntilIdle() {
  main_thread_ = std::this_thread::get_id();
  size_t ran = 0;
  std::unique_lock lock(main_->mu);
  Task task;
  while (!main_->stopping && main_->popLocked(&task)) {
    main_->runOne(std::move(task), lock);
    ++ran;
  }
  lock.unlock();
  main_thread_ = std::thread::id{};
  return ran;
}

bool SimDispatch::IsMainThread() const { return main_thread_.load() == std::this_thread::get_id(); }

void SimDispatch::Shutdown() {
  std::vector<std::shared_ptr<Core>> cores;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    cores.swap(cores_);
  }
  for (auto& c : cores) c->stop();
  main_->stop();
}

}  // namespace ovel::platform::sim

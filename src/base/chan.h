// Bounded channels and Select, in the manner of Go's: the agent's workers talk through these.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/waker.h"

namespace ovel::base {

namespace detail {
// What Select needs of any channel, whatever its element type.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void armReceiver(Waker* w) = 0;
  virtual void disarmReceiver(Waker* w) = 0;
};
}  // namespace detail

// A bounded FIFO queue shared by threads. Capacity 0 is a rendezvous: a send succeeds only while a
// receiver waits. Close() lets receivers drain what is queued, then they see the channel closed.
template <typename T>
class Chan final : public detail::Selectable {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Never blocks. False when the channel is full (capacity 0: no receiver waits) or closed.
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || !hasRoomLocked()) return false;
    items_.push_back(std::move(v));
    wakeAll();
    return true;
  }

  // Blocks until there is room. False when the channel is (or gets) closed or ctx is cancelled.
  bool Send(T v, const Context& ctx = Context::Background()) {
    Waker w;
    uint64_t id = ctx.OnDone([&w] { w.Wake(); });
    bool sent = false;
    {
      std::unique_lock lock(mu_);
      senders_.push_back(&w);
      for (;;) {
        if (closed_ || ctx.Done()) break;
        if (hasRoomLocked()) {
          items_.push_back(std::move(v));
          wakeAll();
          sent = true;
          break;
        }
        lock.unlock();
        w.Wait();
        lock.lock();
      }
      std::erase(senders_, &w);
    }
    ctx.RemoveOnDone(id);
    return sent;
  }

  // Never blocks. Empty when nothing is queued.
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return popLocked();
  }

  // Blocks for the next item. Empty when the channel is closed and drained, or ctx is cancelled.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    Waker w;
    uint64_t id = ctx.OnDone([&w] { w.Wake(); });
    std::optional<T> out;
    armReceiver(&w);
    {
      std::unique_lock lock(mu_);
      for (;;) {
        out = popLocked();
        if (out || closed_ || ctx.Done()) break;
        lock.unlock();
        w.Wait();
        lock.lock();
      }
    }
    disarmReceiver(&w);
    ctx.RemoveOnDone(id);
    if (!out) out = TryRecv();  // an item handed to us while we were leaving
    return out;
  }

  // Idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeAll();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  // For Select: one attempt to receive. Ready when an item was taken or the channel is closed and
  // drained (then `out` stays empty).
  bool pollRecv(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    out = popLocked();
    return out.has_value() || closed_;
  }

  void armReceiver(Waker* w) override {
    std::lock_guard lock(mu_);
    receivers_.push_back(w);
    ++waiting_receivers_;
    wakeSenders();
  }
  void disarmReceiver(Waker* w) override {
    std::lock_guard lock(mu_);
    std::erase(receivers_, w);
    --waiting_receivers_;
  }

 private:
  // A buffered channel has room up to its capacity; a rendezvous channel has one slot for each
  // receiver that is waiting right now.
  bool hasRoomLocked() const {
    const size_t room = capacity_ > 0 ? capacity_ : waiting_receivers_;
    return items_.size() < room;
  }

  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    wakeSenders();
    return v;
  }
  void wakeSenders() {
    for (Waker* w : senders_) w->Wake();
  }
  void wakeAll() {
    for (Waker* w : receivers_) w->Wake();
    wakeSenders();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  size_t waiting_receivers_ = 0;   // guarded by mu_
  std::vector<Waker*> receivers_;  // guarded by mu_
  std::vector<Waker*> senders_;    // guarded by mu_
};

// Waits for the first of several events: a receive on a channel, a cancelled context, a deadline.
// Cases are tried in the order they were added, so earlier cases win ties.
//
//   Select()
//       .Recv(ticks, [&](std::optional<TimePoint>) { capture("timer"); })
//       .Done(ctx, [&] { stopping = true; })
//       .Wait();
class Select {
 public:
  // fn receives the item, or an empty optional when the channel was closed and drained.
  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<std::type_identity_t<T>>)> fn) {
    auto slot = std::make_shared<std::optional<T>>();
    cases_.push_back(Case{
        [&ch, slot] { return ch.pollRecv(*slot); },
        [fn = std::move(fn), slot] { fn(std::move(*slot)); },
        &ch, nullptr, {}});
    return *this;
  }
  Select& Done(const Context& ctx, std::function<void()> fn);
  // Ready once d has passed on clock (measured from this call).
  Select& After(Clock& clock, Duration d, std::function<void()> fn);
  // Runs when no other case is ready at once; Wait() then never blocks.
  Select& Default(std::function<void()> fn);

  // Blocks until a case is ready, runs its handler, returns the case's index in adding order.
  size_t Wait();

 private:
  struct Case {
    std::function<bool()> poll;
    std::function<void()> fire;
    detail::Selectable* chan;
    const Context* ctx;
    std::function<TimerHandle(std::shared_ptr<Waker>)> arm_timer;
  };
  std::vector<Case> cases_;
  std::function<void()> default_;
  std::deque<Context> contexts_;
};

}  // namespace ovel::base

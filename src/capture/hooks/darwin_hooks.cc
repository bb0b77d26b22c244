#include "capture/hooks/darwin_hooks.h"

#include <map>
#include <optional>
#include <utility>

#include "capture/hooks/event_conversion.h"
#include "capture/hooks/event_hooks.h"

namespace ovel::capture::hooks {

struct hooksState {
  hooksState(base::Clock& c, base::Logger l)
      : clock(c), logger(std::move(l)), ch(kEventQueueSlots) {}

  base::Clock& clock;
  const base::Logger logger;
  base::Chan<Event> ch;
  std::mutex mu;
  bool running = false;  // guarded by mu
  uint64_t handle = 0;   // registered while the tap worker may run; 0 when none; guarded by mu
  uint64_t dropped = 0;  // events a full queue refused since the last report; guarded by mu
};

namespace {

// The process-wide handle table: the tap callback carries a plain number, and looks the hooks
// object up here, so a late event for a stopped object finds nothing.
struct handleTable {
  std::mutex mu;
  uint64_t last = 0;                                        // guarded by mu
  std::map<uint64_t, std::shared_ptr<hooksState>> entries;  // guarded by mu
};

handleTable& handles() {
  static handleTable* const t = new handleTable;
  return *t;
}

uint64_t registerHandle(std::shared_ptr<hooksState> state) {
  handleTable& t = handles();
  std::lock_guard lock(t.mu);
  const uint64_t h = ++t.last;
  t.entries.emplace(h, std::move(state));
  return h;
}

void unregisterHandle(uint64_t handle) {
  handleTable& t = handles();
  std::lock_guard lock(t.mu);
  t.entries.erase(handle);
}

std::shared_ptr<hooksState> lookupHandle(uint64_t handle) {
  handleTable& t = handles();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(handle);
  return it == t.entries.end() ? nullptr : it->second;
}

void tapWorker(const std::stop_token& stop, platform::EventTaps& taps,
               const std::shared_ptr<hooksState>& state, uint64_t handle,
               const base::Logger& logger) {
  // Fails at once without Input Monitoring or a run-loop source.
  const bool tapped = startTapWithHandle(taps, handle, stop);
  bool failed = false;
  {
    std::lock_guard lock(state->mu);
    if (state->handle == handle && handle != 0) {
      unregisterHandle(handle);
      state->handle = 0;
      // Not stopped meanwhile: without a tap the hooks are not running, so a later Start tries
      // again instead of answering "already running" while no event can arrive.
      if (!tapped) {
        state->running = false;
        failed = true;
      }
    }
  }
  if (failed) logger.Warn("Event tap could not be created; hooks are not running");
}

void reportDropped(const base::Logger& logger, uint64_t dropped) {
  logger.Warn("Dropped input events: queue full",
              {{"events", dropped}, {"queue_slots", kEventQueueSlots}});
}

}  // namespace

void goHandleEvent(uint32_t type, double x, double y, int64_t keyCode, uint64_t flags,
                   uint64_t handle) {
  try {
    std::shared_ptr<hooksState> state = lookupHandle(handle);
    if (!state) return;
    std::optional<Event> event =
        convertTapEvent(type, x, y, keyCode, flags, state->clock.WallNow());
    if (!event) return;
    uint64_t dropped = 0;
    {
      // Offered under the lock so that nothing is queued once Stop has cleared the flag.
      std::lock_guard lock(state->mu);
      if (!state->running) return;
      if (!state->ch.TrySend(std::move(*event))) {
        ++state->dropped;  // a full queue drops the event; counted when there is room again
        return;
      }
      dropped = std::exchange(state->dropped, 0);
    }
    if (dropped > 0) reportDropped(state->logger, dropped);
  } catch (...) {
    // Nothing may escape into the tap's thread; the event is lost.
  }
}

darwinHooks::darwinHooks(base::Logger logger, platform::EventTaps& taps, base::Clock& clock)
    : logger_(std::move(logger)),
      taps_(taps),
      state_(std::make_shared<hooksState>(clock, logger_)) {}

darwinHooks::~darwinHooks() { Stop(); }

base::Result<bool> darwinHooks::CheckPermissions() { return hasInputPermission(taps_); }

base::Result<bool> darwinHooks::RequestPermissions() {
  return hasInputPermission(taps_) || requestInputPermission(taps_);
}

base::Chan<Event>& darwinHooks::Events() { return state_->ch; }

base::Error darwinHooks::Start() {
  std::lock_guard life(lifecycleMu_);
  uint64_t handle = 0;
  bool alreadyRunning = false;
  {
    std::lock_guard lock(state_->mu);
    alreadyRunning = state_->running;
    if (!alreadyRunning) {
      state_->running = true;
      // Registered before the worker exists, so a Stop that comes at any moment knows it.
      handle = registerHandle(state_);
      state_->handle = handle;
    }
  }
  if (alreadyRunning) {
    logger_.Info("Hooks already running");
    return {};
  }
  logger_.Info("Starting hooks");
  // A worker that ended on its own (no tap) is joined here before the new one starts.
  worker_ = std::jthread(
      [&taps = taps_, state = state_, handle, logger = logger_](std::stop_token stop) {
        tapWorker(stop, taps, state, handle, logger);
      });
  return {};
}

base::Error darwinHooks::Stop() {
  std::lock_guard life(lifecycleMu_);
  uint64_t handle = 0;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->running) return {};
    state_->running = false;
    std::swap(handle, state_->handle);
    if (handle != 0) unregisterHandle(handle);
    dropped = std::exchange(state_->dropped, 0);
  }
  if (dropped > 0) reportDropped(logger_, dropped);
  logger_.Info("Stopping hooks");
  // The stop request reaches a worker still setting the tap up; stopTap ends a running one.
  worker_.request_stop();
  stopTap(handle);
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread();
  logger_.Info("Hooks stopped");
  return {};
}

std::shared_ptr<darwinHooks> NewHooks(base::Logger logger, const platform::Platform& platform) {
  return std::make_shared<darwinHooks>(std::move(logger), *platform.event_taps, *platform.clock);
}

void resetHandlesForTest() {
  handleTable& t = handles();
  std::lock_guard lock(t.mu);
  t.entries.clear();
}

}  // namespace ovel::capture::hooks

#include "capture/restart_handler.h"

#include <utility>

namespace ovel::capture {

namespace {

constexpr base::Duration kDefaultQuiesce = std::chrono::seconds(2);

// Runs fn when the scope ends, however it ends.
template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  ~scopeExit() { fn_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

RestartHandler::RestartHandler(RestartOptions cfg, base::Logger logger, DisplayGeometry& display,
                               base::Clock& clock)
    : cfg_(cfg), logger_(std::move(logger)), display_(display), clock_(clock) {}

bool RestartHandler::InProgress() const {
  std::lock_guard lock(mu_);
  return isRunning_ || (postRestartUntil_ && clock_.Now() < *postRestartUntil_);
}

bool RestartHandler::ShouldAllowRestart(std::string_view reason) {
  const base::TimePoint now = clock_.Now();
  base::Duration backoffLeft{};
  {
    std::lock_guard lock(mu_);
    if (nextRestartAllowedAt_ && now < *nextRestartAllowedAt_) {
      backoffLeft = *nextRestartAllowedAt_ - now;
      // The change behind the reason is not seen again: it waits for the back-off to end.
      deferred_ = std::string(reason);
    } else if (scheduledTil_ && now < *scheduledTil_) {
      return false;
    } else {
      scheduledTil_ = now + cfg_.RestartDebounceMin;
      return true;
    }
  }
  logger_.Info("Restart suppressed due to backoff window",
               {{"reason", reason}, {"backoff_left_ms", backoffLeft}});
  return false;
}

std::optional<std::string> RestartHandler::TakeDeferredRestart() {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (!deferred_) return std::nullopt;
  if (nextRestartAllowedAt_ && now < *nextRestartAllowedAt_) return std::nullopt;
  if (scheduledTil_ && now < *scheduledTil_) return std::nullopt;
  scheduledTil_ = now + cfg_.RestartDebounceMin;
  return std::exchange(deferred_, std::nullopt);
}

bool RestartHandler::PerformRestart(std::string_view reason, const std::function<void()>& teardown,
                                    const std::function<void()>& reinit,
                                    const base::Context& ctx) {
  if (!claimRun(reason)) return false;
  scopeExit done([this] { endRun(); });

  std::optional<base::TimePoint> debounceEnd;
  {
    std::lock_guard lock(mu_);
    debounceEnd = scheduledTil_;
  }
  if (debounceEnd) {
    const base::TimePoint now = clock_.Now();
    if (*debounceEnd > now && !base::SleepFor(ctx, clock_, *debounceEnd - now)) {
      logger_.Info("Restart cancelled", {{"reason", reason}});
      return false;
    }
  }

  const base::TimePoint start = clock_.Now();
  display_.ForceRefresh();
  windows::Size virt = display_.GetVirtualSize();
  windows::Size pix = display_.GetVirtualPixelSize();
  logger_.Info("Restart begin", {{"reason", reason},
                                 {"virtual_w", virt.Width},
                                 {"virtual_h", virt.Height},
                                 {"pixels_w", pix.Width},
                                 {"pixels_h", pix.Height}});

  // Let a capture that is still running reach its time limit before the stack goes away.
  const base::TimePoint quiesceStart = clock_.Now();
  if (!base::SleepFor(ctx, clock_, quiesceTime())) {
    logger_.Info("Restart cancelled", {{"reason", reason}});
    return false;
  }
  const base::TimePoint teardownStart = clock_.Now();
  {
    // The stack is rebuilt from the geometry of now: a change refused before is covered.
    std::lock_guard lock(mu_);
    deferred_.reset();
  }
  teardown();
  const base::TimePoint reinitStart = clock_.Now();
  reinit();
  const base::TimePoint reinitEnd = clock_.Now();
  {
    std::lock_guard lock(mu_);
    postRestartUntil_ = reinitEnd + kPostRestartRefusal;
  }

  display_.ForceRefresh();
  virt = display_.GetVirtualSize();
  pix = display_.GetVirtualPixelSize();
  const base::TimePoint end = clock_.Now();
  logger_.Info("Restart end", {{"quiesce_ms", teardownStart - quiesceStart},
                               {"teardown_ms", reinitStart - teardownStart},
                               {"reinit_ms", reinitEnd - reinitStart},
                               {"total_ms", end - start},
                               {"virtual_w", virt.Width},
                               {"virtual_h", virt.Height},
                               {"pixels_w", pix.Width},
                               {"pixels_h", pix.Height}});
  applyBackoff(end);
  return true;
}

bool RestartHandler::claimRun(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) {
      isRunning_ = true;
      return true;
    }
  }
  logger_.Info("Restart already in progress; request dropped", {{"reason", reason}});
  return false;
}

void RestartHandler::endRun() {
  std::lock_guard lock(mu_);
  isRunning_ = false;
}

// A restart that ends within RestartBackoffMax of the previous end keeps topology requests out
// until RestartBackoffMax has passed since that previous end.
void RestartHandler::applyBackoff(base::TimePoint now) {
  if (cfg_.RestartBackoffMax <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  if (lastRestartAt_) {
    const base::Duration since = now - *lastRestartAt_;
    if (since < cfg_.RestartBackoffMax) {
      nextRestartAllowedAt_ = now + (cfg_.RestartBackoffMax - since);
    } else {
      nextRestartAllowedAt_.reset();
    }
  }
  lastRestartAt_ = now;
}

base::Duration RestartHandler::quiesceTime() const {
  return cfg_.CaptureTimeout > base::Duration::zero() ? cfg_.CaptureTimeout : kDefaultQuiesce;
}

}  // namespace ovel::capture

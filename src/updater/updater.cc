#include "updater/updater.h"

#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/ticker.h"
#include "base/time_format.h"
#include "updater/sparkle_bridge.h"

namespace ovel::updater {
namespace {

class sparkleUpdater final : public Updater {
 public:
  sparkleUpdater(base::Logger logger, base::Duration interval, platform::Updates& updates,
                 platform::SystemLog& system_log, base::Clock& clock)
      : logger_(std::move(logger)),
        interval_(interval),
        clock_(clock),
        bridge_(updates, system_log),
        abandonCtx_(base::Context::Background()),
        stopCtx_(base::Context::Background()) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    abandonCtx_ = ctx;
    abandon_ = cancel;
    auto [stopCtx, stop] = base::Context::WithCancel(abandonCtx_);
    stopCtx_ = stopCtx;
    stop_ = stop;
  }

  ~sparkleUpdater() override {
    abandon_();
    if (worker_.joinable()) worker_.join();
  }

  void CheckForUpdates() override {
    // Held across the check, so that Stop cleans the bridge only after it.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    bridge_.sparkle_check_for_updates_silently();
  }

  base::Error Start() override {
    std::lock_guard lock(mu_);
    if (started_) return base::Error::New("updater already started");
    if (bridge_.sparkle_init_updater() == 0)
      return base::Error::New("failed to initialize Sparkle updater");
    started_ = true;
    logger_.Info("Sparkle updater initialized with " + base::DurationText(interval_) +
                 " check interval");
    if (interval_ > base::Duration::zero()) {
      ticker_ = std::make_unique<base::Ticker>(clock_, interval_);
      worker_ = std::jthread([this] { run(); });
    }
    return {};
  }

  base::Error Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      stop_();  // ends the initial wait too
      if (ticker_) {
        ticker_->Stop();
        done_.Close();
      }
    }
    // No check runs against the bridge once it is cleaned: the worker is gone first.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mu_);
    bridge_.sparkle_cleanup();
    return {};
  }

 private:
  // Runs one check unless Stop has come first; false once stopped.
  bool check(const char* line) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    logger_.Info(line);
    bridge_.sparkle_check_for_updates_silently();
    return true;
  }

  // The check worker: Stop or the destruction of the checker end every wait, the first included.
  void run() {
    if (!base::SleepFor(stopCtx_, clock_, kInitialCheckDelay) ||
        !check("Performing initial update check")) {
      if (!abandonCtx_.Done()) logger_.Info("Update checker stopped");
      return;
    }
    for (;;) {
      bool stopped = false;
      bool abandoned = false;
      base::Select()
          .Recv(done_, [&](std::optional<bool>) { stopped = true; })
          .Recv(ticker_->C(), [&](std::optional<base::TimePoint>) {})
          .Done(abandonCtx_, [&] { abandoned = true; })
          .Wait();
      if (abandoned) return;
      if (stopped) {
        logger_.Info("Update checker stopped");
        return;
      }
      if (!check("Performing scheduled update check")) {
        logger_.Info("Update checker stopped");
        return;
      }
    }
  }

  const base::Logger logger_;
  const base::Duration interval_;
  base::Clock& clock_;
  SparkleBridge bridge_;
  base::Chan<bool> done_{0};  // closed by Stop
  base::Context abandonCtx_;  // cancelled by the destructor
  base::CancelFunc abandon_;
  base::Context stopCtx_;  // cancelled by Stop and by the destructor
  base::CancelFunc stop_;
  std::mutex mu_;
  bool started_ = false;                  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  std::unique_ptr<base::Ticker> ticker_;  // set once by Start before the worker exists
  std::jthread worker_;                   // set once by Start; joined by the destructor
};

}  // namespace

std::unique_ptr<Updater> NewUpdater(base::Logger logger, base::Duration interval,
                                    platform::Updates& updates, platform::SystemLog& system_log,
                                    base::Clock& clock) {
  return std::make_unique<sparkleUpdater>(std::move(logger), interval, updates, system_log,
                                          clock);
}

}  // namespace ovel::updater

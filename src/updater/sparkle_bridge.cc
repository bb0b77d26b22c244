/*
 * Connects the agent to the platform updater. SparkleBridgeDelegate only logs each updater event,
 * apart from approving relaunch and immediate installation. SparkleBridge holds at most one
 * controller under mu_. sparkle_init_updater answers 1 when the updater is running and 0 on any
 * failure; a failure keeps nothing, so the call can be retried. A check copies the controller
 * under the lock and works outside it. sparkle_cleanup drops the controller and delegate, so a
 * later init builds a new pair.
 */
#include "updater/sparkle_bridge.h"

#include <string>

namespace ovel::updater {

void SparkleBridgeDelegate::UpdaterWillCheckForUpdates() {
  log_.Log("Sparkle Bridge: Update check started");
}

void SparkleBridgeDelegate::UpdaterDidCheckForUpdates() {
  log_.Log("Sparkle Bridge: Update check completed");
}

void SparkleBridgeDelegate::DidFindValidUpdate(const platform::UpdateItem& item) {
  log_.Log("Sparkle Bridge: Update found - version: " + item.VersionString);
}

void SparkleBridgeDelegate::DidFailToCheckForUpdates(const base::Error& error) {
  log_.Log("Sparkle Bridge: Update check failed: " + error.Message());
}

bool SparkleBridgeDelegate::ShouldRelaunchApplication() {
  log_.Log("Sparkle Bridge: Application will relaunch after update");
  // Always answers true, after logging.
  return true;
}

bool SparkleBridgeDelegate::WillInstallUpdateOnQuit(const platform::UpdateItem& item,
                                                    std::function<void()> immediate_installation) {
  log_.Log("Sparkle Bridge: Update ready to install - version: " + item.VersionString);
  // Without a callback it answers false; with one, the callback runs on this thread before true is
  // returned.
  if (!immediate_installation) return false;
  log_.Log("Sparkle Bridge: Installing update immediately");
  immediate_installation();
  return true;
}

SparkleBridge::SparkleBridge(platform::Updates& updates, platform::SystemLog& log)
    : updates_(updates), log_(log) {}

int SparkleBridge::sparkle_init_updater() {
  std::lock_guard lock(mu_);
  // Already running: answers 1 without building a second controller.
  if (updaterController_) return 1;

  auto delegate = std::make_shared<SparkleBridgeDelegate>(log_);
  // Created unstarted, so the automatic-download setting is applied before StartUpdater.
  auto made = updates_.CreateStandardUpdaterController(/*starting_updater=*/false, delegate);
  if (!made.ok()) {
    log_.Log("Sparkle Bridge: Exception during initialization: " + made.error().Message());
    return 0;
  }
  // The call succeeded but produced no controller.
  if (!*made) {
    log_.Log("Sparkle Bridge: Failed to create updater controller");
    return 0;
  }
  auto updater = (*made)->Updater();
  if (!updater) {
    // Nothing is kept, so a later attempt starts afresh instead of reporting a controller that
    // cannot check as ready.
    log_.Log("Sparkle Bridge: Failed to get updater from controller");
    return 0;
  }
  // StartUpdater runs only if the setting succeeded; either error answers 0 and drops the new
  // controller and delegate.
  base::Error err = updater->SetAutomaticallyDownloadsUpdates(true);
  if (!err) err = (*made)->StartUpdater();
  if (err) {
    log_.Log("Sparkle Bridge: Exception during initialization: " + err.Message());
    return 0;
  }
  // Stored only after every step succeeded, together with the delegate handed to the controller.
  updaterController_ = *made;
  bridgeDelegate_ = std::move(delegate);
  log_.Log("Sparkle Bridge: Updater started");
  return 1;
}

void SparkleBridge::sparkle_check_for_updates_silently() {
  // Copied under mu_ so the check runs without the lock; a concurrent sparkle_cleanup cannot free
  // this copy before the call returns.
  std::shared_ptr<platform::UpdaterController> controller;
  {
    std::lock_guard lock(mu_);
    controller = updaterController_;
  }
  if (!controller) {
    log_.Log("Sparkle Bridge: Cannot check for updates - updater not initialized");
    return;
  }
  auto updater = controller->Updater();
  // A controller without an updater is logged like any other failed check.
  base::Error err = updater ? updater->CheckForUpdatesInBackground()
                            : base::Error::New("the controller has no updater");
  if (err) {
    log_.Log("Sparkle Bridge: Exception during update check: " + err.Message());
    return;
  }
  log_.Log("Sparkle Bridge: Update check initiated");
}

void SparkleBridge::sparkle_cleanup() {
  std::lock_guard lock(mu_);
  // Never initialized or already cleaned up: returns without logging.
  if (!updaterController_) return;
  updaterController_.reset();
  bridgeDelegate_.reset();
  log_.Log("Sparkle Bridge: Cleanup completed");
}

}  // namespace ovel::updater

// The native bridge to the update framework: one standard updater controller with automatic
// downloads and a delegate that writes every update event to the system log. Failures of the
// framework come back as result codes and log lines, never as errors across the bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/system_log.h"
#include "platform/updates.h"

namespace ovel::updater {

// Answers the framework's questions and logs each update event.
class SparkleBridgeDelegate final : public platform::UpdaterDelegate {
 public:
  // log is not owned and must outlive the delegate.
  explicit SparkleBridgeDelegate(platform::SystemLog& log) : log_(log) {}

  void UpdaterWillCheckForUpdates() override;
  void UpdaterDidCheckForUpdates() override;
  void DidFindValidUpdate(const platform::UpdateItem& item) override;
  void DidFailToCheckForUpdates(const base::Error& error) override;
  // Always true: the agent may be relaunched after an update.
  bool ShouldRelaunchApplication() override;
  // Runs immediate_installation when given and answers true; false without it.
  bool WillInstallUpdateOnQuit(const platform::UpdateItem& item,
                               std::function<void()> immediate_installation) override;

 private:
  platform::SystemLog& log_;
};

// The bridge's state: the controller and its delegate, made once at start and dropped at
// shutdown. Every method may be called from any thread.
class SparkleBridge {
 public:
  // updates and log are not owned and must outlive the bridge.
  SparkleBridge(platform::Updates& updates, platform::SystemLog& log);

  // 1 when the controller exists or was created and started, 0 on failure (nothing kept).
  int sparkle_init_updater();
  // Starts one background check, or logs that the bridge is not initialised.
  void sparkle_check_for_updates_silently();
  // Forgets the controller and the delegate.
  void sparkle_cleanup();

 private:
  platform::Updates& updates_;
  platform::SystemLog& log_;
  // A check on the check worker may meet the cleanup at shutdown, hence the lock.
  std::mutex mu_;
  std::shared_ptr<platform::UpdaterController> updaterController_;  // guarded by mu_
  std::shared_ptr<SparkleBridgeDelegate> bridgeDelegate_;           // guarded by mu_
};

}  // namespace ovel::updater

// The software-update framework: a standard updater controller around an updater that checks the
// application's feed (address and signing keys come from the application's property list), with a
// delegate that hears every update event. Failures that the real framework raises as exceptions
// come back here as errors.
//
// Threads: controller and updater calls may be made from any thread; delegate messages arrive on
// a thread of the framework, never on the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ovel::platform {

struct UpdateItem {
  std::string VersionString;
};

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual void UpdaterWillCheckForUpdates() = 0;
  virtual void UpdaterDidCheckForUpdates() = 0;
  virtual void DidFindValidUpdate(const UpdateItem& item) = 0;
  virtual void DidFailToCheckForUpdates(const base::Error& error) = 0;
  // Whether the application may be relaunched after an update.
  virtual bool ShouldRelaunchApplication() = 0;
  // A downloaded update waits for the application to quit. immediate_installation, when given,
  // installs it now; answering true means the delegate took over (and ran it).
  virtual bool WillInstallUpdateOnQuit(const UpdateItem& item,
                                       std::function<void()> immediate_installation) = 0;
};

class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  virtual base::Error SetAutomaticallyDownloadsUpdates(bool on) = 0;
  // Starts one check without user interface; the outcome reaches the delegate.
  virtual base::Error CheckForUpdatesInBackground() = 0;
};

class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  // The controller's updater; null when it has none.
  virtual std::shared_ptr<SoftwareUpdater> Updater() = 0;
  virtual base::Error StartUpdater() = 0;
};

class Updates {
 public:
  virtual ~Updates() = default;
  // A standard controller; the updater is started now only when starting_updater is true. The
  // controller keeps a strong reference to delegate. Null or an error when it cannot be made.
  virtual base::Result<std::shared_ptr<UpdaterController>> CreateStandardUpdaterController(
      bool starting_updater, std::shared_ptr<UpdaterDelegate> delegate) = 0;
};

}  // namespace ovel::platform

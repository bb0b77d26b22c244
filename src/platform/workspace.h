// The workspace (AppKit): running applications, and the will-sleep, did-wake and
// screen-parameters notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace ovel::platform {

struct RunningApplication {
  int ProcessIdentifier = 0;
  std::optional<std::string> BundleIdentifier;  // absent for an application without one
  std::optional<std::string> LocalizedName;
  bool IsActive = false;  // the frontmost application

  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

enum class WorkspaceNotification {
  kWillSleep,                // NSWorkspaceWillSleepNotification
  kDidWake,                  // NSWorkspaceDidWakeNotification
  kScreenParametersChanged,  // NSApplicationDidChangeScreenParametersNotification
};

using ObserverToken = uint64_t;

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The running application with this process id; absent when there is none.
  virtual std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(int pid) = 0;
  // Every running application with this bundle identifier, in launch order; empty when none.
  virtual std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
      const std::string& bundle_id) = 0;
  // The frontmost application; absent when there is none.
  virtual std::optional<RunningApplication> FrontmostApplication() = 0;

  // Runs block on queue (the main queue, in practice) each time the notification is posted.
  // Returns a token for RemoveObserver (never 0).
  virtual ObserverToken AddObserver(WorkspaceNotification name,
                                    std::shared_ptr<DispatchQueue> queue, Task block) = 0;
  // No block of this observer is submitted after it returns (one already queued may still run).
  virtual void RemoveObserver(ObserverToken token) = 0;
};

}  // namespace ovel::platform

// The permission registry: the privacy permissions the agent needs, their current status, the
// one-by-one request flow that waits for the user to grant each, and the System Settings panes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process_runner.h"
#include "base/signal.h"

namespace ovel::permissions {

// "unknown" (at registration), "granted", "denied" or "requesting".
using PermissionStatus = std::string;
inline constexpr char StatusUnknown[] = "unknown";
inline constexpr char StatusGranted[] = "granted";
inline constexpr char StatusDenied[] = "denied";
inline constexpr char StatusRequesting[] = "requesting";

// Answers whether the permission is granted (a check never asks the user; a request may show the
// system prompt first).
using PermissionFunc = std::function<base::Result<bool>()>;

struct Permission {
  std::string Name;  // display name and key, e.g. "Screen Recording"
  PermissionStatus Status = StatusUnknown;
  std::string Description;
  PermissionFunc CheckFunc;
  PermissionFunc RequestFunc;
  bool Required = false;
  std::string SystemPreferencesURL;
};

inline constexpr base::Duration RequestTimeout = std::chrono::hours(1);
inline constexpr base::Duration PollInterval = std::chrono::seconds(1);
inline constexpr base::Duration NotifyInterval = std::chrono::seconds(60);
inline constexpr base::Duration BetweenRequests = std::chrono::seconds(3);

// The privacy and security pane itself; a permission's pane adds "?<anchor>".
inline constexpr char PrivacyPaneURL[] =
    "x-apple.systempreferences:com.apple.preference.security";
inline constexpr char SupportEmail[] = "support@ovel.example.com";

// The reminder shown every notify interval (NotifyInterval unless set) while the user has not
// granted `name`.
std::string ReminderText(std::string_view name);

// Shows an error dialog with message and blocks until the user dismisses it or ctx is cancelled
// (the dialog is then closed).
using ShowErrorDialogFunc =
    std::function<base::Error(const base::Context& ctx, const std::string& message)>;

struct ManagerOptions {
  base::Clock* clock = nullptr;             // default: the system clock
  ShowErrorDialogFunc show_error_dialog;    // the reminder; required for the request flow
  base::ProcessRunner* runner = nullptr;    // runs "open"; default: a PosixProcessRunner
  base::Duration notify_interval = NotifyInterval;  // how often the reminder comes back
};

class Manager {
 public:
  // logger: the "permissions" component logger. Pointers in options must outlive the manager.
  Manager(base::Logger logger, ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends a permission with status "unknown" (no duplicate test, no change signal). Register
  // every permission before the request flow starts. Any thread.
  void RegisterPermission(std::string name, std::string description, bool required,
                          PermissionFunc check, PermissionFunc request, std::string pane_url);

  // A fresh map from name to status; of two permissions with one name, the later one's. Any thread.
  std::map<std::string, PermissionStatus> GetAllStatuses() const;

  // Notified (collapsing, never blocking) after status changes; listeners re-read every status.
  base::Signal& UpdateChannel() { return update_ch_; }

  // Checks every permission, then asks for each missing one in turn, waiting up to
  // RequestTimeout for the user (polling every PollInterval, reminding every NotifyInterval) and
  // pausing BetweenRequests after each one it had to request. Denied permissions are no failure;
  // answers ctx's error when ctx is cancelled before the flow is through. Blocks the caller.
  base::Error RequestPermissionsSequentially(const base::Context& ctx);

  // Opens the System Settings pane of the first permission called name (the privacy pane when
  // none is) with "open" and waits for it. An error when "open" did not start or failed.
  base::Error OpenSystemPreferences(std::string_view name);

 private:
  using PermissionList = std::vector<std::shared_ptr<Permission>>;

  void updateStatus(const std::string& name, const PermissionStatus& status);
  std::pair<bool, base::Error> requestPermissionWithWait(const base::Context& ctx,
                                                         const std::string& name,
                                                         const Permission& permission);
  std::string getSystemPreferencesURL(std::string_view name) const;
  PermissionList snapshot() const;

  const base::Logger logger_;
  base::Clock& clock_;
  const ShowErrorDialogFunc show_error_dialog_;
  const base::Duration notify_interval_;
  std::unique_ptr<base::ProcessRunner> own_runner_;
  base::ProcessRunner& runner_;
  base::Signal update_ch_;

  mutable std::shared_mutex mu_;
  // Names, descriptions and functions never change after registration; Status is guarded by mu_.
  PermissionList permissions_;  // guarded by mu_
};

// An empty registry.
std::unique_ptr<Manager> NewManager(base::Logger logger, ManagerOptions options = {});

}  // namespace ovel::permissions

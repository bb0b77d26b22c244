// The menu-bar shell: the agent's status item and menu (version, permissions, status line,
// signed-in address, View App List, Login, Logout, Quit). It knows nothing of the other parts of
// the agent: the entry point hands it callbacks and feeds it permission statuses and the
// signed-in address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "permissions/manager.h"
#include "platform/status_menu.h"

namespace ovel::systray {

using PermissionStatus = permissions::PermissionStatus;

class sysTray : public std::enable_shared_from_this<sysTray> {
 public:
  using Callback = std::function<void()>;
  using PermissionCallback = std::function<void(const std::string& name)>;

  // Use NewSysTray. menu is not owned and must outlive this object.
  sysTray(base::Logger logger, std::string version, platform::StatusMenu& menu);
  // Stops and joins every listener; a callback still running must return first. Not from a
  // listener's own callback.
  ~sysTray();
  sysTray(const sysTray&) = delete;
  sysTray& operator=(const sysTray&) = delete;

  // Callback setters: plain stores, made before Start and never changed afterwards. The pause,
  // resume and update callbacks are kept but no menu item leads to them.
  void OnReadyFunc(Callback fn) { onReadyFunc_ = std::move(fn); }
  void OnPauseFunc(Callback fn) { onPauseFunc_ = std::move(fn); }
  void OnResumeFunc(Callback fn) { onResumeFunc_ = std::move(fn); }
  void OnPermissionFunc(PermissionCallback fn) { onPermissionFunc_ = std::move(fn); }
  void OnLoginFunc(Callback fn) { onLoginFunc_ = std::move(fn); }
  void OnLogoutFunc(Callback fn) { onLogoutFunc_ = std::move(fn); }
  void OnAppsViewFunc(Callback fn) { onAppsViewFunc_ = std::move(fn); }
  void OnUpdateFunc(Callback fn) { onUpdateFunc_ = std::move(fn); }
  void OnExitFunc(Callback fn) { onExitFunc_ = std::move(fn); }

  // Runs the menu-bar loop on the calling (main) thread until "Quit Ovel" or until ctx, the
  // process context that SIGINT and SIGTERM cancel, is cancelled; the exit callback runs on this
  // thread before Start returns. Call once.
  void Start(const base::Context& ctx);

  // All permission statuses, by name. Before the menu exists they are only stored. Any thread.
  void UpdatePermissions(const std::map<std::string, PermissionStatus>& statuses);
  // The signed-in address; empty means signed out. Any thread.
  void UpdateLoginState(const std::string& email);

 private:
  void onReady();
  void onExit();
  void applyPermissionsLocked();
  void updateStatusTextLocked();
  static std::string getStatusText(const PermissionStatus& status);
  // Listeners, each on its item's own worker.
  void onAppsView();
  void onQuit();
  void onLogin();
  void onLogout();
  void handlePermissionClick(const std::string& name);
  // Starts a worker that runs on_click, to completion, for each click the item's queue hands it.
  void startListener(std::shared_ptr<platform::MenuItem> item, std::function<void()> on_click);

  const base::Logger logger_;
  const std::string version_;
  platform::StatusMenu& menu_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<platform::MenuItem>> permissionItems_;  // guarded by mu_
  std::shared_ptr<platform::MenuItem> permissionsMenu_;                        // guarded by mu_
  std::optional<std::map<std::string, PermissionStatus>> lastPermissions_;      // guarded by mu_
  std::shared_ptr<platform::MenuItem> emailMenu_;                              // guarded by mu_
  std::shared_ptr<platform::MenuItem> loginMenu_;                              // guarded by mu_
  std::shared_ptr<platform::MenuItem> logoutMenu_;                             // guarded by mu_
  std::shared_ptr<platform::MenuItem> appsViewMenu_;                           // guarded by mu_
  std::shared_ptr<platform::MenuItem> statusMenu_;                             // guarded by mu_
  bool isLoggedIn_ = false;                                                    // guarded by mu_
  std::shared_ptr<platform::MenuItem> quitMenu_;                               // guarded by mu_

  // Set before Start; read without the lock afterwards.
  Callback onExitFunc_, onReadyFunc_, onPauseFunc_, onResumeFunc_, onLoginFunc_, onLogoutFunc_,
      onAppsViewFunc_, onUpdateFunc_;
  PermissionCallback onPermissionFunc_;

  // Listener workers end when stop_ is cancelled.
  base::Context stopCtx_;
  base::CancelFunc stop_;
  std::mutex listenersMu_;
  std::vector<std::jthread> listeners_;  // guarded by listenersMu_
};

// logger: the "systray" component logger; version: the build version shown in the first item.
// menu is not owned and must outlive the result.
std::shared_ptr<sysTray> NewSysTray(base::Logger logger, std::string version,
                                    platform::StatusMenu& menu);

}  // namespace ovel::systray

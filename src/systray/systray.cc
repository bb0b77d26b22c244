#include "systray/systray.h"

#include <algorithm>

#include "systray/icon/icon.h"

namespace ovel::systray {

namespace {
constexpr char kAnalyzing[] = "✓ Analyzing";
constexpr char kPermissionTooltip[] = "Click to open System Preferences";
}  // namespace

sysTray::sysTray(base::Logger logger, std::string version, platform::StatusMenu& menu)
    : logger_(std::move(logger)),
      version_(std::move(version)),
      menu_(menu),
      stopCtx_(base::Context::Background()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
}

sysTray::~sysTray() {
  stop_();
  std::vector<std::jthread> listeners;
  {
    std::lock_guard lock(listenersMu_);
    listeners.swap(listeners_);
  }
  listeners.clear();  // joins
}

std::shared_ptr<sysTray> NewSysTray(base::Logger logger, std::string version,
                                    platform::StatusMenu& menu) {
  return std::make_shared<sysTray>(std::move(logger), std::move(version), menu);
}

void sysTray::Start(const base::Context& ctx) {
  logger_.Info("Starting system tray...");
  // The signals are taken by the process's one signal watcher, which cancels ctx; the first
  // cancellation quits the loop, later signals change nothing.
  uint64_t watch = ctx.OnDone([this] {
    logger_.Info("Signal received, quitting systray...");
    menu_.Quit();
  });
  // The ready worker keeps the shell alive for as long as the entry point's ready callback runs.
  menu_.Run([self = shared_from_this()] { self->onReady(); }, [this] { onExit(); });
  ctx.RemoveOnDone(watch);
}

void sysTray::onReady() {
  logger_.Info("System tray ready");
  menu_.SetTemplateIcon(icon::Data());

  auto versionItem = menu_.AddMenuItem("Ovel Desktop (" + version_ + ")", "Application version");
  versionItem->Disable();
  menu_.AddSeparator();
  auto status = menu_.AddMenuItem(kAnalyzing, "Current status");
  status->Disable();
  status->Hide();
  auto permissions = menu_.AddMenuItem("Permissions", "View permission status");
  permissions->Enable();
  permissions->Show();
  auto appsView = menu_.AddMenuItem("View App List", "View list of allowed applications");
  menu_.AddSeparator();
  auto email = menu_.AddMenuItem("", "Your email address");
  email->Disable();
  email->Hide();
  auto login = menu_.AddMenuItem("Login", "Login to your Ovel account");
  login->Hide();
  auto logout = menu_.AddMenuItem("Logout", "Logout from your Ovel account");
  logout->Hide();

  {
    std::unique_lock lock(mu_);
    statusMenu_ = status;
    permissionsMenu_ = permissions;
    appsViewMenu_ = appsView;
    emailMenu_ = email;
    loginMenu_ = login;
    logoutMenu_ = logout;
    updateStatusTextLocked();
    if (lastPermissions_) applyPermissionsLocked();
  }

  startListener(appsView, [this] { onAppsView(); });

  menu_.AddSeparator();
  auto quit = menu_.AddMenuItem("Quit Ovel", "Quit Ovel");
  {
    std::unique_lock lock(mu_);
    quitMenu_ = quit;
  }
  startListener(quit, [this] { onQuit(); });
  startListener(login, [this] { onLogin(); });
  startListener(logout, [this] { onLogout(); });

  // May run for hours (the permission requests); every listener has its own worker meanwhile.
  if (onReadyFunc_) onReadyFunc_();
}

void sysTray::onExit() {
  logger_.Info("System tray exiting");
  if (onExitFunc_) onExitFunc_();
  logger_.Info("System tray exit complete");
}

void sysTray::startListener(std::shared_ptr<platform::MenuItem> item,
                            std::function<void()> on_click) {
  std::lock_guard lock(listenersMu_);
  if (stopCtx_.Done()) return;
  listeners_.emplace_back([this, item = std::move(item), on_click = std::move(on_click)] {
    // Clicks that come while on_click runs find nobody waiting and are lost, so an action never
    // runs twice at once.
    while (item->ClickedCh().Recv(stopCtx_)) on_click();
  });
}

void sysTray::onAppsView() {
  logger_.Info("View Apps Analyzed clicked");
  if (onAppsViewFunc_) onAppsViewFunc_();
}

void sysTray::onQuit() {
  logger_.Info("Quit clicked");
  menu_.Quit();
}

void sysTray::onLogin() {
  logger_.Info("Login clicked");
  if (onLoginFunc_) onLoginFunc_();
}

void sysTray::onLogout() {
  logger_.Info("Logout clicked");
  if (onLogoutFunc_) onLogoutFunc_();
}

void sysTray::handlePermissionClick(const std::string& name) {
  if (onPermissionFunc_) onPermissionFunc_(name);
}

void sysTray::UpdatePermissions(const std::map<std::string, PermissionStatus>& statuses) {
  std::unique_lock lock(mu_);
  lastPermissions_ = statuses;
  applyPermissionsLocked();
  updateStatusTextLocked();
}

void sysTray::applyPermissionsLocked() {
  if (!permissionsMenu_ || !lastPermissions_) return;
  if (lastPermissions_->empty()) {
    permissionsMenu_->Hide();
    return;
  }
  // std::map keeps the names in ascending byte order, so the first update lays them out sorted;
  // later names are appended after the existing sub-items.
  bool allGranted = true;
  for (const auto& [name, status] : *lastPermissions_) {
    allGranted = allGranted && status == permissions::StatusGranted;
    const std::string title = name + ": " + getStatusText(status);
    auto it = permissionItems_.find(name);
    if (it != permissionItems_.end()) {
      it->second->SetTitle(title);
      continue;
    }
    auto item = permissionsMenu_->AddSubMenuItem(title, kPermissionTooltip);
    permissionItems_.emplace(name, item);
    startListener(item, [this, name] { handlePermissionClick(name); });
  }
  if (allGranted) {
    permissionsMenu_->Hide();
  } else {
    permissionsMenu_->Show();
  }
}

void sysTray::updateStatusTextLocked() {
  if (!statusMenu_) return;
  const bool allGranted =
      lastPermissions_ && !lastPermissions_->empty() &&
      std::all_of(lastPermissions_->begin(), lastPermissions_->end(),
                  [](const auto& p) { return p.second == permissions::StatusGranted; });
  if (allGranted && isLoggedIn_) {
    statusMenu_->SetTitle(kAnalyzing);
    statusMenu_->Show();
  } else {
    statusMenu_->Hide();
  }
}

std::string sysTray::getStatusText(const PermissionStatus& status) {
  if (status == permissions::StatusGranted) return "✓ Granted";
  if (status == permissions::StatusDenied) return "✗ Denied";
  if (status == permissions::StatusRequesting) return "⏳ Requesting...";
  return "? Unknown";
}

void sysTray::UpdateLoginState(const std::string& email) {
  std::unique_lock lock(mu_);
  isLoggedIn_ = !email.empty();
  updateStatusTextLocked();
  if (!emailMenu_) return;
  if (isLoggedIn_) {
    emailMenu_->SetTitle(email);
    emailMenu_->Show();
    loginMenu_->Hide();
    logoutMenu_->Show();
  } else {
    emailMenu_->Hide();
    loginMenu_->Show();
    logoutMenu_->Hide();
  }
  logger_.Info("Updated systray to logged in state", {{"email", email}});
}

}  // namespace ovel::systray

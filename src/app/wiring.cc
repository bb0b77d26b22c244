#include "app/wiring.h"

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "app/lifecycle.h"
#include "auth/authenticator.h"
#include "auth/keychain_storage.h"
#include "base/log.h"
#include "base/process_runner.h"
#include "capture/apps_manager.h"
#include "capture/browser/darwin_url_detector.h"
#include "capture/buffer_pool.h"
#include "capture/coordinator.h"
#include "capture/hooks/darwin_hooks.h"
#include "capture/screen/capturer.h"
#include "capture/windows/enumerator.h"
#include "ovel/build_config.h"
#include "permissions/manager.h"
#include "startup/startup.h"
#include "sync/apps_manager.h"
#include "sync/http_client.h"
#include "sync/upload_client.h"
#include "sync/uploader.h"
#include "systray/systray.h"
#include "ui/apps_view.h"
#include "ui/dialogs.h"
#include "updater/updater.h"

namespace ovel::app {

namespace {

constexpr auto kUpdateInterval = std::chrono::minutes(15);

// System Settings panes cannot be opened on this desktop: "open" is answered by noting the pane in
// the platform's system log, so the permission items still do something visible.
class SystemLogOpener final : public base::ProcessRunner {
 public:
  explicit SystemLogOpener(platform::SystemLog& log) : log_(log) {}
  base::Result<base::ProcessResult> Run(const std::vector<std::string>& argv,
                                        const base::Context&) override {
    std::string line = "open:";
    for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
    log_.Log(line);
    return base::ProcessResult{};
  }

 private:
  platform::SystemLog& log_;
};

// The ready callback runs on a worker of the menu library that may still be starting components
// when the agent quits. The gate keeps it from starting anything once the agent ends, and lets the
// exit path wait until it has let go of the components.
class ReadyGate {
 public:
  // False once the agent is ending; otherwise marks the callback as running.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (ending_) return false;
    running_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    idle_.notify_all();
  }
  bool Ending() {
    std::lock_guard lock(mu_);
    return ending_;
  }
  // No callback enters after this; returns once a running one has left.
  void End() {
    std::unique_lock lock(mu_);
    ending_ = true;
    idle_.wait(lock, [&] { return !running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool ending_ = false;   // guarded by mu_
  bool running_ = false;  // guarded by mu_
};

// The menu library as the shell sees it, except that a quit first cancels the agent's context:
// from the "Quit Ovel" click on, every dialog, child process, callback server and worker that
// checks the context stays unstarted, even while the termination is still queued.
class exitFirstMenu final : public platform::StatusMenu {
 public:
  exitFirstMenu(platform::StatusMenu& menu, base::CancelFunc endAgent)
      : menu_(menu), endAgent_(std::move(endAgent)) {}
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    menu_.Run(std::move(on_ready), std::move(on_exit));
  }
  void Quit() override {
    endAgent_();
    menu_.Quit();
  }
  void SetTemplateIcon(std::span<const uint8_t> png) override { menu_.SetTemplateIcon(png); }
  std::shared_ptr<platform::MenuItem> AddMenuItem(const std::string& title,
                                                  const std::string& tooltip) override {
    return menu_.AddMenuItem(title, tooltip);
  }
  void AddSeparator() override { menu_.AddSeparator(); }

 private:
  platform::StatusMenu& menu_;
  const base::CancelFunc endAgent_;
};

// A dialog that failed because the agent is quitting was closed by the exit: no error.
void logDialogFailure(const base::Context& agentCtx, const base::Error& err,
                      const std::string& failure, const std::string& closed) {
  if (agentCtx.Done()) {
    base::Log().Info(closed);
  } else {
    base::Log().Error(failure, {{"error", err}});
  }
}

// The capture side (setupCoordinator): screen capturer, window enumerator, URL detector and input
// hooks around the rules manager.
std::unique_ptr<capture::Coordinator> setupCoordinator(const base::Logger& logger,
                                                       std::shared_ptr<sync::appsManager> rules,
                                                       const config::AppConfig& cfg,
                                                       const platform::Platform& platform) {
  std::shared_ptr<capture::ProvingScreenCapturer> screen =
      capture::screen::NewScreenCapturer(platform, cfg.CaptureStrategy, &capture::RGBAPool());
  if (!screen) {
    base::Log().Fatal("Failed to initialize screen capturer for this OS",
                      {{"error", base::Error::New("no screen capturer")}});
  }
  std::shared_ptr<capture::windows::Enumerator> enumerator =
      capture::windows::NewWindowEnumerator();
  auto detector = capture::browser::NewURLDetector(platform.accessibility, platform.clock);
  auto hooks = capture::hooks::NewHooks(logger, platform);
  return capture::NewCoordinator(logger, cfg, std::move(screen), std::move(enumerator),
                                 std::move(detector), capture::AppsManagerOf(std::move(rules)),
                                 std::move(hooks));
}

}  // namespace

void RunAgent(const config::AppConfig& cfg, const platform::Platform& platform,
              logs::LogRotator& rotator, const base::Context& processCtx) {
  // Everything started here runs under agentCtx, which also ends when the menu loop returns after
  // "Quit Ovel", so no worker outlives the loop.
  auto [agentCtx, endAgent] = base::Context::WithCancel(processCtx);
  const std::string caFile = platform.process->TrustedCAFile().value_or("");

  // Authenticator.
  const base::Logger authLog = base::Log().With("component", "auth");
  auto authenticator = auth::NewAuthenticator(
      authLog, auth::NewHttpClient({.CaFile = caFile}), cfg.BaseDir,
      {.Clock = platform.clock,
       .Storage = auth::NewSecureStorage(platform.keychain),
       .Lifetime = agentCtx});

  // Upload HTTP client, upload client, rules manager, uploader.
  const base::Logger syncLog = base::Log().With("component", "sync");
  auto http = std::make_shared<sync::HttpClient>(
      auth::TokenSourceViewOf<sync::TokenSource>(authenticator),
      sync::HttpClientOptions{.CaFile = caFile});
  auto uploadClient = sync::NewClient(syncLog, http);
  auto rules = sync::NewAppsManager(syncLog, cfg.BaseDir);
  auto uploader = sync::NewCloudSync(
      syncLog, auth::DomainProviderViewOf<sync::DomainProvider>(authenticator),
      sync::AppsManagerViewOf(rules), sync::ClientViewOf<sync::Client>(uploadClient), cfg.BaseDir,
      cfg.CloudUploadInterval);

  // Update checker.
  auto updater = updater::NewUpdater(base::Log().With("component", "updater"), kUpdateInterval,
                                     *platform.updates, *platform.system_log, *platform.clock);

  // Capture side.
  auto coordinator =
      setupCoordinator(base::Log().With("component", "coordinator"), rules, cfg, platform);

  // Permission registry.
  SystemLogOpener opener(*platform.system_log);
  auto permissionsManager = permissions::NewManager(
      base::Log().With("component", "permissions"),
      {.clock = platform.clock,
       .show_error_dialog =
           [&](const base::Context& ctx, const std::string& message) {
             return ui::ShowErrorDialog(ctx, *platform.dialogs, message);
           },
       .runner = &opener,
       .notify_interval = platform.process->PermissionReminderInterval().value_or(
           permissions::NotifyInterval)});

  // Login item.
  startup::NewStartup(base::Log().With("component", "startup"), *platform.login_items,
                      *platform.process)
      ->EnsureStartupItem();

  // The three permissions, in the order they are listed and requested.
  capture::Coordinator* coord = coordinator.get();
  permissionsManager->RegisterPermission(
      "Input Monitoring", "Required for capturing user interactions", false,
      [coord] { return coord->CheckInputPermissions(); },
      [coord] { return coord->RequestInputPermissions(); },
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent");
  permissionsManager->RegisterPermission(
      "Accessibility", "Required for capturing user interactions", true,
      [coord] { return coord->CheckAccessibilityPermissions(); },
      [coord] { return coord->RequestAccessibilityPermissions(); },
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  permissionsManager->RegisterPermission(
      "Screen Recording", "Required for capturing screen", true,
      [coord] { return coord->CheckScreenRecordingPermissions(); },
      [coord] { return coord->RequestScreenRecordingPermissions(); },
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");

  // The settings the agent runs with.
  LogConfig(base::Log(), cfg);

  // Menu-bar shell.
  auto menu = std::make_shared<exitFirstMenu>(*platform.status_menu, endAgent);
  auto tray =
      systray::NewSysTray(base::Log().With("component", "systray"), build::kVersion, *menu);

  // Relays: permission statuses and the signed-in address reach the menu. They end with the
  // menu loop.
  std::jthread permissionRelay([&, ctx = agentCtx] {
    while (permissionsManager->UpdateChannel().Wait(ctx)) {
      tray->UpdatePermissions(permissionsManager->GetAllStatuses());
    }
  });
  std::jthread signInRelay([&, ctx = agentCtx] {
    while (authenticator->UpdateChannel().Wait(ctx)) {
      tray->UpdateLoginState(authenticator->GetEmail());
    }
  });

  // Callbacks, in the order the shell takes them.
  ui::AppsWindowHost appsWindow(*platform.dispatch, *platform.windowing);
  auto ready = std::make_shared<ReadyGate>();
  tray->OnReadyFunc([&, ready] {
    if (!ready->Enter()) return;
    struct Leave {
      ReadyGate& gate;
      ~Leave() { gate.Leave(); }
    } leave{*ready};
    tray->UpdateLoginState(authenticator->GetEmail());
    // Each start checks first: once the agent is quitting nothing more is started.
    if (agentCtx.Done()) return;
    if (base::Error err = uploader->Start(agentCtx)) {
      base::Log().Fatal("Failed to start uploader", {{"error", err}});
    }
    if (agentCtx.Done()) return;
    if (base::Error err = updater->Start()) {
      base::Log().Fatal("Failed to start updater", {{"error", err}});
    }
    if (agentCtx.Done()) return;
    if (base::Error err = permissionsManager->RequestPermissionsSequentially(agentCtx)) {
      base::Log().Warn("Failed to request permissions", {{"error", err}});
    } else {
      base::Log().Info("All permissions granted, starting components");
    }
    // The agent may have quit while permissions were requested: then nothing is left to start.
    if (ready->Ending() || agentCtx.Done()) return;
    if (base::Error err = coordinator->Start(agentCtx)) {
      base::Log().Fatal("Failed to start coordinator", {{"error", err}});
    }
  });
  tray->OnPauseFunc([&] {
    base::Log().Info("Pausing capture");
    if (base::Error err = coordinator->Stop()) {
      base::Log().Warn("Failed to pause coordinator", {{"error", err}});
    }
  });
  tray->OnResumeFunc([&] {
    if (agentCtx.Done()) return;  // quitting: nothing is started any more
    base::Log().Info("Resuming capture");
    if (base::Error err = coordinator->Start(agentCtx)) {
      base::Log().Warn("Failed to resume coordinator", {{"error", err}});
    }
  });
  tray->OnPermissionFunc([&](const std::string& name) {
    if (agentCtx.Done()) return;  // quitting: no System Settings pane opens any more
    base::Log().Info("Opening System Preferences for permission", {{"permission", name}});
    if (base::Error err = permissionsManager->OpenSystemPreferences(name)) {
      base::Log().Error("Failed to open System Preferences",
                        {{"error", err}, {"permission", name}});
    }
  });
  tray->OnLoginFunc([&] {
    if (agentCtx.Done()) {
      base::Log().Info("Login ignored, the agent is quitting");
      return;
    }
    base::Log().Info("Login requested");
    // Every dialog here runs under agentCtx, so quitting closes it instead of waiting for the
    // user; an answer that comes once the agent is quitting starts nothing.
    auto email = ui::ShowLoginDialog(agentCtx, *platform.dialogs);
    if (!email.ok()) {
      logDialogFailure(agentCtx, email.error(), "Failed to show login dialog",
                       "Login dialog closed, the agent is quitting");
      return;
    }
    if (agentCtx.Done()) {
      base::Log().Info("Login abandoned, the agent is quitting");
      return;
    }
    if (email->empty()) {
      base::Log().Info("User cancelled login");
      return;
    }
    if (base::Error err = authenticator->Login(agentCtx, *email)) {
      if (agentCtx.Done()) {
        base::Log().Info("Login abandoned, the agent is quitting");
        return;
      }
      base::Log().Error("Failed to authenticate", {{"error", err}});
      if (base::Error derr = ui::ShowErrorDialog(agentCtx, *platform.dialogs, err.Message())) {
        logDialogFailure(agentCtx, derr, "Failed to show error dialog",
                         "Error dialog closed, the agent is quitting");
      }
      return;
    }
    if (base::Error derr = ui::ShowEmailSentDialog(agentCtx, *platform.dialogs)) {
      logDialogFailure(agentCtx, derr, "Failed to show email sent dialog",
                       "Email sent dialog closed, the agent is quitting");
    }
  });
  tray->OnLogoutFunc([&] {
    base::Log().Info("Logout requested");
    if (base::Error err = authenticator->Logout()) {
      base::Log().Error("Failed to logout", {{"error", err}});
    }
  });
  tray->OnAppsViewFunc([&] {
    if (agentCtx.Done()) return;  // quitting: no window opens any more
    base::Log().Info("Apps view requested");
    if (base::Error err = ui::OpenAppsView(rules->GetAllowedApps(), appsWindow)) {
      base::Log().Error("Failed to open apps view", {{"error", err}});
    }
  });
  tray->OnUpdateFunc([&] {
    if (agentCtx.Done()) return;
    base::Log().Info("Manual update check requested");
    updater->CheckForUpdates();
  });
  // The shell's ready worker may still be building the menu after this function returns, and the
  // shell keeps its callbacks for as long as it lives: this one keeps the menu alive with it.
  tray->OnExitFunc([&, menu] {
    endAgent();
    ready->End();
    RunShutdown(base::Log(), {
                                 {"Failed to stop coordinator", [&] { return coordinator->Stop(); }},
                                 {"Failed to stop updater", [&] { return updater->Stop(); }},
                                 {"Failed to stop uploader", [&] { return uploader->Stop(); }},
                                 // The sign-in server's last lines (its count of refused
                                 // callbacks) go into the log file before it closes.
                                 {"Failed to stop sign-in", [&] {
                                    authenticator->Shutdown();
                                    return base::Error();
                                  }},
                                 {"Failed to stop log rotator", [&] { return rotator.Stop(); }},
                             });
  });

  // The menu-bar loop owns the main thread until the agent quits.
  tray->Start(processCtx);
  endAgent();
  ready->End();
}

}  // namespace ovel::app

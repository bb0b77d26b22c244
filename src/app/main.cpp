// The Ovel agent's entry point: the process context, the settings, the desktop, file logging, then
// every component and the menu-bar loop on the main thread until the agent quits.
#include <cstdio>

#include "app/signal_watcher.h"
#include "app/system_log_relay.h"
#include "app/wiring.h"
#include "base/context.h"
#include "base/log.h"
#include "capture/windows/native_platform.h"
#include "config/app_config.h"
#include "logs/log_rotator.h"
#include "ovel/build_config.h"
#include "platform/sim/scene_loader.h"

using namespace ovel;

int main() {
  // Before any thread exists, so that no thread but the watcher ever receives these signals.
  if (base::Error err = app::BlockTerminationSignals()) {
    std::fprintf(stderr, "ovel-agent: %s\n", err.Message().c_str());
    return 1;
  }
  base::SetGlobalLevel(base::Level::kInfo);

  auto [processCtx, cancelProcess] = base::Context::WithCancel(base::Context::Background());
  app::SignalWatcher signals(cancelProcess);

  const config::AppConfig cfg = config::LoadAppConfig();

  // The desktop this build runs on: the scene named by OVEL_SIM_SCENARIO, or the built-in one.
  // It outlives every component that holds its facilities. Dialogs are echoed to standard error,
  // as a user would see them; system-log lines reach the console through the relay below.
  auto desktop = platform::sim::LoadSimDesktopFromEnvironment({.EchoDialogs = true});
  if (!desktop.ok()) {
    std::fprintf(stderr, "ovel-agent: %s\n", desktop.error().Message().c_str());
    signals.Stop();
    return 1;
  }
  platform::Platform platform = (*desktop)->GetPlatform();
  // What native code writes to the system log reaches the agent's log (console and file) too.
  app::SystemLogRelay systemLog(*platform.system_log);
  platform.system_log = &systemLog;
  (*desktop)->SetQuitHandler(cancelProcess);
  capture::windows::SetNativePlatform(platform);

  // Component loggers are derived only after this, so they write through the rotated file.
  auto rotator = logs::NewLogRotator(
      cfg.BaseDir, build::kVersion,
      {.interval = platform.process->LogRotationInterval().value_or(logs::kRotationInterval)});
  rotator->Start();

  (*desktop)->StartTimeline();
  // Builds every component and runs the menu-bar loop on this thread until the agent quits; the
  // exit callback stops the components and the log rotator.
  app::RunAgent(cfg, platform, *rotator, processCtx);

  signals.Stop();
  cancelProcess();
  return 0;
}

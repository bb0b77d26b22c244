// The Ovel agent's entry point: start-up in order, wait on the main thread until the agent quits,
// then stop the components in order.
#include <cstdio>

#include "app/lifecycle.h"
#include "app/signal_watcher.h"
#include "base/context.h"
#include "base/log.h"
#include "config/app_config.h"
#include "logs/log_rotator.h"
#include "ovel/build_config.h"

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

  // Component loggers are derived only after this, so they write through the rotated file.
  auto rotator = logs::NewLogRotator(cfg.BaseDir, build::kVersion);
  rotator->Start();

  app::LogConfig(base::Log(), cfg);

  app::RunMainLoop(processCtx);

  // The exit order; components built later are stopped before the log rotator.
  base::Log().Info("Shutting down");
  app::RunShutdown(base::Log(), {
                                    {"Failed to stop log rotator", [&] { return rotator->Stop(); }},
                                });
  base::Log().Info("Shutdown complete");

  signals.Stop();
  cancelProcess();
  return 0;
}

#include "app/lifecycle.h"

namespace ovel::app {

void LogConfig(const base::Logger& log, const config::AppConfig& cfg) {
  for (const config::SettingWarning& w : cfg.Warnings) {
    log.Warn("Ignored setting value", {{"key", w.Key}, {"value", w.Value}, {"using", w.Using}});
  }
  log.Info("Config", {{"base_dir", cfg.BaseDir},
                      {"capture_interval", cfg.CaptureInterval},
                      {"redaction_timeout", cfg.RedactionTimeout},
                      {"event_min_interval", cfg.EventCaptureMin},
                      {"csv_flush", cfg.CSVFlushEvery},
                      {"jpeg_quality", cfg.JPEGQuality},
                      {"max_csv_rows", cfg.MaxCSVRows},
                      {"raw_enabled_env", cfg.EnableRawAlongsideRedacted}});
}

void RunShutdown(const base::Logger& log, const std::vector<ShutdownStep>& steps) {
  for (const auto& step : steps) {
    if (base::Error err = step.stop()) log.Warn(step.failureMessage, {{"error", err}});
  }
}

}  // namespace ovel::app

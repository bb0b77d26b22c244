#include "config/app_config.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace ovel::config {

namespace {

std::optional<int64_t> parseStrictInt(std::string_view s) {
  // from_chars takes a "-" but no "+"; strip one "+" and insist a digit follows it.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// n × unitNs nanoseconds, or nothing when that does not fit the signed 64-bit count.
std::optional<Duration> scaled(int64_t n, int64_t unitNs) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(n, unitNs, &ns)) return std::nullopt;
  return Duration(ns);
}

bool offWord(std::string_view w) { return w == "0" || w == "false" || w == "off" || w == "no"; }

bool offWords(const std::string& v) {
  if (v.empty()) return true;
  return !offWord(base::AsciiToLower(base::TrimSpace(v)));
}

bool onWords(const std::string& v) {
  if (v.empty()) return false;
  const std::string w = base::AsciiToLower(base::TrimSpace(v));
  return w == "1" || w == "true" || w == "on" || w == "yes";
}

std::string strategyName(const std::string& v) {
  std::string s = base::AsciiToLower(v);
  return s.empty() ? "active_window" : s;
}

// The home directory comes from HOME, and the user configuration directory is Library/Application
// Support under it, so the "<config dir>/Ovel" and "<home>/.ovel" fallbacks can never be reached:
// a usable HOME always yields the first, and without one only "_output" is left.
std::string baseDir(const EnvLookup& env) {
  if (std::string dir = env("OVEL_OUTPUT_BASE_DIR"); !dir.empty()) return dir;
  if (std::string home = env("HOME"); !home.empty()) {
    return base::JoinPath(home, "Library", "Application Support", "Ovel");
  }
  return "_output";
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& key) {
    const char* v = std::getenv(key.c_str());
    return std::string(v ? v : "");
  };
}

int64_t parseIntEnv(const EnvLookup& env, const std::string& key, int64_t def) {
  const std::string v = env(key);
  if (v.empty()) return def;
  return parseStrictInt(v).value_or(def);
}

Duration parseMsEnv(const EnvLookup& env, const std::string& key, int64_t defMs) {
  const Duration def = std::chrono::milliseconds(defMs);
  const int64_t n = parseIntEnv(env, key, defMs);
  if (n < 0) return def;
  return scaled(n, 1'000'000).value_or(def);
}

bool parseBoolEnv(const EnvLookup& env, const std::string& key,
                  std::vector<SettingWarning>* warnings) {
  const std::string v = env(key);
  if (onWords(v)) return true;
  const std::string w = base::AsciiToLower(base::TrimSpace(v));
  if (!w.empty() && !offWord(w) && warnings != nullptr) {
    // Unredacted copies are the one thing this switch adds: a value not understood must not add
    // them.
    warnings->push_back(SettingWarning{key, v, "off"});
  }
  return false;
}

Duration parseSecEnv(const EnvLookup& env, const std::string& key, int64_t defSec) {
  const Duration def = std::chrono::seconds(defSec);
  const int64_t n = parseIntEnv(env, key, defSec);
  if (n <= 0) return def;
  return scaled(n, 1'000'000'000).value_or(def);
}

AppConfig LoadAppConfig() { return LoadAppConfig(ProcessEnv()); }

AppConfig LoadAppConfig(const EnvLookup& env) {
  AppConfig c;
  c.BaseDir = baseDir(env);
  c.CaptureInterval = parseMsEnv(env, "OVEL_CAPTURE_INTERVAL_MS", 3000);
  c.RedactionTimeout = parseMsEnv(env, "OVEL_REDACTION_TIMEOUT_MS", 1000);
  c.UrlSearchTimeout = parseMsEnv(env, "OVEL_URL_SEARCH_TIMEOUT_MS", 2000);
  c.URLDebounceWindow = parseMsEnv(env, "OVEL_URL_DEBOUNCE_WINDOW_MS", 500);
  c.JPEGQuality = parseIntEnv(env, "OVEL_JPEG_QUALITY", 98);
  c.EventCaptureMin = parseMsEnv(env, "OVEL_EVENT_CAPTURE_MIN_MS", 50);
  c.CaptureTimeout = parseMsEnv(env, "OVEL_CAPTURE_TIMEOUT_MS", 2000);
  c.URLTimeout = parseMsEnv(env, "OVEL_URL_TIMEOUT_MS", 0);
  c.URLBackoffThreshold = parseIntEnv(env, "OVEL_URL_BACKOFF_THRESHOLD", 5);
  c.URLBackoffMin = parseSecEnv(env, "OVEL_URL_BACKOFF_MIN_SEC", 120);
  c.URLContextFreshTTL = parseMsEnv(env, "OVEL_URL_CTX_FRESH_MS", 15000);
  c.CSVFlushEvery = parseSecEnv(env, "OVEL_CSV_FLUSH_SECONDS", 600);
  c.MaxCSVRows = parseIntEnv(env, "OVEL_MAX_CSV_ROWS", 4000);
  c.EnableRawAlongsideRedacted = parseBoolEnv(env, "OVEL_TEST_OUTPUT_BOTH", &c.Warnings);
  c.GeomTolerancePx = parseIntEnv(env, "OVEL_GEOM_TOL_PX", 3);
  c.RestartDebounceMin = parseMsEnv(env, "OVEL_RESTART_DEBOUNCE_MS", 300);
  c.RestartBackoffMax = parseMsEnv(env, "OVEL_RESTART_BACKOFF_MAX_MS", 5000);
  c.RestartCircuitThreshold = parseIntEnv(env, "OVEL_RESTART_CIRCUIT_THRESHOLD", 5);
  c.RestartOnTopology = offWords(env("OVEL_RESTART_ON_TOPOLOGY"));
  c.CloudUploadInterval = parseSecEnv(env, "OVEL_CLOUD_UPLOAD_INTERVAL_SECONDS", 60);
  c.CloudUploadEnabled = onWords(env("OVEL_CLOUD_UPLOAD_ENABLED"));
  c.SaverWorkers = parseIntEnv(env, "OVEL_SAVER_WORKERS", 1);
  c.SaveQueue = parseIntEnv(env, "OVEL_SAVE_QUEUE", 5);
  c.CaptureStrategy = strategyName(env("OVEL_CAPTURE_STRATEGY"));
  return c;
}

}  // namespace ovel::config

#include "config/app_config.h"

#include <charconv>
#include <limits>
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

// Where a setting's value must lie to be used as it is. A value outside takes the nearer end
// where that end says so, else the default.
struct intRange {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
  bool clampLow = false;
  bool clampHigh = false;
};

// The integer key holds, in its range: def when unset; for a value that does not parse or lies
// outside the range, what range says instead, with a warning when warnings is given.
int64_t rangedInt(const EnvLookup& env, const std::string& key, int64_t def, intRange range,
                  std::vector<SettingWarning>* warnings) {
  const std::string v = env(key);
  if (v.empty()) return def;
  int64_t used = def;
  if (std::optional<int64_t> n = parseStrictInt(v)) {
    if (*n >= range.lo && *n <= range.hi) return *n;
    if (*n < range.lo && range.clampLow) used = range.lo;
    if (*n > range.hi && range.clampHigh) used = range.hi;
  }
  if (warnings != nullptr) warnings->push_back(SettingWarning{key, v, std::to_string(used)});
  return used;
}

// A duration setting read as whole units of unitNs nanoseconds, at least minUnits of them and no
// more than a signed 64-bit count of nanoseconds holds.
Duration rangedDuration(const EnvLookup& env, const std::string& key, int64_t def, int64_t minUnits,
                        int64_t unitNs, std::vector<SettingWarning>* warnings) {
  const int64_t maxUnits = std::numeric_limits<int64_t>::max() / unitNs;
  return Duration(rangedInt(env, key, def, {.lo = minUnits, .hi = maxUnits}, warnings) * unitNs);
}

Duration msSetting(const EnvLookup& env, const std::string& key, int64_t def, int64_t minMs,
                   std::vector<SettingWarning>* warnings) {
  return rangedDuration(env, key, def, minMs, 1'000'000, warnings);
}

Duration secSetting(const EnvLookup& env, const std::string& key, int64_t def,
                    std::vector<SettingWarning>* warnings) {
  return rangedDuration(env, key, def, 1, 1'000'000'000, warnings);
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
  return rangedInt(env, key, def, {}, nullptr);
}

Duration parseMsEnv(const EnvLookup& env, const std::string& key, int64_t defMs) {
  return msSetting(env, key, defMs, 0, nullptr);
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
  return secSetting(env, key, defSec, nullptr);
}

AppConfig LoadAppConfig() { return LoadAppConfig(ProcessEnv()); }

AppConfig LoadAppConfig(const EnvLookup& env) {
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  AppConfig c;
  std::vector<SettingWarning>* w = &c.Warnings;
  auto ms = [&](const char* key, int64_t def, int64_t minMs = 0) {
    return msSetting(env, key, def, minMs, w);
  };
  auto sec = [&](const char* key, int64_t def) { return secSetting(env, key, def, w); };
  auto integer = [&](const char* key, int64_t def, intRange range = {}) {
    return rangedInt(env, key, def, range, w);
  };
  c.BaseDir = baseDir(env);
  c.CaptureInterval = ms("OVEL_CAPTURE_INTERVAL_MS", 3000, 1);
  c.RedactionTimeout = ms("OVEL_REDACTION_TIMEOUT_MS", 1000);
  c.UrlSearchTimeout = ms("OVEL_URL_SEARCH_TIMEOUT_MS", 2000);
  c.URLDebounceWindow = ms("OVEL_URL_DEBOUNCE_WINDOW_MS", 500);
  c.JPEGQuality = integer("OVEL_JPEG_QUALITY", 98,
                          {.lo = kMinJPEGQuality,
                           .hi = kMaxJPEGQuality,
                           .clampLow = true,
                           .clampHigh = true});
  c.EventCaptureMin = ms("OVEL_EVENT_CAPTURE_MIN_MS", 50);
  c.CaptureTimeout = ms("OVEL_CAPTURE_TIMEOUT_MS", 2000, 1);
  c.URLTimeout = ms("OVEL_URL_TIMEOUT_MS", 0);
  c.URLBackoffThreshold =
      integer("OVEL_URL_BACKOFF_THRESHOLD", 5, {.lo = 1, .hi = kMaxInt, .clampHigh = true});
  c.URLBackoffMin = sec("OVEL_URL_BACKOFF_MIN_SEC", 120);
  c.URLContextFreshTTL = ms("OVEL_URL_CTX_FRESH_MS", 15000);
  c.CSVFlushEvery = sec("OVEL_CSV_FLUSH_SECONDS", 600);
  c.MaxCSVRows = integer("OVEL_MAX_CSV_ROWS", 4000);
  c.EnableRawAlongsideRedacted = parseBoolEnv(env, "OVEL_TEST_OUTPUT_BOTH", w);
  c.GeomTolerancePx = integer("OVEL_GEOM_TOL_PX", 3, {.lo = 1, .hi = kMaxInt, .clampHigh = true});
  c.RestartDebounceMin = ms("OVEL_RESTART_DEBOUNCE_MS", 300);
  c.RestartBackoffMax = ms("OVEL_RESTART_BACKOFF_MAX_MS", 5000);
  c.RestartCircuitThreshold = integer("OVEL_RESTART_CIRCUIT_THRESHOLD", 5);
  c.RestartOnTopology = offWords(env("OVEL_RESTART_ON_TOPOLOGY"));
  c.CloudUploadInterval = sec("OVEL_CLOUD_UPLOAD_INTERVAL_SECONDS", 60);
  c.CloudUploadEnabled = onWords(env("OVEL_CLOUD_UPLOAD_ENABLED"));
  c.SaverWorkers = integer("OVEL_SAVER_WORKERS", 1,
                           {.lo = 1, .hi = kMaxSaverWorkers, .clampLow = true, .clampHigh = true});
  c.SaveQueue = integer("OVEL_SAVE_QUEUE", 5, {.lo = 0});
  c.CaptureStrategy = strategyName(env("OVEL_CAPTURE_STRATEGY"));
  return c;
}

}  // namespace ovel::config

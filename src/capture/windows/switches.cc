#include "capture/windows/switches.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/strings.h"

namespace ovel::capture::windows {
namespace {

std::string normalizedEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return {};
  return base::AsciiToLower(base::TrimSpace(v));
}

// Process-wide because the switches are read once per process; the mutex makes the first read a
// run-once step that can still be undone by the test seam.
struct switchState {
  std::mutex mu;
  std::optional<fgFilterSettings> fg;  // guarded by mu
  std::optional<bool> notifs;          // guarded by mu
};

switchState& state() {
  static switchState s;
  return s;
}

}  // namespace

bool envBoolTrue(std::string_view name) {
  const std::string v = normalizedEnv(name);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool envBoolNotOff(std::string_view name) {
  const std::string v = normalizedEnv(name);
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

fgFilterSettings loadFgFilterSettings() {
  switchState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.fg) {
    s.fg = fgFilterSettings{envBoolTrue("OVEL_FG_REQUIRE_OWNER"),
                            envBoolTrue("OVEL_FG_FILTER_BROWSER_TITLE")};
  }
  return *s.fg;
}

bool redactNotificationsEnabled() {
  switchState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.notifs) s.notifs = envBoolNotOff("OVEL_REDACT_NOTIFICATIONS");
  return *s.notifs;
}

void ResetSwitchesForTest() {
  switchState& s = state();
  std::lock_guard lock(s.mu);
  s.fg.reset();
  s.notifs.reset();
}

}  // namespace ovel::capture::windows

// The window inventory's three environment switches. Each is read once per process on first use;
// later changes to the environment have no effect (tests reset them with ResetSwitchesForTest).
#pragma once

#include <string_view>

namespace ovel::capture::windows {

// The foreground acceptance switches, loaded together.
struct fgFilterSettings {
  bool requireOwner = false;         // OVEL_FG_REQUIRE_OWNER
  bool filterBrowserTitles = false;  // OVEL_FG_FILTER_BROWSER_TITLE
};

// True only when the variable's value, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool envBoolTrue(std::string_view name);
// False only when the variable's value, trimmed and lower-cased, is "0", "false", "off" or "no".
bool envBoolNotOff(std::string_view name);

// The foreground switches, read on the first call; concurrent first callers wait for the read.
fgFilterSettings loadFgFilterSettings();
// Whether notification banners are redacted (OVEL_REDACT_NOTIFICATIONS), read on the first call.
bool redactNotificationsEnabled();

// Forgets the values read so far; the next use reads the environment again. Tests only.
void ResetSwitchesForTest();

}  // namespace ovel::capture::windows

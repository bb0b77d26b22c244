// The agent's time and duration texts.
#pragma once

#include <string>

#include "base/clock.h"

namespace ovel::base {

// UTC, milliseconds truncated (toward the past, also before 1970): 20240305T091502042Z.
std::string Timestamp(WallTime t);
// UTC, whole seconds: 20240305T091502Z (log archive names).
std::string ArchiveStamp(WallTime t);
// Local time, whole seconds, numeric offset or "Z": 2024-03-05T10:15:02+01:00.
std::string Rfc3339Local(WallTime t);
// Go-style duration text: "0s", "225ms", "1.5µs", "2s", "15m0s", "1h2m3.5s".
std::string DurationText(Duration d);
// Milliseconds as a floating-point number (1.5 ms is 1.5).
double DurationMillis(Duration d);

}  // namespace ovel::base

// Pacing of a log line that a flood of like events would repeat (refused requests, frames that
// cannot be saved), so that the flood cannot fill the log: the first event is written at once;
// later ones are counted and written as one line, with their count and their distinct causes, once
// the pace has passed since the line before.
//
// Not locked: one thread at a time, or under the owner's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace ovel::base {

class LogPacer {
 public:
  // What one line reports: the events counted since the line before, and their causes in the
  // order they first came.
  struct Line {
    uint64_t count = 0;
    std::vector<std::string> causes;
  };

  explicit LogPacer(Duration pace = std::chrono::seconds(1)) : pace_(pace) {}

  // Counts one event; answers the line to write now when one is due (always for the first).
  std::optional<Line> Add(std::string_view cause, TimePoint now);
  // The line for the events counted so far, once the pace allows it.
  std::optional<Line> TakeIfDue(TimePoint now);
  // When the events counted so far are due to be written; none while nothing waits.
  std::optional<TimePoint> Due() const;
  // The line for the events counted so far, whatever the pace: the owner ends.
  std::optional<Line> Flush(TimePoint now);

 private:
  std::optional<Line> take(TimePoint now);

  const Duration pace_;
  Line pending_;
  std::optional<TimePoint> last_;  // when the line before was taken
};

}  // namespace ovel::base

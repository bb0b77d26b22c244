/*
 * Counts like events into one pending line and hands it out at most once per pace; Add, TakeIfDue
 * and Flush share the time of the last take, so the first event passes at once.
 */
#include "base/log_pacer.h"

#include <algorithm>
#include <utility>

namespace ovel::base {

std::optional<LogPacer::Line> LogPacer::Add(std::string_view cause, TimePoint now) {
  ++pending_.count;
  if (std::find(pending_.causes.begin(), pending_.causes.end(), cause) == pending_.causes.end()) {
    pending_.causes.emplace_back(cause);
  }
  return TakeIfDue(now);
}

std::optional<LogPacer::Line> LogPacer::TakeIfDue(TimePoint now) {
  if (pending_.count == 0 || (last_ && now - *last_ < pace_)) return std::nullopt;
  return take(now);
}

std::optional<TimePoint> LogPacer::Due() const {
  if (pending_.count == 0 || !last_) return std::nullopt;
  return *last_ + pace_;
}

std::optional<LogPacer::Line> LogPacer::Flush(TimePoint now) {
  if (pending_.count == 0) return std::nullopt;
  return take(now);
}

std::optional<LogPacer::Line> LogPacer::take(TimePoint now) {
  last_ = now;
  // Swapping in an empty Line is what starts the next count and cause list from zero.
  return std::exchange(pending_, Line{});
}

}  // namespace ovel::base

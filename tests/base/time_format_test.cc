#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ovel::base {
namespace {

using namespace std::chrono;

WallTime fromMillis(int64_t ms) { return WallTime(duration_cast<WallTime::duration>(milliseconds(ms))); }

TEST(TimestampTest, FormatsUtcWithTruncatedMillis) {
  struct Case {
    int64_t ms;
    const char* stamp;
    const char* archive;
  } cases[] = {
      {1709630102042, "20240305T091502042Z", "20240305T091502Z"},
      {0, "19700101T000000000Z", "19700101T000000Z"},
      // Before 1970 the milliseconds still count forward within the second.
      {-1, "19691231T235959999Z", "19691231T235959Z"},
      {-1500, "19691231T235958500Z", "19691231T235958Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Timestamp(fromMillis(c.ms)), c.stamp) << c.ms;
    EXPECT_EQ(ArchiveStamp(fromMillis(c.ms)), c.archive) << c.ms;
  }
  // Sub-millisecond parts are dropped, not rounded.
  EXPECT_EQ(Timestamp(fromMillis(1709630102042) + microseconds(999)), "20240305T091502042Z");
}

TEST(Rfc3339Test, UsesLocalOffsetOrZ) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(fromMillis(1709630102042)), "2024-03-05T10:15:02+01:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(fromMillis(1709630102042)), "2024-03-05T09:15:02Z");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(fromMillis(1709630102042)), "2024-03-05T04:15:02-05:00");
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DurationTextTest, MatchesGoStyle) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(225), "225ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(2), "2s"},
      {milliseconds(2500), "2.5s"},
      {minutes(15), "15m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(2), "2h0m0s"},
      {milliseconds(-300), "-300ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

TEST(DurationMillisTest, KeepsFractionsOnlyWhenPresent) {
  EXPECT_EQ(DurationMillis(seconds(3)), 3000.0);
  EXPECT_EQ(DurationMillis(microseconds(1500)), 1.5);
}

}  // namespace
}  // namespace ovel::base

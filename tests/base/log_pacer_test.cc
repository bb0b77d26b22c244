/*
 * Tests LogPacer, which allows at most one line per pace for repeated events. The first event is
 * answered at once and later events inside the pace are counted. The next event a pace after the
 * last line then carries the count and the distinct causes. Due and TakeIfDue let a caller emit
 * counted events from a timer, and Flush writes whatever is counted regardless of pace.
 */
#include "base/log_pacer.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

using namespace std::chrono_literals;
using Line = LogPacer::Line;

// One event: a cause at an offset from the start.
struct Event {
  std::chrono::milliseconds at;
  const char* cause;
};

struct PaceCase {
  const char* name;
  std::vector<Event> events;
  // The lines Add answered, in order, each with the offset it came at.
  std::vector<std::pair<std::chrono::milliseconds, Line>> lines;
};

class LogPacerTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(LogPacerTest, WritesTheFirstAtOnceThenAtMostOneLineAPaceWithTheCount) {
  // Time point zero serves as the start; only the offsets matter.
  const TimePoint start{};
  LogPacer pacer(1s);
  std::vector<std::pair<std::chrono::milliseconds, Line>> got;
  for (const Event& e : GetParam().events) {
    if (auto line = pacer.Add(e.cause, start + e.at)) got.emplace_back(e.at, *line);
  }
  ASSERT_EQ(got.size(), GetParam().lines.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, GetParam().lines[i].first) << i;
    EXPECT_EQ(got[i].second.count, GetParam().lines[i].second.count) << i;
    EXPECT_EQ(got[i].second.causes, GetParam().lines[i].second.causes) << i;
  }
}

// In the third case the line at 1000 ms counts every event since the last line, itself included:
// 100, 200 and 1000 ms give 3 with causes full and gone, and 1500 and 2000 ms then give 2.
INSTANTIATE_TEST_SUITE_P(
    Floods, LogPacerTest,
    ::testing::Values(
        PaceCase{"One", {{0ms, "full"}}, {{0ms, Line{1, {"full"}}}}},
        PaceCase{"AFloodWithinASecondWaits",
                 {{0ms, "full"}, {100ms, "full"}, {200ms, "gone"}, {999ms, "full"}},
                 {{0ms, Line{1, {"full"}}}}},
        PaceCase{"TheNextAfterASecondCarriesTheCountAndCauses",
                 {{0ms, "full"}, {100ms, "full"}, {200ms, "gone"}, {1000ms, "full"},
                  {1500ms, "full"}, {2000ms, "full"}},
                 {{0ms, Line{1, {"full"}}},
                  {1000ms, Line{3, {"full", "gone"}}},
                  {2000ms, Line{2, {"full"}}}}},
        PaceCase{"EventsFarApartAreEachWrittenAtOnce",
                 {{0ms, "a"}, {5000ms, "b"}, {9000ms, "c"}},
                 {{0ms, Line{1, {"a"}}}, {5000ms, Line{1, {"b"}}}, {9000ms, Line{1, {"c"}}}}}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

TEST(LogPacer, CountedEventsAreDueAPaceAfterTheLastLineAndFlushedAtTheEnd) {
  const TimePoint start{};
  LogPacer pacer(1s);
  EXPECT_FALSE(pacer.Due());
  ASSERT_TRUE(pacer.Add("full", start));
  EXPECT_FALSE(pacer.Due()) << "nothing waits";
  EXPECT_FALSE(pacer.Add("full", start + 300ms));
  // The waiting event is due one pace after the last line at 0, not one pace after its own arrival
  // at 300 ms.
  EXPECT_EQ(pacer.Due(), start + 1s);
  EXPECT_FALSE(pacer.TakeIfDue(start + 999ms));
  auto due = pacer.TakeIfDue(start + 1s);
  ASSERT_TRUE(due);
  // The count holds only the event at 300 ms.
  EXPECT_EQ(due->count, 1u);
  EXPECT_FALSE(pacer.TakeIfDue(start + 5s)) << "nothing left";

  // This event is within a pace of the line taken at 1 s, so it is counted rather than written.
  EXPECT_FALSE(pacer.Add("full", start + 1200ms));
  auto flushed = pacer.Flush(start + 1300ms);
  ASSERT_TRUE(flushed) << "the end writes what is counted, whatever the pace";
  EXPECT_EQ(flushed->count, 1u);
  // Flush empties the count, so a second flush has nothing to write.
  EXPECT_FALSE(pacer.Flush(start + 1400ms));
}

}  // namespace
}  // namespace ovel::base

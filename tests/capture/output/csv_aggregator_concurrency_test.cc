/*
 * Checks that CsvAggregator keeps every row exactly once when appends, explicit flushes and its
 * own periodic flusher run at the same time, and that Start and Stop follow their contract. rowsOf
 * reads every segment of one kind, checks each file's header and counts the remaining lines by
 * their text. waitForFiles polls in real time, because the flusher writes on its own thread even
 * though a ManualClock decides when it fires.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "capture/log_recorder.h"
#include "capture/output/csv_aggregator.h"
#include "capture/output/csv_format.h"
#include "support/temp_dir.h"

namespace ovel::capture::output {
namespace {

using namespace std::chrono_literals;
using ::ovel::testing::TempDir;

// A fixed base time that every row is offset from, by milliseconds or seconds.
const base::WallTime kStart = base::WallTime(1709630102000ms);

// Every row of every segment of a kind, checking the header of each file.
std::map<std::string, int> rowsOf(const TempDir& dir, const std::string& kind,
                                  std::string_view header) {
  // Keying on the line text turns a duplicated row into a count of 2 and a lost row into a missing
  // key; with unique ids, the map's size and counts together prove exactly-once.
  std::map<std::string, int> rows;
  for (const std::string& name : dir.List(kind)) {
    // A leftover ".tmp" here would be a segment caught before it was published, or one that was
    // never cleaned up.
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    auto content = base::ReadFile(dir / (kind + "/" + name));
    EXPECT_TRUE(content.ok()) << name;
    if (!content.ok()) continue;
    std::istringstream in(*content);
    std::string line;
    // The first line is consumed as the header, so it is never counted as a row.
    std::getline(in, line);
    EXPECT_EQ(line, header) << name;
    while (std::getline(in, line)) ++rows[line];
  }
  return rows;
}

// Waits in real time (bounded) until the folder holds n entries.
bool waitForFiles(const TempDir& dir, const std::string& kind, size_t n) {
  // 1000 rounds of 10ms bound the wait at about ten seconds, so a flusher that never writes fails
  // the test instead of hanging it.
  for (int i = 0; i < 1000; ++i) {
    if (dir.List(kind).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CsvAggregatorConcurrencyTest, ConcurrentAppendsAndFlushesLoseAndDuplicateNoRow) {
  TempDir dir;
  testing::LogRecorder log;
  CsvAggregator agg(CsvAggregatorOptions{dir.Path(), 600s, log.Logger()});
  constexpr int kThreads = 4;
  constexpr int kRows = 300;
  // Counts the appenders still running; the flushers loop until it reaches zero, so flushes
  // overlap the whole append phase.
  std::atomic<int> appending{kThreads};
  {
    // Each jthread joins in its destructor, so leaving this block waits for all six threads before
    // the final Flush.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          // Equal times across threads, so concurrent segments often share a span.
          const base::WallTime when = kStart + std::chrono::milliseconds(i / 50);
          // "t-i" is unique across threads (thread 2, row 7 gives "2-7"), so each expected row
          // text occurs exactly once.
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          agg.AppendUserAction(when, "u" + id);
          agg.AppendScreenshotMetadata(when, "m" + id);
        }
        --appending;
      });
    }
    // Two flushers make flushes race each other as well as the appends.
    for (int f = 0; f < 2; ++f) {
      threads.emplace_back([&] {
        while (appending > 0) agg.Flush();
      });
    }
  }
  // Writes rows appended after a flusher's last pass, which the flushers can miss once the counter
  // reaches zero.
  agg.Flush();

  auto actions = rowsOf(dir, "UserActions", kUserActionsHeader);
  auto meta = rowsOf(dir, "ScreenshotMetadata", kScreenshotMetadataHeader);
  EXPECT_EQ(actions.size(), static_cast<size_t>(kThreads * kRows));
  EXPECT_EQ(meta.size(), static_cast<size_t>(kThreads * kRows));
  for (auto& [row, n] : actions) EXPECT_EQ(n, 1) << row;
  for (auto& [row, n] : meta) EXPECT_EQ(n, 1) << row;
  EXPECT_TRUE(log.WithMessage("CSV flush failed").empty());
}

TEST(CsvAggregatorConcurrencyTest, FlusherWritesEveryPeriodAndOnceMoreOnStop) {
  TempDir dir;
  base::ManualClock clock;
  // A ManualClock means the 60s flusher fires only when the test advances it; std::nullopt leaves
  // the aggregator without a logger.
  CsvAggregator agg(CsvAggregatorOptions{dir.Path(), 60s, std::nullopt, &clock});
  agg.Start();
  agg.Start();  // no second flusher
  agg.AppendUserAction(kStart, "first");
  // Waits until the flusher has armed its timer; advancing before that could move the clock past a
  // timer that does not exist yet.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  ASSERT_TRUE(waitForFiles(dir, "UserActions", 1));

  agg.AppendUserAction(kStart + 5s, "second");
  // Stop flushes once more, so "second" gets its own segment, which is why two files are expected.
  agg.Stop();
  auto rows = rowsOf(dir, "UserActions", kUserActionsHeader);
  EXPECT_EQ(rows, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
  EXPECT_EQ(dir.List("UserActions").size(), 2u);

  agg.Stop();  // a second Stop does nothing
  // A Start after Stop runs again, and the next Stop writes a third segment.
  agg.Start();  // and the aggregator can run again
  agg.AppendUserAction(kStart + 9s, "third");
  agg.Stop();
  EXPECT_EQ(dir.List("UserActions").size(), 3u);
}

TEST(CsvAggregatorConcurrencyTest, NonPositivePeriodFlushesEveryMinute) {
  TempDir dir;
  base::ManualClock clock;
  // A period of 0s still flushes; the test expects a file only once 60s in all have passed.
  CsvAggregator agg(CsvAggregatorOptions{dir.Path(), 0s, std::nullopt, &clock});
  agg.Start();
  agg.AppendUserAction(kStart, "row");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59s);
  clock.Advance(1s);
  EXPECT_TRUE(waitForFiles(dir, "UserActions", 1));
  agg.Stop();
}

}  // namespace
}  // namespace ovel::capture::output

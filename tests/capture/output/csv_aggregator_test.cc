/*
 * Checks what a CsvAggregator flush puts on disk and logs, using a temporary folder and a manual
 * clock. It covers segment names built from the earliest and latest row times, rows sorted by
 * time, file and folder modes, one segment per kind with UserActions first, the order of folder
 * syncs, names that never replace an existing file, rows kept and retried after I/O failures, a
 * bound on kept rows with counted warnings, and how write errors are classified by errno. The
 * fixture's Make can inject a write function that stands between the aggregator and its TempFile
 * to simulate failures.
 */
#include "capture/output/csv_aggregator.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/file_publish.h"
#include "base/files.h"
#include "capture/log_recorder.h"
#include "capture/output/csv_format.h"
#include "support/temp_dir.h"

namespace ovel::capture::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::LogRecorder;
using ::ovel::testing::TempDir;

// Builds a WallTime on one fixed UTC day, so expected names can be written by hand: at(10, 0, 1,
// 500) appears in a name as T100001500Z.
base::WallTime at(int h, int m, int s, int ms) {
  return sys_days{2024y / 3 / 5} + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
}

class CsvAggregatorTest : public ::testing::Test {
 protected:
  // A null write keeps the default write; otherwise the hook gets the temporary file and the whole
  // segment bytes, and the error it returns counts as the write's result.
  CsvAggregator Make(std::function<base::Error(TempFile&, std::string_view)> write = nullptr) {
    return CsvAggregator(CsvAggregatorOptions{dir_.Path(), 600s, log_.Logger(), &clock_,
                                              std::move(write)});
  }
  std::string Read(const std::string& rel) {
    auto r = base::ReadFile(dir_ / rel);
    EXPECT_TRUE(r.ok()) << rel;
    // An unreadable file yields "" after the failed expectation, so the comparison that follows
    // fails visibly instead of crashing.
    return r.ok() ? *r : "";
  }

  TempDir dir_;
  base::ManualClock clock_;
  LogRecorder log_;
};

TEST_F(CsvAggregatorTest, RowsAreWrittenInTimeOrderUnderTheirSpan) {
  CsvAggregator agg = Make();
  agg.AppendUserAction(at(10, 0, 5, 0), "MouseUp,c");
  agg.AppendUserAction(at(10, 0, 1, 500), "MouseUp,a");
  agg.AppendUserAction(at(10, 0, 3, 250), "MouseUp,b");
  agg.Flush();

  // The span runs from the earliest row (1.500s) to the latest (5.000s), whatever the order of the
  // appends, and the rows are sorted by time.
  const std::string name = "UserActions_20240305T100001500Z-20240305T100005000Z.csv";
  ASSERT_EQ(dir_.List("UserActions"), std::vector<std::string>{name});
  EXPECT_EQ(Read("UserActions/" + name),
            std::string(kUserActionsHeader) + "\nMouseUp,a\nMouseUp,b\nMouseUp,c\n");
  EXPECT_TRUE(dir_.List("ScreenshotMetadata").empty());

  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "UserActions/" + name).c_str(), &st), 0);
  // A segment is readable only by its owner (0600), and its folder is created 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "UserActions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto lines = log_.WithMessage("CSV flushed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"], name);
  EXPECT_EQ(lines[0]["kind"], "UserActions");
  // One "CSV flushed" line per written segment, carrying the file name, kind and row count.
  EXPECT_EQ(lines[0]["rows"], 3);
}

TEST_F(CsvAggregatorTest, OnlyKindsWithRowsGetASegmentUserActionsFirst) {
  CsvAggregator agg = Make();
  agg.AppendScreenshotMetadata(at(9, 15, 2, 42), "meta");
  agg.Flush();
  // A single row gives a segment whose start and end stamps are equal.
  const std::string name = "ScreenshotMetadata_20240305T091502042Z-20240305T091502042Z.csv";
  ASSERT_EQ(dir_.List("ScreenshotMetadata"), std::vector<std::string>{name});
  EXPECT_EQ(Read("ScreenshotMetadata/" + name), std::string(kScreenshotMetadataHeader) + "\nmeta\n");
  EXPECT_TRUE(dir_.List("UserActions").empty());

  agg.AppendScreenshotMetadata(at(9, 16, 0, 0), "m2");
  agg.AppendUserAction(at(9, 16, 0, 0), "u2");
  agg.Flush();
  auto flushed = log_.WithMessage("CSV flushed");
  // One line comes from the first flush and two from the second; within a flush UserActions is
  // written before ScreenshotMetadata.
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[1]["kind"], "UserActions");
  EXPECT_EQ(flushed[2]["kind"], "ScreenshotMetadata");
}

// The saver leaves its files' names to this sync: the Screenshots folder is synced before any
// metadata segment, whose rows name those files, is even begun; user actions name no file.
TEST_F(CsvAggregatorTest, TheScreenshotsFolderIsSyncedBeforeTheRowsThatNameItsFiles) {
  std::vector<std::string> synced;
  std::vector<size_t> segmentsWhenSynced;
  CsvAggregatorOptions options{dir_.Path(), 600s, log_.Logger(), &clock_, nullptr};
  // Records each synced folder and how many metadata segments exist at that moment, then does the
  // real sync.
  options.SyncFolder = [&](const std::string& folder) {
    synced.push_back(folder);
    segmentsWhenSynced.push_back(dir_.List("ScreenshotMetadata").size());
    return base::SyncFolder(folder);
  };
  // The Screenshots folder must exist for its sync to succeed, which is why no sync-failure
  // warning is expected.
  ASSERT_FALSE(base::MakeDirs(dir_ / "Screenshots", 0700));
  CsvAggregator agg(std::move(options));
  agg.AppendUserAction(at(10, 0, 1, 0), "MouseUp,a");
  agg.Flush();
  // A flush of user actions syncs only their own folder.
  EXPECT_EQ(synced, std::vector<std::string>{dir_ / "UserActions"});

  synced.clear();
  segmentsWhenSynced.clear();
  agg.AppendScreenshotMetadata(at(10, 0, 2, 0), "row");
  agg.Flush();
  EXPECT_EQ(synced, (std::vector<std::string>{dir_ / "Screenshots", dir_ / "ScreenshotMetadata"}));
  // {0, 1}: no metadata segment existed when Screenshots was synced, and the new one existed when
  // its own folder was synced after publishing.
  EXPECT_EQ(segmentsWhenSynced, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(log_.WithMessage("Failed to sync the screenshots folder").empty());
}

TEST_F(CsvAggregatorTest, FlushWithoutRowsWritesAndLogsNothing) {
  CsvAggregator agg = Make();
  agg.Flush();
  EXPECT_TRUE(dir_.List().empty());
  // An empty flush creates no folder and logs nothing at all.
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(CsvAggregatorTest, ExistingSegmentIsNeverReplaced) {
  CsvAggregator agg = Make();
  // Both candidate names are taken: end stamps 2.000s and 2.001s with the same start.
  const std::string taken = "UserActions_20240305T100001000Z-20240305T100002000Z.csv";
  const std::string alsoTaken = "UserActions_20240305T100001000Z-20240305T100002001Z.csv";
  ASSERT_FALSE(base::MakeDirs(dir_ / "UserActions", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "UserActions/" + taken, "earlier"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "UserActions/" + alsoTaken, "earlier too"));

  agg.AppendUserAction(at(10, 0, 1, 0), "first");
  agg.AppendUserAction(at(10, 0, 2, 0), "last");
  agg.Flush();

  // The end stamp moves on by one millisecond per taken name (2.000, then 2.001, then 2.002),
  // while the start stamp stays.
  const std::string moved = "UserActions_20240305T100001000Z-20240305T100002002Z.csv";
  EXPECT_EQ(dir_.List("UserActions"), (std::vector<std::string>{taken, alsoTaken, moved}));
  EXPECT_EQ(Read("UserActions/" + taken), "earlier");
  EXPECT_EQ(Read("UserActions/" + moved), std::string(kUserActionsHeader) + "\nfirst\nlast\n");
}

TEST_F(CsvAggregatorTest, RowsOfAnUnwritableFolderGoIntoTheNextSegmentOnceItCanBeWritten) {
  // A plain file where the folder should be: the one failure even root cannot write through.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "UserActions", "not a folder"));
  // The plain file makes creating the folder fail, which is reported with the cause "missing
  // path".
  CsvAggregator agg = Make();
  agg.AppendUserAction(at(10, 0, 2, 0), "b");
  agg.AppendUserAction(at(10, 0, 1, 0), "a");
  agg.AppendScreenshotMetadata(at(10, 0, 1, 0), "m");
  agg.Flush();

  auto warn = log_.WithMessage("CSV not flushed due to I/O issue. Future: consider retention/pruning.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["cause"], "missing path");
  EXPECT_EQ(warn[0]["kind"], "UserActions");
  EXPECT_EQ(warn[0]["rows"], 2);
  // The name the segment would have had, spanning the kept rows from 1.000s to 2.000s.
  EXPECT_EQ(warn[0]["file"], "UserActions_20240305T100001000Z-20240305T100002000Z.csv");
  // The failure of one kind does not stop the other kind's segment in the same flush.
  EXPECT_EQ(dir_.List("ScreenshotMetadata").size(), 1u);  // the other kind is unaffected

  agg.AppendUserAction(at(10, 0, 5, 0), "c");
  agg.Flush();  // still failing: the rows stay
  // The kept rows a and b plus the new c make 3, all still unwritten.
  EXPECT_EQ(log_.WithMessage("CSV not flushed due to I/O issue. Future: consider retention/pruning.")
                .back()["rows"],
            3);

  // Removing the blocking file lets the next flush create the folder.
  ASSERT_EQ(::unlink((dir_ / "UserActions").c_str()), 0);
  agg.AppendUserAction(at(10, 0, 9, 0), "d");
  agg.Flush();
  // One segment holds the kept and the new rows, from 1.000s to 9.000s, sorted a, b, c, d.
  const std::string name = "UserActions_20240305T100001000Z-20240305T100009000Z.csv";
  ASSERT_EQ(dir_.List("UserActions"), std::vector<std::string>{name});
  EXPECT_EQ(Read("UserActions/" + name), std::string(kUserActionsHeader) + "\na\nb\nc\nd\n");
  EXPECT_EQ(dir_.List("ScreenshotMetadata").size(), 1u) << "written rows are not written twice";

  // A further flush finds nothing to write, so no second segment appears.
  agg.Flush();
  EXPECT_EQ(dir_.List("UserActions").size(), 1u) << "nothing left over";
}

// Beyond the bound, the oldest rows go, counted in one warning at the next flush.
TEST_F(CsvAggregatorTest, KeptRowsAreBoundedByDroppingTheOldestWithACountedWarning) {
  // The hook fails the first two writes with ENOSPC and writes normally from then on.
  int failures = 2;
  CsvAggregatorOptions options{dir_.Path(), 600s, log_.Logger(), &clock_,
                               [&](TempFile& f, std::string_view bytes) {
                                 if (failures-- > 0) return base::Error::FromErrno(ENOSPC, "write");
                                 return f.Write(bytes);
                               }};
  options.MaxKeptRows = 4;
  CsvAggregator agg(std::move(options));
  constexpr const char* kDropped = "Dropped unwritten CSV rows: more than the memory bound kept";
  // r1..r3 at seconds 1..3; the first flush fails and keeps all three.
  for (int s = 1; s <= 3; ++s) agg.AppendUserAction(at(10, 0, s, 0), "r" + std::to_string(s));
  agg.Flush();  // fails: r1..r3 kept
  // Six kept rows exceed the bound of 4, so r1 and r2 go when they are appended, while the warning
  // waits for the next flush.
  for (int s = 4; s <= 6; ++s) agg.AppendUserAction(at(10, 0, s, 0), "r" + std::to_string(s));
  EXPECT_TRUE(log_.WithMessage(kDropped).empty()) << "r1 and r2 are gone, counted at the flush";
  // This flush logs the first warning (2 rows) and fails again, keeping r3..r6.
  agg.Flush();  // fails again: r3..r6 kept
  // r7 pushes out r3; the third flush logs a warning for 1 row and then writes r4..r7.
  agg.AppendUserAction(at(10, 0, 7, 0), "r7");  // r3 goes
  agg.Flush();

  auto dropped = log_.WithMessage(kDropped);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["kind"], "UserActions");
  EXPECT_EQ(dropped[0]["rows"], 2);
  EXPECT_EQ(dropped[0]["max_rows"], 4);
  EXPECT_EQ(dropped[1]["rows"], 1) << "each warning counts the rows since the last one";
  ASSERT_EQ(dir_.List("UserActions").size(), 1u);
  EXPECT_EQ(Read("UserActions/" + dir_.List("UserActions")[0]),
            std::string(kUserActionsHeader) + "\nr4\nr5\nr6\nr7\n");
}

struct WriteFailureCase {
  base::Error err;
  const char* level;
  // The exact log message expected for this error.
  const char* message;
  const char* cause;  // none for an error
};

class CsvWriteFailureTest : public CsvAggregatorTest,
                            public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(CsvWriteFailureTest, IsClassifiedByErrnoAndLeavesNoTemporary) {
  // Writes half the bytes before failing, so a partial temporary exists and must not be left
  // behind.
  CsvAggregator agg = Make([err = GetParam().err](TempFile& f, std::string_view bytes) {
    (void)f.Write(bytes.substr(0, bytes.size() / 2));
    return err;
  });
  agg.AppendUserAction(at(10, 0, 1, 0), "a");
  agg.Flush();
  auto lines = log_.WithMessage(GetParam().message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], GetParam().level);
  EXPECT_EQ(lines[0]["rows"], 1);
  if (GetParam().cause) {
    EXPECT_EQ(lines[0]["cause"], GetParam().cause);
  } else {
    // An error-level line carries no cause field.
    EXPECT_FALSE(lines[0].contains("cause"));
  }
  // Neither a published segment nor a temporary is left in the folder.
  EXPECT_TRUE(dir_.List("UserActions").empty());
}

constexpr const char* kIoWarning =
    "CSV not flushed due to I/O issue. Future: consider retention/pruning.";

// ENOSPC and EDQUOT map to "disk full", EROFS to "permission denied" and ENOENT to "missing path",
// all as warnings; EIO, and an error with no errno, are logged as errors.
INSTANTIATE_TEST_SUITE_P(
    Errors, CsvWriteFailureTest,
    ::testing::Values(
        WriteFailureCase{base::Error::FromErrno(ENOSPC, "write"), "warn", kIoWarning, "disk full"},
        WriteFailureCase{base::Error::FromErrno(EDQUOT, "write"), "warn", kIoWarning, "disk full"},
        WriteFailureCase{base::Error::FromErrno(EROFS, "write"), "warn", kIoWarning,
                         "permission denied"},
        WriteFailureCase{base::Error::FromErrno(ENOENT, "write"), "warn", kIoWarning,
                         "missing path"},
        WriteFailureCase{base::Error::FromErrno(EIO, "write"), "error", "CSV flush failed",
                         nullptr},
        // Classified by errno, not by the words of the message.
        WriteFailureCase{base::Error::New("no space left on device"), "error", "CSV flush failed",
                         nullptr}));

TEST_F(CsvAggregatorTest, WithoutLoggerSegmentsAreStillWritten) {
  // std::nullopt in place of a logger: nothing is logged, but segments are still written.
  CsvAggregator agg(CsvAggregatorOptions{dir_.Path(), 600s, std::nullopt, &clock_, nullptr});
  // An empty row is written as an empty line after the header.
  agg.AppendUserAction(at(10, 0, 1, 0), "");
  agg.Flush();
  ASSERT_EQ(dir_.List("UserActions").size(), 1u);
  EXPECT_EQ(Read("UserActions/" + dir_.List("UserActions")[0]),
            std::string(kUserActionsHeader) + "\n\n");
}

TEST_F(CsvAggregatorTest, StopWithoutStartDoesNothing) {
  CsvAggregator agg = Make();
  agg.AppendUserAction(at(10, 0, 1, 0), "a");
  // Stop without Start neither flushes nor writes; the row stays for the next Flush.
  agg.Stop();
  EXPECT_TRUE(dir_.List().empty());
  agg.Flush();
  EXPECT_EQ(dir_.List("UserActions").size(), 1u);
}

}  // namespace
}  // namespace ovel::capture::output

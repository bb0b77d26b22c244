/*
 * Table-driven tests of the CSV formatting helpers: CSVField escaping of free text, Timestamp
 * formatting, SegmentName joining a kind with two stamps, and the column counts of both headers.
 */
#include "capture/output/csv_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ovel::capture::output {
namespace {

using namespace std::chrono;

struct FieldCase {
  std::string in;
  std::string out;
};

class CSVFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CSVFieldTest, EscapesFreeText) { EXPECT_EQ(CSVField(GetParam().in), GetParam().out); }

// An empty field becomes a quoted "" pair. A leading -, =, + or @ gets an apostrophe prefix, which
// comes before any quoting ("+1,2" becomes "'+1,2" in quotes). A comma, a quote, CR or LF makes
// the whole field quoted, with inner quotes doubled. A - or = in mid-text is left alone.
INSTANTIATE_TEST_SUITE_P(
    Values, CSVFieldTest,
    ::testing::Values(FieldCase{"", "\"\""}, FieldCase{"plain title", "plain title"},
                      FieldCase{"-5", "'-5"}, FieldCase{"=SUM(A1)", "'=SUM(A1)"},
                      FieldCase{"+1", "'+1"}, FieldCase{"@cmd", "'@cmd"},
                      FieldCase{"a,b", "\"a,b\""}, FieldCase{"say \"hi\"", "\"say \"\"hi\"\"\""},
                      FieldCase{"+1,2", "\"'+1,2\""}, FieldCase{"a-b=c", "a-b=c"},
                      // Line breaks are quoted, so a title can never split or forge a row.
                      FieldCase{"line\nbreak", "\"line\nbreak\""},
                      FieldCase{"evil\r\nMouseUp,1,2", "\"evil\r\nMouseUp,1,2\""},
                      FieldCase{"cr\r", "\"cr\r\""}));

struct StampCase {
  sys_time<microseconds> t;
  const char* text;
};

class TimestampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimestampTest, IsUtcWithTruncatedMilliseconds) {
  EXPECT_EQ(Timestamp(time_point_cast<base::WallTime::duration>(GetParam().t)), GetParam().text);
}

// Milliseconds round down and never up (42900us gives 042, 999999us gives 999); before the epoch
// they round down too, so 1us before it prints as the last millisecond of the previous second.
INSTANTIATE_TEST_SUITE_P(
    Times, TimestampTest,
    ::testing::Values(
        StampCase{sys_days{2024y / 3 / 5} + 9h + 15min + 2s + 42900us, "20240305T091502042Z"},
        StampCase{sys_days{2024y / 3 / 5} + 9h + 15min + 2s + 999999us, "20240305T091502999Z"},
        StampCase{sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999500us,
                  "19691231T235959999Z"},
        StampCase{sys_days{1970y / 1 / 1} - 1us, "19691231T235959999Z"}));

TEST(SegmentNameTest, JoinsKindAndBothStamps) {
  const base::WallTime a = sys_days{2024y / 3 / 5} + 9h + 15min + 2s + 42ms;
  const base::WallTime b = sys_days{2024y / 3 / 5} + 9h + 20min + 1s + 337ms;
  // Kind, "_", start stamp, "-", end stamp, ".csv".
  EXPECT_EQ(SegmentName(kUserActionsKind, a, b),
            "UserActions_20240305T091502042Z-20240305T092001337Z.csv");
}

TEST(HeadersTest, MetadataHeaderHas28Columns) {
  // 27 commas mean 28 columns; the 6 commas of the user-actions header mean 7.
  EXPECT_EQ(std::count(kScreenshotMetadataHeader.begin(), kScreenshotMetadataHeader.end(), ','),
            27);
  EXPECT_TRUE(kScreenshotMetadataHeader.starts_with("Time,FileName,AppId_1,Visibility_1,"));
  EXPECT_NE(kScreenshotMetadataHeader.find(",WindowBottomRight_3,VirtualScreenSize,"),
            std::string_view::npos);
  EXPECT_EQ(std::count(kUserActionsHeader.begin(), kUserActionsHeader.end(), ','), 6);
}

}  // namespace
}  // namespace ovel::capture::output

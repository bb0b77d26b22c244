#include "capture/metadata_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "capture/redact/fake_rules.h"

namespace ovel::capture {
namespace {

using base::Rect;
using windows::Window;

const base::WallTime kTime =
    std::chrono::system_clock::from_time_t(1709630102) + std::chrono::milliseconds(42);
const std::string kFile = "RedactedScreenshot_20240305T091502042Z.jpeg";

Window win(uint32_t id, std::string bundle, Rect bounds, std::string title = "T",
           std::string process = "P") {
  Window w;
  w.ID = id;
  w.BundleID = std::move(bundle);
  w.Bounds = bounds;
  w.Title = std::move(title);
  w.ProcessName = std::move(process);
  return w;
}

std::vector<std::string> split(const std::string& row) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(row);
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!row.empty() && row.back() == ',') out.emplace_back();
  return out;
}

class MetadataRowTest : public ::testing::Test {
 protected:
  MetadataRowTest() : rules_(std::make_shared<redact::testing::FakeRules>()), redactor_(rules_) {
    rules_->Bundle("com.a", 11).Bundle("com.b", 12).Bundle("com.c", 13).Bundle("com.d", 14);
    rules_->Bundle("com.google.chrome", 20).Url("ok.com/x", 21);
  }
  std::string Row(const std::vector<Window>& list, Rect canvas,
                  const redact::BrowserContext* browser = nullptr,
                  windows::Point offset = {0, 0}) {
    return BuildScreenshotMetadataRow(kTime, kFile, list, browser, canvas, {1440, 900}, offset,
                                      &redactor_);
  }

  std::shared_ptr<redact::testing::FakeRules> rules_;
  redact::Redactor redactor_;
};

TEST_F(MetadataRowTest, NoAllowedWindowLeavesEveryWindowSlotEmpty) {
  EXPECT_EQ(Row({win(1, "com.nope", Rect{0, 0, 10, 10})}, Rect{0, 0, 100, 100}),
            "20240305T091502042Z," + kFile + ",,,,,,,,,,,,,,,,,,,,,,,,,(1440;900),(0;0)");
  EXPECT_EQ(BuildScreenshotMetadataRow(kTime, kFile, {win(1, "com.a", Rect{0, 0, 10, 10})},
                                       nullptr, Rect{0, 0, 100, 100}, {1, 2}, {3, 4}, nullptr),
            "20240305T091502042Z," + kFile + ",,,,,,,,,,,,,,,,,,,,,,,,,(1;2),(3;4)");
}

TEST_F(MetadataRowTest, WritesEveryFieldOfAChosenWindow) {
  redact::BrowserContext browser;
  browser.URLs[7] = "ok.com/x?a=1,2";
  rules_->Url("ok.com/x?a=1,2", 21);
  const std::string row =
      Row({win(7, "com.google.chrome", Rect{100, 50, 900, 650}, "=SUM(A1)", "Google Chrome")},
          Rect{-1440, 0, 1440, 900}, &browser, {-1440, 0});
  EXPECT_EQ(row, "20240305T091502042Z," + kFile +
                     ",21,100.0,'=SUM(A1),\"ok.com/x?a=1,2\",Google Chrome,com.google.chrome,"
                     "(1540;50),(2340;650),,,,,,,,,,,,,,,,,(1440;900),(-1440;0)");
}

TEST_F(MetadataRowTest, AnEmptyURLIsWrittenAsTwoQuotes) {
  const auto fields = split(Row({win(1, "com.a", Rect{0, 0, 10, 10}, "a \"b\"")}, Rect{0, 0, 10, 10}));
  ASSERT_EQ(fields.size(), 28u);
  EXPECT_EQ(fields[2], "11");
  EXPECT_EQ(fields[4], "\"a \"\"b\"\"\"");
  EXPECT_EQ(fields[5], "\"\"");
}

struct VisibilityCase {
  const char* name;
  std::vector<Window> list;
  Rect canvas;
  size_t slot;  // the slot (0 to 2) of the window whose visibility is checked
  const char* visibility;
};

class VisibilityTest : public MetadataRowTest,
                       public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(VisibilityTest, WritesTheVisiblePercentageWithOneDecimal) {
  const auto fields = split(Row(GetParam().list, GetParam().canvas));
  ASSERT_EQ(fields.size(), 28u);
  EXPECT_EQ(fields[3 + 8 * GetParam().slot], GetParam().visibility);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibilityTest,
    ::testing::Values(
        VisibilityCase{"HalfCoveredBehind",
                       {win(1, "com.a", Rect{0, 0, 100, 100}), win(2, "com.b", Rect{50, 0, 150, 100})},
                       Rect{0, 0, 200, 200}, 1, "50.0"},
        VisibilityCase{"HalfOffCanvas", {win(1, "com.a", Rect{-50, 0, 50, 10})}, Rect{0, 0, 200, 200},
                       0, "50.0"},
        VisibilityCase{"OneThird", {win(1, "com.a", Rect{0, 0, 30, 10})}, Rect{0, 0, 10, 10}, 0,
                       "33.3"},
        VisibilityCase{"TwoThirds", {win(1, "com.a", Rect{0, 0, 30, 10})}, Rect{0, 0, 20, 10}, 0,
                       "66.7"},
        VisibilityCase{"FullyCoveredStillTakesASlot",
                       {win(1, "com.nope", Rect{0, 0, 100, 100}), win(2, "com.b", Rect{10, 10, 20, 20})},
                       Rect{0, 0, 100, 100}, 0, "0.0"},
        // Areas beyond 32 bits.
        VisibilityCase{"HugeWindow", {win(1, "com.a", Rect{0, 0, 100000, 100000})},
                       Rect{0, 0, 50000, 100000}, 0, "50.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetadataRowTest, FullyCoveredNotAllowedWindowsStillCover) {
  // The front window is not allowed (not a candidate) but still hides half of the one behind.
  const auto fields = split(Row({win(1, "com.nope", Rect{0, 0, 50, 100}),
                                 win(2, "com.a", Rect{0, 0, 100, 100})},
                                Rect{0, 0, 100, 100}));
  EXPECT_EQ(fields[2], "11");
  EXPECT_EQ(fields[3], "50.0");
}

// Windows the inventory does not list (a floating panel, a sliver) still cover those behind them:
// with the covering list the row counts them by their place in the platform's list.
TEST_F(MetadataRowTest, UnlistedCoveringWindowsReduceTheVisiblePercentage) {
  Window panel = win(9, "com.nope", Rect{0, 0, 50, 100}, "SECRET");
  panel.ZOrder = 0;
  Window a = win(1, "com.a", Rect{0, 0, 100, 100});
  a.ZOrder = 1;
  Window b = win(2, "com.b", Rect{100, 0, 200, 100});
  b.ZOrder = 3;
  Window behindB = win(8, "com.nope", Rect{100, 0, 150, 100});  // behind b: covers nothing of it
  behindB.ZOrder = 4;
  const std::vector<Window> covering = {panel, a, b, behindB};
  const std::string row = BuildScreenshotMetadataRow(kTime, kFile, {a, b}, nullptr,
                                                     Rect{0, 0, 400, 400}, {1440, 900}, {0, 0},
                                                     &redactor_, &covering);
  const std::vector<std::string> f = split(row);
  EXPECT_EQ(f[3], "50.0");
  EXPECT_EQ(f[11], "100.0");
  EXPECT_EQ(row.find("SECRET"), std::string::npos);
}

TEST_F(MetadataRowTest, OnlyTheFirstThreeAllowedWindowsInListOrderAppear) {
  const auto fields =
      split(Row({win(1, "com.a", Rect{0, 0, 10, 10}), win(2, "com.nope", Rect{0, 0, 5, 5}),
                 win(3, "com.b", Rect{20, 0, 30, 10}), win(4, "com.c", Rect{40, 0, 50, 10}),
                 win(5, "com.d", Rect{0, 50, 100, 100})},
                Rect{0, 0, 100, 100}));
  ASSERT_EQ(fields.size(), 28u);
  EXPECT_EQ(fields[2], "11");
  EXPECT_EQ(fields[10], "12");
  EXPECT_EQ(fields[18], "13");
}

TEST_F(MetadataRowTest, WindowsWithoutAreaAreSkipped) {
  const auto fields = split(Row({win(1, "com.a", Rect{0, 0, 0, 10}), win(2, "com.b", Rect{0, 0, 10, 10})},
                                Rect{0, 0, 100, 100}));
  EXPECT_EQ(fields[2], "12");
}

struct VisibleCase {
  const char* name;
  int index;
  std::vector<Window> list;
  Rect canvas;
  bool visible;
};

class IsWindowVisibleTest : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(IsWindowVisibleTest, AsksWhetherAnyPartShows) {
  EXPECT_EQ(isWindowVisible(GetParam().index, GetParam().list, GetParam().canvas),
            GetParam().visible);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsWindowVisibleTest,
    ::testing::Values(
        VisibleCase{"MeetsCanvas", 0, {win(1, "", Rect{90, 90, 200, 200})}, Rect{0, 0, 100, 100}, true},
        VisibleCase{"OffCanvas", 0, {win(1, "", Rect{100, 0, 200, 100})}, Rect{0, 0, 100, 100}, false},
        VisibleCase{"EmptyCanvas", 0, {win(1, "", Rect{0, 0, 10, 10})}, Rect{}, false},
        VisibleCase{"IndexOutside", 1, {win(1, "", Rect{0, 0, 10, 10})}, Rect{0, 0, 100, 100}, false},
        VisibleCase{"NegativeIndex", -1, {win(1, "", Rect{0, 0, 10, 10})}, Rect{0, 0, 100, 100}, false},
        VisibleCase{"CoveredByTwo", 2,
                    {win(1, "", Rect{0, 0, 5, 10}), win(2, "", Rect{5, 0, 10, 10}),
                     win(3, "", Rect{0, 0, 10, 10})},
                    Rect{0, 0, 100, 100}, false},
        // Only the part on the canvas counts: what covers it off the canvas does not matter.
        VisibleCase{"VisibleStripLeft", 1,
                    {win(1, "", Rect{0, 0, 9, 10}), win(2, "", Rect{-50, 0, 10, 10})},
                    Rect{0, 0, 100, 100}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovel::capture

/*
 * Tests the apps view in two layers. The first is row building: filterAndSortApps turns
 * TeamApplication records into sorted AppData rows, and encodeRows turns those rows into JSON. The
 * second is the window that AppsWindowHost builds on a simulated desktop. OpenAppsView and
 * ShowAppsList only queue window work, so each window test calls RunUntilIdle before reading the
 * simulated windowing state, and checks that no windowing call ran off the main thread. The
 * fixture keeps one host across calls, which lets the reopen test see a second open refresh the
 * same window.
 */
#include "ui/apps_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_desktop.h"
#include "sync/apps_manager.h"

namespace ovel::ui {
namespace {

using platform::sim::Scene;
using platform::sim::SimDesktop;
using platform::sim::SimViewState;
using platform::sim::SimWindowState;
using sync::TeamApplication;

// Builds one record with a process list and allow access already set, so each case varies only id,
// name, metadata, bundle and description, the fields that decide whether and how a row appears.
TeamApplication app(int64_t id, std::string name, std::string metadata = "",
                    sync::OptionalStrings bundle = std::nullopt, std::string description = "") {
  TeamApplication a;
  a.AppId = id;
  a.Name = std::move(name);
  a.Metadata = std::move(metadata);
  a.Bundle = std::move(bundle);
  a.Description = std::move(description);
  a.Process = std::vector<std::string>{"proc"};
  a.Access = sync::kAccessAllow;
  return a;
}

// Reduces rows to their names, so the sort order can be checked without spelling out every column.
std::vector<std::string> names(const std::vector<AppData>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(AppsRowsTest, BuiltInRulesListNineRowsWithoutBrowsersOrProcessOnlyEntries) {
  auto rows = filterAndSortApps(sync::defaultApps());
  EXPECT_THAT(names(rows), ::testing::ElementsAre("Adobe PDF", "Excel", "Google Docs",
                                                  "Google Sheets", "Outlook", "Preview",
                                                  "Salesforce", "TextEdit", "Word"));
  // Fields the record lacks come back as "-": Excel has no description and no domain, and its
  // single bundle fills the last column.
  EXPECT_EQ(rows[1], (AppData{"Excel", "-", "-", "com.microsoft.excel"}));
}

// One table case: a label used as the test name, the input records, and the exact rows expected,
// in order.
struct RowCase {
  std::string name;
  std::vector<TeamApplication> apps;
  std::vector<AppData> want;
};

class AppsRowsCaseTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(AppsRowsCaseTest, BuildsTheRows) {
  EXPECT_EQ(filterAndSortApps(GetParam().apps), GetParam().want);
}

// Only the first record of an AppId counts, even when it is hidden: id 1 keeps Chrome, so Docs
// never shows. Hidden names match exactly, so lowercase chrome survives while Edge, Microsoft Edge
// and Internet Explorer go. Bundles join with comma and space. A row needs metadata other than "-"
// or at least one bundle. Sorting ignores case and puts an empty name first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppsRowsCaseTest,
    ::testing::Values(
        RowCase{"Empty", {}, {}},
        RowCase{"FirstOfAnAppIdWinsEvenWhenHidden",
                {app(1, "Chrome", "x.com"), app(1, "Docs", "docs.example.com"),
                 app(2, "Notes", "", std::vector<std::string>{"a.b"}),
                 app(2, "Other", "o.example.com")},
                {{"Notes", "-", "-", "a.b"}}},
        RowCase{"HiddenNamesMatchExactly",
                {app(1, "chrome", "google.com"), app(2, "Edge", "bing.com"),
                 app(3, "Microsoft Edge", "bing.com"), app(4, "Internet Explorer", "x.com")},
                {{"chrome", "-", "google.com", "-"}}},
        RowCase{"BundlesJoinedAndDescriptionKept",
                {app(1, "Mail", "", std::vector<std::string>{"com.a", "com.b"}, "Mail app")},
                {{"Mail", "Mail app", "-", "com.a, com.b"}}},
        RowCase{"DashMetadataAndNoBundleIsDropped",
                {app(1, "A", "-"), app(2, "B", "", std::vector<std::string>{}),
                 app(3, "C", "", std::nullopt)},
                {}},
        RowCase{"SortedIgnoringCase",
                {app(1, "beta", "b.com"), app(2, "Alpha", "a.com"), app(3, "", "e.com")},
                {{"", "-", "e.com", "-"}, {"Alpha", "-", "a.com", "-"}, {"beta", "-", "b.com", "-"}}}),
    [](const auto& info) { return info.param.name; });

// An empty row list encodes as an empty array rather than failing, and a quote inside a value is
// backslash-escaped so the value stays one JSON string.
TEST(AppsRowsTest, EncodesRowsWithTheFourKeysInOrder) {
  EXPECT_EQ(*encodeRows({}), "[]");
  EXPECT_EQ(*encodeRows({{"A \"q\"", "-", "a.com", "x, y"}}),
            R"([{"name":"A \"q\"","description":"-","domain":"a.com","bundle":"x, y"}])");
  // Invalid UTF-8 from the server still reaches the window, with a replacement character.
  auto odd = encodeRows({{"bad\xff", "-", "-", "b"}});
  // The bad byte does not make the encode fail; the check then looks for the replacement right
  // after the readable prefix.
  ASSERT_TRUE(odd.ok());
  EXPECT_NE(odd->find("bad\xef\xbf\xbd"), std::string::npos);
}

// Wires a simulated desktop, driven by a manual clock, to an AppsWindowHost. The members are
// declared in the order the constructor needs them: desktop_ uses clock_, platform_ comes from
// desktop_, and host_ takes platform_'s dispatch and windowing.
class AppsWindowTest : public ::testing::Test {
 protected:
  AppsWindowTest()
      : desktop_(Scene{}, SimDesktop::Options{&clock_}), platform_(desktop_.GetPlatform()),
        host_(*platform_.dispatch, *platform_.windowing) {}

  std::vector<SimWindowState> windows() { return desktop_.Windowing().Windows(); }
  // Returns the first subview of the given kind; throwing turns a missing view into a test failure
  // instead of a bad reference.
  static const SimViewState& view(const SimWindowState& w, SimViewState::Kind kind) {
    for (const auto& v : w.Subviews)
      if (v.Type == kind) return v;
    throw std::runtime_error("no such view");
  }

  base::ManualClock clock_;
  SimDesktop desktop_;
  platform::Platform platform_;
  AppsWindowHost host_;
};

// OpenAppsView returns no error but creates nothing at once: the window appears only after the
// desktop drains its queue, and none of that work ran off the main thread.
TEST_F(AppsWindowTest, WindowWorkWaitsForTheMainQueue) {
  ASSERT_FALSE(OpenAppsView({app(1, "Docs", "docs.example.com")}, host_));
  EXPECT_TRUE(windows().empty());
  desktop_.RunUntilIdle();
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_EQ(desktop_.Windowing().OffMainThreadCalls(), 0);
}

// The default rules give the same nine rows as the first test; the table shows while the
// empty-state label exists but stays hidden.
TEST_F(AppsWindowTest, BuildsTheTableWindowAndShowsTheRows) {
  ASSERT_FALSE(OpenAppsView(sync::defaultApps(), host_));
  desktop_.RunUntilIdle();
  auto ws = windows();
  ASSERT_EQ(ws.size(), 1u);
  const auto& w = ws[0];
  EXPECT_EQ(w.Title, "Applications Analyzed");
  EXPECT_EQ(w.ContentRect, (platform::RectD{0, 0, 700, 500}));
  EXPECT_EQ(w.StyleMask, 15u);
  EXPECT_EQ(w.Backing, 2);
  EXPECT_FALSE(w.Deferred);
  EXPECT_FALSE(w.ReleasedWhenClosed);
  EXPECT_TRUE(w.Centered);
  EXPECT_TRUE(w.Visible);
  EXPECT_TRUE(w.Key);
  EXPECT_EQ(desktop_.Windowing().Activations(), 1);

  const auto& scroll = view(w, SimViewState::Kind::kScrollView);
  EXPECT_FALSE(scroll.Hidden);
  EXPECT_TRUE(scroll.VerticalScroller);
  EXPECT_EQ(scroll.AutoresizingMask, 18u);
  const auto& table = view(w, SimViewState::Kind::kTableView);
  EXPECT_TRUE(table.AlternatingRows);
  EXPECT_EQ(table.RowHeight, 24);
  ASSERT_EQ(table.Columns.size(), 4u);
  EXPECT_EQ(table.Columns[0].Identifier, "Name");
  EXPECT_EQ(table.Columns[0].HeaderTitle, "App Name");
  EXPECT_EQ(table.Columns[0].Width, 180);
  EXPECT_EQ(table.Columns[1].Width, 300);
  EXPECT_EQ(table.Columns[3].HeaderTitle, "Bundle");
  // Cells holds one string vector per row, in filterAndSortApps order, so index 1 is Excel again.
  ASSERT_EQ(table.Cells.size(), 9u);
  EXPECT_EQ(table.Cells[1], (std::vector<std::string>{"Excel", "-", "-", "com.microsoft.excel"}));

  const auto& label = view(w, SimViewState::Kind::kTextField);
  EXPECT_TRUE(label.Hidden);
  EXPECT_TRUE(label.CenteredInContent);
  EXPECT_EQ(label.Text,
            "No applications configured.\n\nContact your administrator to configure tracked "
            "applications.");
  EXPECT_EQ(label.Alignment, platform::TextAlignment::kCenter);
  EXPECT_FALSE(label.Editable || label.Selectable || label.Bezeled || label.DrawsBackground);
  EXPECT_EQ(label.TextColor, platform::SystemColor::kSecondaryLabel);
  EXPECT_EQ(label.FontSize, 14);
  EXPECT_EQ(desktop_.Windowing().OffMainThreadCalls(), 0);
}

// Closing only hides the window, since it is not released when closed. Opening again with no apps
// reuses it, brings it to the front a second time, and swaps the table for the empty label.
TEST_F(AppsWindowTest, OpeningAgainRefreshesTheOneWindowAndBringsItBack) {
  ASSERT_FALSE(OpenAppsView({app(1, "Docs", "docs.example.com")}, host_));
  desktop_.RunUntilIdle();
  desktop_.Windowing().CloseWindow(0);
  ASSERT_FALSE(windows()[0].Visible);

  ASSERT_FALSE(OpenAppsView({}, host_));
  desktop_.RunUntilIdle();
  auto ws = windows();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws[0].Visible);
  EXPECT_EQ(ws[0].OrderFrontCount, 2);
  EXPECT_EQ(desktop_.Windowing().Activations(), 2);
  EXPECT_TRUE(view(ws[0], SimViewState::Kind::kScrollView).Hidden);
  EXPECT_FALSE(view(ws[0], SimViewState::Kind::kTextField).Hidden);
}

// One raw JSON input for ShowAppsList, where null is allowed, and the table it should yield.
struct JsonCase {
  std::string name;
  const char* json;
  std::vector<std::vector<std::string>> cells;  // empty: the empty label shows
};

// Combines the window fixture with parameters, so each JSON case gets a fresh desktop and host.
class ShowAppsListTest : public AppsWindowTest, public ::testing::WithParamInterface<JsonCase> {};

// The scroll view and the label are always in opposite states, so one pair of checks covers both;
// cells are compared only when a table is expected.
TEST_P(ShowAppsListTest, ParsesWhatItCanAndShowsTheEmptyLabelOtherwise) {
  host_.ShowAppsList(GetParam().json);
  desktop_.RunUntilIdle();
  auto ws = windows();
  ASSERT_EQ(ws.size(), 1u);
  const auto& want = GetParam().cells;
  EXPECT_EQ(view(ws[0], SimViewState::Kind::kScrollView).Hidden, want.empty());
  EXPECT_EQ(view(ws[0], SimViewState::Kind::kTextField).Hidden, !want.empty());
  if (!want.empty()) {
    EXPECT_EQ(view(ws[0], SimViewState::Kind::kTableView).Cells, want);
  }
}

// Null, truncated, non-array and invalid UTF-8 input each give no rows and the empty label. Inside
// a valid array, non-object items are skipped and missing members become an empty name or "-", so
// an object with only a domain still makes a row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShowAppsListTest,
    ::testing::Values(
        JsonCase{"Null", nullptr, {}},
        JsonCase{"Malformed", "[{\"name\":", {}},
        JsonCase{"NotAnArray", R"({"name":"A"})", {}},
        JsonCase{"InvalidUtf8", "[{\"name\":\"\xff\"}]", {}},
        JsonCase{"SkipsNonObjectsAndFillsMissingMembers",
                 R"([1, "x", {"domain":"d.com"}, {"name":"N","description":"D","bundle":"b"}])",
                 {{"", "-", "d.com", "-"}, {"N", "D", "-", "b"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ovel::ui

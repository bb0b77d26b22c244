/*
 * Checks that the simulated windowing builds a window, scroll view and table from main-queue code,
 * that the table reads its data source when reloaded, and that calls made off the main thread are
 * counted. Cells supplies two rows whose values join the column and row number.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/clock.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {
namespace {

class Cells final : public TableDataSource {
 public:
  int64_t NumberOfRows() override { return 2; }
  // Column "A", row 0 gives "A0".
  std::string ObjectValue(const std::string& column, int64_t row) override {
    return column + std::to_string(row);
  }
};

TEST(SimWindowingTest, TableReadsItsDataSourceOnReloadAndCountsOffMainThreadCalls) {
  base::ManualClock clock;
  SimDesktop desktop(Scene{}, SimDesktop::Options{&clock});
  Platform p = desktop.GetPlatform();
  auto cells = std::make_shared<Cells>();

  // From the test thread, which does not serve the main queue: every call counts.
  auto w = p.windowing->CreateWindow(RectD{0, 0, 300, 200}, kWindowStyleTitled, 2, false);
  // CreateWindow from the test thread is the one off-main call.
  EXPECT_EQ(desktop.Windowing().OffMainThreadCalls(), 1);

  p.dispatch->MainQueue()->Async([&] {
    auto scroll = p.windowing->CreateScrollView(w->ContentBounds());
    auto table = p.windowing->CreateTableView(scroll->ContentBounds());
    table->SetDataSource(cells);
    table->AddTableColumn(TableColumn{"A", "a", 10});
    table->AddTableColumn(TableColumn{"B", "b", 10});
    scroll->SetDocumentView(table);
    w->AddSubview(scroll);
    table->ReloadData();
    w->MakeKeyAndOrderFront();
  });
  // The Async task runs only when RunUntilIdle serves the main queue; its calls are on the main
  // thread, so the count stays 1.
  desktop.RunUntilIdle();
  EXPECT_EQ(desktop.Windowing().OffMainThreadCalls(), 1);

  auto ws = desktop.Windowing().Windows();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_TRUE(ws[0].Visible);
  ASSERT_EQ(ws[0].Subviews.size(), 2u);  // the scroll view, then its table
  EXPECT_EQ(ws[0].Subviews[0].Frame, (RectD{0, 0, 300, 200}));
  EXPECT_EQ(ws[0].Subviews[1].Cells,
            (std::vector<std::vector<std::string>>{{"A0", "B0"}, {"A1", "B1"}}));
  EXPECT_EQ(ws[0].Subviews[1].Loads, 1);

  desktop.Windowing().CloseWindow(0);
  EXPECT_FALSE(desktop.Windowing().Windows()[0].Visible);
}

}  // namespace
}  // namespace ovel::platform::sim

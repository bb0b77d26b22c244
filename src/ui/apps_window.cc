// The native side of the allowed-applications window: rows parsed from JSON, and the one window
// with its table, built and updated on the main thread only.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/apps_view.h"

namespace ovel::ui {
namespace {

// A row as the table sees it: column identifier → text.
using Row = std::map<std::string, std::string>;

constexpr char kEmptyText[] =
    "No applications configured.\n\nContact your administrator to configure tracked applications.";

// The window and the data source of its table. Touched on the main thread only.
class AppsWindow final : public platform::TableDataSource,
                         public std::enable_shared_from_this<AppsWindow> {
 public:
  static std::shared_ptr<AppsWindow> Build(platform::Windowing& windowing) {
    auto w = std::shared_ptr<AppsWindow>(new AppsWindow());
    w->build(windowing);
    return w;
  }

  void updateWithData(std::vector<Row> rows) {
    appsData = std::move(rows);
    scrollView->SetHidden(appsData.empty());
    emptyLabel->SetHidden(!appsData.empty());
    if (!appsData.empty()) tableView->ReloadData();
  }

  void bringToFront() { window->MakeKeyAndOrderFront(); }

  int64_t NumberOfRows() override { return static_cast<int64_t>(appsData.size()); }

  std::string ObjectValue(const std::string& column, int64_t row) override {
    if (row < 0 || row >= NumberOfRows()) return "";
    const Row& r = appsData[static_cast<size_t>(row)];
    auto it = r.find(column);
    return it == r.end() ? "" : it->second;
  }

 private:
  AppsWindow() = default;

  void build(platform::Windowing& windowing) {
    using namespace platform;
    window = windowing.CreateWindow(RectD{0, 0, 700, 500},
                                    kWindowStyleTitled | kWindowStyleClosable |
                                        kWindowStyleMiniaturizable | kWindowStyleResizable,
                                    kBackingStoreBuffered, false);
    window->SetTitle("Applications Analyzed");
    window->SetReleasedWhenClosed(false);  // closing only hides it; the next open shows it again
    window->Center();

    scrollView = windowing.CreateScrollView(window->ContentBounds());
    scrollView->SetHasVerticalScroller(true);
    scrollView->SetAutoresizingMask(kViewWidthSizable | kViewHeightSizable);

    tableView = windowing.CreateTableView(scrollView->ContentBounds());
    tableView->SetDataSource(weak_from_this());
    tableView->SetUsesAlternatingRowBackgroundColors(true);
    tableView->SetRowHeight(24);
    for (const TableColumn& c : {TableColumn{"Name", "App Name", 180},
                                 TableColumn{"Description", "Description", 300},
                                 TableColumn{"Domain", "Domain", 200},
                                 TableColumn{"Bundle", "Bundle", 200}})
      tableView->AddTableColumn(c);
    scrollView->SetDocumentView(tableView);
    window->AddSubview(scrollView);

    emptyLabel = windowing.CreateTextField(RectD{0, 0, 400, 60});
    emptyLabel->SetStringValue(kEmptyText);
    emptyLabel->SetAlignment(TextAlignment::kCenter);
    emptyLabel->SetBezeled(false);
    emptyLabel->SetDrawsBackground(false);
    emptyLabel->SetEditable(false);
    emptyLabel->SetSelectable(false);
    emptyLabel->SetTextColor(SystemColor::kSecondaryLabel);
    emptyLabel->SetSystemFont(14);
    // Constraints need both views in one hierarchy, so the label is added first.
    window->AddSubview(emptyLabel);
    window->CenterInContentView(emptyLabel);
  }

  std::shared_ptr<platform::Window> window;
  std::vector<Row> appsData;
  std::shared_ptr<platform::ScrollView> scrollView;
  std::shared_ptr<platform::TableView> tableView;
  std::shared_ptr<platform::TextField> emptyLabel;
};

// The text of member key of an element, or fallback when it is missing or not text.
std::string member(const nlohmann::json& element, const char* key, const char* fallback) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<Row> parseRows(const char* json) {
  std::vector<Row> rows;
  if (!json) return rows;
  // Malformed input (invalid UTF-8 included) yields a discarded value: no rows.
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return rows;
  for (const auto& element : parsed) {
    if (!element.is_object()) continue;
    rows.push_back(Row{{"Name", member(element, "name", "")},
                       {"Description", member(element, "description", "-")},
                       {"Domain", member(element, "domain", "-")},
                       {"Bundle", member(element, "bundle", "-")}});
  }
  return rows;
}

}  // namespace

struct AppsWindowHost::State {
  platform::Dispatch& dispatch;
  platform::Windowing& windowing;
  std::shared_ptr<AppsWindow> window;  // main thread only; built once, kept for the process

  void showWindowOnMainThread(std::vector<Row> rows) {
    if (!window) window = AppsWindow::Build(windowing);
    window->updateWithData(std::move(rows));
    window->bringToFront();
    windowing.ActivateIgnoringOtherApps(true);
  }
};

AppsWindowHost::AppsWindowHost(platform::Dispatch& dispatch, platform::Windowing& windowing)
    : state_(std::make_shared<State>(State{dispatch, windowing, nullptr})) {}

AppsWindowHost::~AppsWindowHost() = default;

void AppsWindowHost::ShowAppsList(const char* json) {
  auto rows = parseRows(json);
  state_->dispatch.MainQueue()->Async([state = state_, rows = std::move(rows)]() mutable {
    state->showWindowOnMainThread(std::move(rows));
  });
}

}  // namespace ovel::ui

/*
 * Simulates window and view creation for tests: windows and views record each setter into state
 * that a test reads back as snapshots. Everything made by one SimWindowing shares one Shared
 * block. Its mutex guards every window and view field, and its atomic counts calls made off the
 * main thread. SimWindowing keeps each window it creates so that Windows() can snapshot them,
 * while a view lives only as long as the product, a window or a scroll view holds it. A table
 * reload asks its data source with no lock held.
 */
#include "platform/sim/sim_windowing.h"

namespace ovel::platform::sim {

struct SimWindowing::Shared {
  SimDispatch* dispatch = nullptr;
  // Atomic because touch bumps it before mu is taken.
  std::atomic<int> off_main{0};
  mutable std::mutex mu;
  int activations = 0;  // guarded by mu

  void touch() {
    // Every call the product makes runs touch first, so OffMainThreadCalls counts the calls made
    // on any thread other than the main one.
    if (!dispatch->IsMainThread()) ++off_main;
  }
};

namespace {

using Shared = SimWindowing::Shared;

// The state common to every simulated view; the view's fields are guarded by shared->mu.
class SimViewBase {
 public:
  SimViewBase(std::shared_ptr<Shared> shared, SimViewState::Kind kind, RectD frame)
      : shared_(std::move(shared)) {
    state_.Type = kind;
    state_.Frame = frame;
  }
  virtual ~SimViewBase() = default;

  // Appends this view's state, then its document view's.
  virtual void snapshot(std::vector<SimViewState>& out) const { out.push_back(state_); }
  // Called by SimWindow::CenterInContentView while shared->mu is already held, so it takes no
  // lock.
  void centre() { state_.CenteredInContent = true; }

 protected:
  // Counts an off-main call, then applies f to the state under the shared lock; f must not lock mu
  // again, since std::mutex is not recursive.
  template <typename F>
  void edit(F f) {
    shared_->touch();
    std::lock_guard lock(shared_->mu);
    f(state_);
  }
  RectD frame() const {
    std::lock_guard lock(shared_->mu);
    return state_.Frame;
  }

  std::shared_ptr<Shared> shared_;
  SimViewState state_;
};

// Recovers the simulated base of a view the product hands back.
SimViewBase* simBase(const std::shared_ptr<View>& view) {
  // Null for a null view or for any view not built on SimViewBase.
  return dynamic_cast<SimViewBase*>(view.get());
}

class SimTable final : public TableView, public SimViewBase {
 public:
  SimTable(std::shared_ptr<Shared> s, RectD f)
      : SimViewBase(std::move(s), SimViewState::Kind::kTableView, f) {}
  RectD Frame() const override { return frame(); }
  void SetHidden(bool h) override { edit([&](SimViewState& s) { s.Hidden = h; }); }
  void SetDataSource(std::weak_ptr<TableDataSource> source) override {
    // HasDataSource records only whether the source was alive when it was set; the table keeps the
    // source weakly and never owns it.
    edit([&](SimViewState& s) { s.HasDataSource = !source.expired(); });
    std::lock_guard lock(shared_->mu);
    source_ = std::move(source);
  }
  void SetUsesAlternatingRowBackgroundColors(bool on) override {
    edit([&](SimViewState& s) { s.AlternatingRows = on; });
  }
  void SetRowHeight(double points) override {
    edit([&](SimViewState& s) { s.RowHeight = points; });
  }
  void AddTableColumn(const TableColumn& column) override {
    edit([&](SimViewState& s) { s.Columns.push_back(column); });
  }
  // Copies the source and the columns under the lock, asks for rows and cells unlocked, then
  // replaces Cells and counts one load. With no live source, Cells becomes empty but the load is
  // still counted.
  void ReloadData() override {
    shared_->touch();
    std::shared_ptr<TableDataSource> source;
    std::vector<TableColumn> columns;
    {
      std::lock_guard lock(shared_->mu);
      source = source_.lock();
      columns = state_.Columns;
    }
    // Asked outside the lock: the data source is the application's code.
    std::vector<std::vector<std::string>> cells;
    if (source) {
      int64_t n = source->NumberOfRows();
      // Rows run from 0 to n-1; a zero or negative count gives no rows.
      for (int64_t r = 0; r < n; ++r) {
        std::vector<std::string> row;
        // Each row has one cell per column, in column order, asked for by the column's identifier.
        for (const auto& c : columns) row.push_back(source->ObjectValue(c.Identifier, r));
        cells.push_back(std::move(row));
      }
    }
    std::lock_guard lock(shared_->mu);
    state_.Cells = std::move(cells);
    ++state_.Loads;
  }

 private:
  std::weak_ptr<TableDataSource> source_;  // guarded by shared_->mu
};

class SimScroll final : public ScrollView, public SimViewBase {
 public:
  SimScroll(std::shared_ptr<Shared> s, RectD f)
      : SimViewBase(std::move(s), SimViewState::Kind::kScrollView, f) {}
  RectD Frame() const override { return frame(); }
  void SetHidden(bool h) override { edit([&](SimViewState& s) { s.Hidden = h; }); }
  void SetHasVerticalScroller(bool on) override {
    edit([&](SimViewState& s) { s.VerticalScroller = on; });
  }
  void SetAutoresizingMask(uint64_t mask) override {
    edit([&](SimViewState& s) { s.AutoresizingMask = mask; });
  }
  // The scroll view owns its document view strongly, unlike the table's data source.
  void SetDocumentView(std::shared_ptr<View> view) override {
    edit([&](SimViewState& s) { s.HasDocumentView = view != nullptr; });
    std::lock_guard lock(shared_->mu);
    document_ = std::move(view);
  }
  // The origin is zero and the size is the frame's size; for example, a frame 300 wide and 200
  // high gives {0, 0, 300, 200}.
  RectD ContentBounds() const override {
    shared_->touch();
    RectD f = frame();
    return RectD{0, 0, f.Width, f.Height};
  }
  // Runs while SimWindow::snapshot holds shared->mu. It appends its own state, then recurses into
  // a simulated document view, so a table inside the scroll view comes right after it in the flat
  // list.
  void snapshot(std::vector<SimViewState>& out) const override {
    out.push_back(state_);
    if (auto* d = simBase(document_)) d->snapshot(out);
  }

 private:
  std::shared_ptr<View> document_;  // guarded by shared_->mu
};

class SimText final : public TextField, public SimViewBase {
 public:
  SimText(std::shared_ptr<Shared> s, RectD f)
      : SimViewBase(std::move(s), SimViewState::Kind::kTextField, f) {}
  RectD Frame() const override { return frame(); }
  void SetHidden(bool h) override { edit([&](SimViewState& s) { s.Hidden = h; }); }
  void SetStringValue(const std::string& t) override { edit([&](SimViewState& s) { s.Text = t; }); }
  void SetAlignment(TextAlignment a) override { edit([&](SimViewState& s) { s.Alignment = a; }); }
  void SetBezeled(bool on) override { edit([&](SimViewState& s) { s.Bezeled = on; }); }
  void SetDrawsBackground(bool on) override {
    edit([&](SimViewState& s) { s.DrawsBackground = on; });
  }
  void SetEditable(bool on) override { edit([&](SimViewState& s) { s.Editable = on; }); }
  void SetSelectable(bool on) override { edit([&](SimViewState& s) { s.Selectable = on; }); }
  void SetTextColor(SystemColor c) override { edit([&](SimViewState& s) { s.TextColor = c; }); }
  void SetSystemFont(double points) override {
    edit([&](SimViewState& s) { s.FontSize = points; });
  }
};

}  // namespace

// A window; its fields are guarded by shared->mu.
class SimWindow final : public Window {
 public:
  SimWindow(std::shared_ptr<Shared> shared, SimWindowState state)
      : shared_(std::move(shared)), state_(std::move(state)) {}

  void SetTitle(const std::string& title) override {
    edit([&] { state_.Title = title; });
  }
  void SetReleasedWhenClosed(bool released) override {
    edit([&] { state_.ReleasedWhenClosed = released; });
  }
  void Center() override {
    edit([&] { state_.Centered = true; });
  }
  // The size of the content rect given at creation, at origin zero.
  RectD ContentBounds() const override {
    shared_->touch();
    std::lock_guard lock(shared_->mu);
    return RectD{0, 0, state_.ContentRect.Width, state_.ContentRect.Height};
  }
  void AddSubview(std::shared_ptr<View> view) override {
    edit([&] { subviews_.push_back(std::move(view)); });
  }
  // A view not built on SimViewBase is ignored; centre runs under the lock that edit already
  // holds.
  void CenterInContentView(const std::shared_ptr<View>& view) override {
    edit([&] {
      if (auto* b = simBase(view)) b->centre();
    });
  }
  // Each call counts one more order-front, even on a window that is already visible.
  void MakeKeyAndOrderFront() override {
    edit([&] {
      state_.Visible = true;
      state_.Key = true;
      ++state_.OrderFrontCount;
    });
  }

  // Copies the window state and flattens each simulated subview's tree into Subviews, depth first,
  // under one hold of shared->mu, so all the views are read at the same moment.
  SimWindowState snapshot() const {
    std::lock_guard lock(shared_->mu);
    SimWindowState s = state_;
    for (const auto& v : subviews_)
      if (auto* b = simBase(v)) b->snapshot(s.Subviews);
    return s;
  }
  // Hides the window and clears Key without touching the off-main counter; the window stays in the
  // list and keeps its OrderFrontCount.
  void close() {
    std::lock_guard lock(shared_->mu);
    state_.Visible = false;
    state_.Key = false;
  }

 private:
  template <typename F>
  void edit(F f) {
    shared_->touch();
    std::lock_guard lock(shared_->mu);
    f();
  }

  std::shared_ptr<Shared> shared_;
  SimWindowState state_;                     // guarded by shared_->mu
  std::vector<std::shared_ptr<View>> subviews_;  // guarded by shared_->mu
};

// Shared keeps only a raw pointer, so the dispatch must outlive this object and every window and
// view it makes.
SimWindowing::SimWindowing(SimDispatch& dispatch) : shared_(std::make_shared<Shared>()) {
  shared_->dispatch = &dispatch;
}

std::shared_ptr<Window> SimWindowing::CreateWindow(RectD content, uint64_t style_mask,
                                                   int backing, bool defer) {
  shared_->touch();
  SimWindowState s;
  s.ContentRect = content;
  s.StyleMask = style_mask;
  s.Backing = backing;
  s.Deferred = defer;
  auto w = std::make_shared<SimWindow>(shared_, std::move(s));
  // Windows are kept in creation order and never removed, so an index given to CloseWindow refers
  // to that order.
  std::lock_guard lock(mu_);
  windows_.push_back(w);
  return w;
}

std::shared_ptr<ScrollView> SimWindowing::CreateScrollView(RectD frame) {
  shared_->touch();
  return std::make_shared<SimScroll>(shared_, frame);
}

std::shared_ptr<TableView> SimWindowing::CreateTableView(RectD frame) {
  shared_->touch();
  return std::make_shared<SimTable>(shared_, frame);
}

std::shared_ptr<TextField> SimWindowing::CreateTextField(RectD frame) {
  shared_->touch();
  return std::make_shared<SimText>(shared_, frame);
}

void SimWindowing::ActivateIgnoringOtherApps(bool) {
  shared_->touch();
  std::lock_guard lock(shared_->mu);
  ++shared_->activations;
}

// Copies the list under mu_, then snapshots each window under shared->mu, so the two locks are
// never held together.
std::vector<SimWindowState> SimWindowing::Windows() const {
  std::vector<std::shared_ptr<SimWindow>> windows;
  {
    std::lock_guard lock(mu_);
    windows = windows_;
  }
  std::vector<SimWindowState> out;
  for (const auto& w : windows) out.push_back(w->snapshot());
  return out;
}

void SimWindowing::CloseWindow(size_t index) {
  std::shared_ptr<SimWindow> w;
  {
    std::lock_guard lock(mu_);
    // An out-of-range index does nothing.
    if (index >= windows_.size()) return;
    w = windows_[index];
  }
  w->close();
}

int SimWindowing::Activations() const {
  std::lock_guard lock(shared_->mu);
  return shared_->activations;
}

int SimWindowing::OffMainThreadCalls() const { return shared_->off_main.load(); }

}  // namespace ovel::platform::sim

// The simulated window system: windows and views that record their state, a table that reads its
// data source whenever it loads, and a count of calls made off the main thread (the real system
// forbids them).
//
// Threads: the product calls it on the main thread (other calls are counted); tests read it from
// any thread. Its own lock guards the windows.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_dispatch.h"
#include "platform/windowing.h"

namespace ovel::platform::sim {

// One view as last set.
struct SimViewState {
  enum class Kind { kScrollView, kTableView, kTextField };
  Kind Type = Kind::kTextField;
  RectD Frame;
  bool Hidden = false;
  bool CenteredInContent = false;
  // Scroll views
  bool VerticalScroller = false;
  uint64_t AutoresizingMask = 0;
  bool HasDocumentView = false;
  // Tables: the columns and the cells as the data source answered at the last load.
  bool HasDataSource = false;
  bool AlternatingRows = false;
  double RowHeight = 0;
  std::vector<TableColumn> Columns;
  std::vector<std::vector<std::string>> Cells;  // rows × columns
  int Loads = 0;
  // Text fields
  std::string Text;
  TextAlignment Alignment = TextAlignment::kLeft;
  bool Bezeled = true;
  bool DrawsBackground = true;
  bool Editable = true;
  bool Selectable = true;
  SystemColor TextColor = SystemColor::kLabel;
  double FontSize = 0;
};

struct SimWindowState {
  RectD ContentRect;
  uint64_t StyleMask = 0;
  int Backing = 0;
  bool Deferred = false;
  std::string Title;
  bool ReleasedWhenClosed = true;
  bool Centered = false;
  bool Visible = false;
  bool Key = false;
  int OrderFrontCount = 0;
  std::vector<SimViewState> Subviews;  // content-view subviews in order, document views after
};

class SimWindow;

class SimWindowing final : public Windowing {
 public:
  explicit SimWindowing(SimDispatch& dispatch);
  SimWindowing(const SimWindowing&) = delete;
  SimWindowing& operator=(const SimWindowing&) = delete;

  std::shared_ptr<Window> CreateWindow(RectD content, uint64_t style_mask, int backing,
                                       bool defer) override;
  std::shared_ptr<ScrollView> CreateScrollView(RectD frame) override;
  std::shared_ptr<TableView> CreateTableView(RectD frame) override;
  std::shared_ptr<TextField> CreateTextField(RectD frame) override;
  void ActivateIgnoringOtherApps(bool ignore_others) override;

  // ----- For tests (any thread)
  // Every window made so far, in creation order.
  std::vector<SimWindowState> Windows() const;
  // The user closes a window (it only hides unless released when closed).
  void CloseWindow(size_t index);
  int Activations() const;
  // Calls made from a thread other than the main thread.
  int OffMainThreadCalls() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SimWindow>> windows_;  // guarded by mu_
};

}  // namespace ovel::platform::sim

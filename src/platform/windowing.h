// Application windows (AppKit): a window with a content view, a scroll view holding a table that
// asks a data source for its cells, a text label, and activation of the application.
//
// Threads: every call here, and every data-source call the table makes, happens on the main
// thread only (the thread that serves the main queue), as on the real system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/geometry.h"

namespace ovel::platform {

// Window style bits.
inline constexpr uint64_t kWindowStyleTitled = 1;
inline constexpr uint64_t kWindowStyleClosable = 2;
inline constexpr uint64_t kWindowStyleMiniaturizable = 4;
inline constexpr uint64_t kWindowStyleResizable = 8;

// Backing store kinds; windows today are always buffered.
inline constexpr int kBackingStoreBuffered = 2;

// Autoresizing bits of a view.
inline constexpr uint64_t kViewWidthSizable = 2;
inline constexpr uint64_t kViewHeightSizable = 16;

enum class TextAlignment { kLeft, kCenter, kRight };
enum class SystemColor { kLabel, kSecondaryLabel };

// A view: one rectangle of a window.
class View {
 public:
  virtual ~View() = default;
  virtual RectD Frame() const = 0;
  virtual void SetHidden(bool hidden) = 0;
};

// Answers a table's questions about its cells; called on the main thread whenever the table
// loads or draws.
class TableDataSource {
 public:
  virtual ~TableDataSource() = default;
  virtual int64_t NumberOfRows() = 0;
  // The text of one cell; row may lie outside 0..NumberOfRows()-1.
  virtual std::string ObjectValue(const std::string& column_identifier, int64_t row) = 0;
};

struct TableColumn {
  std::string Identifier;
  std::string HeaderTitle;
  double Width = 0;
};

class TableView : public View {
 public:
  // The table keeps only a weak reference, as the real one does; the owner keeps it alive.
  virtual void SetDataSource(std::weak_ptr<TableDataSource> source) = 0;
  virtual void SetUsesAlternatingRowBackgroundColors(bool on) = 0;
  virtual void SetRowHeight(double points) = 0;
  virtual void AddTableColumn(const TableColumn& column) = 0;
  // Asks the data source again for every row and cell.
  virtual void ReloadData() = 0;
};

class ScrollView : public View {
 public:
  virtual void SetHasVerticalScroller(bool on) = 0;
  virtual void SetAutoresizingMask(uint64_t mask) = 0;
  virtual void SetDocumentView(std::shared_ptr<View> view) = 0;
  // The bounds of the scroll view's content area, origin (0, 0).
  virtual RectD ContentBounds() const = 0;
};

class TextField : public View {
 public:
  virtual void SetStringValue(const std::string& text) = 0;
  virtual void SetAlignment(TextAlignment alignment) = 0;
  virtual void SetBezeled(bool on) = 0;
  virtual void SetDrawsBackground(bool on) = 0;
  virtual void SetEditable(bool on) = 0;
  virtual void SetSelectable(bool on) = 0;
  virtual void SetTextColor(SystemColor color) = 0;
  // The system font at this size.
  virtual void SetSystemFont(double points) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // false: closing the window only hides it, and this handle stays usable.
  virtual void SetReleasedWhenClosed(bool released) = 0;
  // Centres the window on the screen.
  virtual void Center() = 0;
  // The content view's bounds, origin (0, 0).
  virtual RectD ContentBounds() const = 0;
  virtual void AddSubview(std::shared_ptr<View> view) = 0;
  // Constrains view's horizontal and vertical centres to the content view's.
  virtual void CenterInContentView(const std::shared_ptr<View>& view) = 0;
  // Shows the window in front as the key window.
  virtual void MakeKeyAndOrderFront() = 0;
};

class Windowing {
 public:
  virtual ~Windowing() = default;
  // A new window; never null. content: position and size of the content area in points.
  virtual std::shared_ptr<Window> CreateWindow(RectD content, uint64_t style_mask, int backing,
                                               bool defer) = 0;
  virtual std::shared_ptr<ScrollView> CreateScrollView(RectD frame) = 0;
  virtual std::shared_ptr<TableView> CreateTableView(RectD frame) = 0;
  virtual std::shared_ptr<TextField> CreateTextField(RectD frame) = 0;
  // Makes this application the active one.
  virtual void ActivateIgnoringOtherApps(bool ignore_others) = 0;
};

}  // namespace ovel::platform

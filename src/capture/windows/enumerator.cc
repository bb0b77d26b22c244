#include "capture/windows/enumerator.h"

#include <atomic>
#include <mutex>

#include "capture/windows/filters.h"
#include "capture/windows/geometry_cache.h"
#include "capture/windows/switches.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

// The title and owner buffers of the foreground read; both keep at most 511 bytes.
constexpr size_t kForegroundTextSize = 512;

platformRect fromPlatform(const platform::RectD& r) { return {r.X, r.Y, r.Width, r.Height}; }

// 1 while the display callback is installed. Registration and removal run under the mutex so that
// a racing register and unregister cannot leave the callback installed with the guard at 0.
std::atomic<int32_t> displayCallbackRegistered{0};
std::mutex displayCallbackMu;

class darwinEnumerator final : public Enumerator {
 public:
  base::Result<std::vector<Window>> EnumerateWindows() override;
  base::Result<WindowSnapshot> EnumerateWindowSnapshot() override;
  base::Result<Window> GetForegroundWindow() override;
  void RegisterDisplayCallback() override;
  void UnregisterDisplayCallback() override;

 private:
  // One read of the list; onScreen, when given, also receives every window that covers others.
  base::Result<std::vector<Window>> readWindows(std::vector<Window>* onScreen);
};

// The application's identifier into w; one that cannot be read whole marks w refused.
void readBundleID(Window& w) {
  const char* id = nullptr;
  w.BundleIDUnreadable = readBundleIDForPID(w.OwnerPID, &id) == bundleIDRead::kUnreadable;
  w.BundleID = id;
}

// The entry's identity and title; every native string lives in a per-thread buffer until the
// next read, so each is copied at once.
Window describe(const platform::WindowInfo& entry, const base::Rect& bounds, size_t index,
                bool twinned) {
  Window w;
  w.OwnerPID = getWindowOwnerPID(entry);
  readBundleID(w);
  w.Twinned = twinned;
  w.ProcessName = getOwnerName(entry);
  w.ID = static_cast<uint32_t>(getWindowNumber(entry));
  w.Title = getWindowName(entry);
  w.Bounds = bounds;
  w.ZOrder = static_cast<int>(index);
  return w;
}

base::Result<std::vector<Window>> darwinEnumerator::EnumerateWindows() {
  return readWindows(nullptr);
}

base::Result<WindowSnapshot> darwinEnumerator::EnumerateWindowSnapshot() {
  WindowSnapshot snap;
  base::Result<std::vector<Window>> listed = readWindows(&snap.OnScreen);
  if (!listed.ok()) return listed.error();
  snap.Listed = std::move(listed).value();
  return snap;
}

base::Result<std::vector<Window>> darwinEnumerator::readWindows(std::vector<Window>* onScreen) {
  const Point origin = getVirtualOriginCached();
  const Size size = getVirtualSizeCached();
  // Every window, so that a twin out of sight (minimised, say, and still seen by the
  // Accessibility lookup) counts; only the windows on screen are listed or cover others.
  const std::optional<platform::WindowInfoList> list = getAllWindowsList();
  if (!list) return ErrWindowList();

  std::vector<Window> windows;
  windows.reserve(list->size());
  if (onScreen != nullptr) onScreen->reserve(list->size());
  const std::vector<bool> twins = win_markTwins(*list);
  for (size_t i = 0; i < list->size(); ++i) {
    const std::optional<platform::WindowInfo>& entry = (*list)[i];
    if (!entry) continue;
    const int layer = getWindowLayer(*entry);
    const bool shown = isWindowOnScreen(*entry) != 0;
    const double alpha = getWindowAlpha(*entry);
    const platformRect bounds = fromPlatform(getBoundsValue(*entry));
    const bool twinned = twins[i];
    if (onScreen != nullptr && coversOthers(shown, alpha)) {
      // It covers every point it touches, and uncovers only the points wholly its own.
      Window covering = describe(*entry, coveringBounds(bounds, origin.X, origin.Y), i, twinned);
      if (!hasWholeBounds(bounds)) covering.Interior = interiorBounds(bounds, origin.X, origin.Y);
      onScreen->push_back(std::move(covering));
    }
    if (layer != 0) continue;
    if (!shouldIncludeWindow(layer, shown, alpha, rawWindowRect(bounds), origin.X, origin.Y,
                             size.Width, size.Height)) {
      continue;
    }
    windows.push_back(describe(*entry, relativeBounds(bounds, origin.X, origin.Y), i, twinned));
  }
  return windows;
}

base::Result<Window> darwinEnumerator::GetForegroundWindow() {
  uint32_t id = 0;
  int pid = 0;
  platform::RectD bounds;
  char title[kForegroundTextSize];
  char owner[kForegroundTextSize];
  int twins = 0;
  win_getForegroundWindowInfo(&id, &pid, &bounds, title, sizeof title, owner, sizeof owner,
                              &twins);
  if (id == 0) return ErrNoForegroundWindow();

  const Point origin = getVirtualOriginCached();
  Window w;
  w.ID = id;
  w.OwnerPID = pid;
  w.Bounds = relativeBounds(fromPlatform(bounds), origin.X, origin.Y);
  readBundleID(w);
  w.Twinned = twins > 0;
  w.ProcessName = owner;
  w.Title = title;
  w.ZOrder = 0;

  const fgVerdict verdict = shouldAcceptForeground(&w, loadFgFilterSettings());
  if (!verdict.Accepted) {
    return base::Error::New("foreground window rejected: " + std::string(verdict.Reason));
  }
  // A window on no display (its display removed, or parked off-screen) has no pixels to capture.
  if (!win_isOnAnyDisplay(bounds)) {
    return base::Error::New("foreground window rejected: " + std::string(kOffDisplayReason));
  }
  return w;
}

void darwinEnumerator::RegisterDisplayCallback() {
  std::lock_guard lock(displayCallbackMu);
  int32_t expected = 0;
  if (displayCallbackRegistered.compare_exchange_strong(expected, 1)) win_registerDisplayCallback();
}

void darwinEnumerator::UnregisterDisplayCallback() {
  std::lock_guard lock(displayCallbackMu);
  int32_t expected = 1;
  if (displayCallbackRegistered.compare_exchange_strong(expected, 0)) {
    win_unregisterDisplayCallback();
  }
}

}  // namespace

const base::Error& ErrWindowList() {
  static const base::Error err =
      base::Error::New("failed to get window list from CGWindowListCopyWindowInfo");
  return err;
}

const base::Error& ErrNoForegroundWindow() {
  static const base::Error err = base::Error::New("no foreground window found");
  return err;
}

base::Result<WindowSnapshot> Enumerator::EnumerateWindowSnapshot() {
  base::Result<std::vector<Window>> listed = EnumerateWindows();
  if (!listed.ok()) return listed.error();
  return WindowSnapshot{*listed, *listed};
}

std::unique_ptr<Enumerator> NewWindowEnumerator() { return std::make_unique<darwinEnumerator>(); }

std::string GetForegroundWindowTitle() { return getForegroundWindowTitle(); }

void resetDisplayCallbackGuardForTest() {
  std::lock_guard lock(displayCallbackMu);
  displayCallbackRegistered.store(0);
}

}  // namespace ovel::capture::windows

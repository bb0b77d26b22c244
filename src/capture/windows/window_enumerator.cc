#include "capture/windows/window_enumerator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "capture/windows/filters.h"
#include "capture/windows/native_platform.h"
#include "capture/windows/window.h"

namespace ovel::capture::windows {
namespace {

// Copies s into buf cut to capacity - 1 bytes, never inside a UTF-8 character, and terminates it.
void copyCut(std::string_view s, char* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0) return;
  const std::string_view cut = base::TruncateUtf8(s, capacity - 1);
  if (!cut.empty()) std::memcpy(buf, cut.data(), cut.size());
  buf[cut.size()] = '\0';
}

int getIntValue(const std::optional<int64_t>& v) {
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int>(*v);
}

const char* getStringValue(const std::optional<std::string>& v) {
  thread_local char buf[kNameBufferSize];
  buf[0] = '\0';
  if (v) copyCut(*v, buf, sizeof buf);
  return buf;
}

std::string_view orEmpty(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

// The first record of the list on screen that passes the native foreground test, or null.
const platform::WindowInfo* firstCapturable(const platform::WindowInfoList& list) {
  for (const auto& entry : list) {
    if (entry && isWindowOnScreen(*entry) != 0 && isCapturableWindow(&*entry)) return &*entry;
  }
  return nullptr;
}

std::optional<platform::WindowInfoList> copyWindowList(uint32_t options) {
  platform::WindowServer* ws = boundPlatform().window_server;
  if (ws == nullptr) return std::nullopt;
  return ws->CopyWindowListInfo(options | platform::kWindowListExcludeDesktopElements,
                                platform::kNullWindowID);
}

// --- display callback ---

std::atomic<int> g_display_changed{0};

// Lets the unregistering thread wait for callbacks in flight, so nothing the callback reaches can
// be torn down under it.
class callbackGate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  bool Enter() {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    running_.push_back(std::this_thread::get_id());
    return true;
  }
  void Exit() {
    {
      std::lock_guard lock(mu_);
      running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
    }
    cv_.notify_all();
  }
  // Closes the gate and waits until no callback runs, except one on this very thread.
  void CloseAndWait() {
    std::unique_lock lock(mu_);
    open_ = false;
    const auto self = std::this_thread::get_id();
    cv_.wait(lock, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;                     // guarded by mu_
  std::vector<std::thread::id> running_;  // guarded by mu_
};

struct displayCallbackState {
  std::mutex mu;  // serialises registration and removal
  platform::Displays* displays = nullptr;    // guarded by mu; where the callback is installed
  platform::ReconfigurationToken token = 0;  // guarded by mu; 0 when not installed
  callbackGate gate;
  std::mutex hookMu;
  std::function<void()> hook;  // guarded by hookMu
};

displayCallbackState& callbackState() {
  static displayCallbackState s;
  return s;
}

}  // namespace

std::optional<platform::WindowInfoList> getWindowList() {
  return copyWindowList(platform::kWindowListOptionOnScreenOnly);
}

std::optional<platform::WindowInfoList> getAllWindowsList() {
  return copyWindowList(platform::kWindowListOptionAll);
}

int getWindowNumber(const platform::WindowInfo& w) { return getIntValue(w.Number); }
int getWindowOwnerPID(const platform::WindowInfo& w) { return getIntValue(w.OwnerPID); }
int getWindowLayer(const platform::WindowInfo& w) { return getIntValue(w.Layer); }
double getWindowAlpha(const platform::WindowInfo& w) { return w.Alpha.value_or(1.0); }
platform::RectD getBoundsValue(const platform::WindowInfo& w) {
  return w.Bounds.value_or(platform::RectD::Zero());
}
int isWindowOnScreen(const platform::WindowInfo& w) { return w.IsOnscreen.value_or(false) ? 1 : 0; }
const char* getOwnerName(const platform::WindowInfo& w) { return getStringValue(w.OwnerName); }
const char* getWindowName(const platform::WindowInfo& w) { return getStringValue(w.Name); }

bundleIDRead readBundleIDForPID(int pid, const char** id) {
  thread_local char buf[kBundleIDBufferSize];
  buf[0] = '\0';
  *id = buf;
  platform::Workspace* ws = boundPlatform().workspace;
  if (ws == nullptr) return bundleIDRead::kNone;
  const std::optional<platform::RunningApplication> app =
      ws->RunningApplicationWithProcessIdentifier(pid);
  if (!app || !app->BundleIdentifier) return bundleIDRead::kNone;
  // A cut identifier could name another application, and an empty one would let the process
  // name, which anyone may choose, stand in for it: none of them is read. Only an application
  // with no identifier at all is known by its name.
  const std::string& full = *app->BundleIdentifier;
  if (full.empty() || full.size() >= sizeof buf || full.find('\0') != std::string::npos) {
    return bundleIDRead::kUnreadable;
  }
  std::memcpy(buf, full.c_str(), full.size() + 1);
  return bundleIDRead::kRead;
}

const char* getBundleIDForPID(int pid) {
  const char* id = nullptr;
  readBundleIDForPID(pid, &id);
  return id;
}

bool isCapturableWindow(const platform::WindowInfo* w) {
  if (w == nullptr) return false;
  const platform::RectD b = getBoundsValue(*w);
  capturableFacts f;
  f.Layer = w->Layer.value_or(0) != 0 ? 1 : 0;
  f.Alpha = getWindowAlpha(*w);
  f.Width = b.Width;
  f.Height = b.Height;
  f.OwnerName = orEmpty(w->OwnerName);
  f.WindowName = orEmpty(w->Name);
  return isCapturable(f);
}

int win_countTwins(const platform::WindowInfoList& list, size_t index) {
  if (index >= list.size() || !list[index]) return 0;
  const platform::WindowInfo& w = *list[index];
  const int pid = getWindowOwnerPID(w);
  const std::string_view name = orEmpty(w.Name);
  const platform::RectD b = getBoundsValue(w);
  auto near = [](double a, double c) { return std::fabs(a - c) <= kTwinTolerance; };
  int twins = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == index || !list[i]) continue;
    const platform::WindowInfo& o = *list[i];
    if (getWindowOwnerPID(o) != pid || orEmpty(o.Name) != name) continue;
    const platform::RectD ob = getBoundsValue(o);
    if (near(ob.X, b.X) && near(ob.Y, b.Y) && near(ob.Width, b.Width) &&
        near(ob.Height, b.Height)) {
      ++twins;
    }
  }
  return twins;
}

std::vector<bool> win_markTwins(const platform::WindowInfoList& list) {
  struct record {
    int pid;
    std::string_view name;
    platform::RectD bounds;
    size_t index;
  };
  std::vector<record> records;
  records.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const platform::RectD bounds = getBoundsValue(*list[i]);
    // A left edge that is not a number is near nothing: never a twin, and kept out of the sort.
    if (!std::isfinite(bounds.X)) continue;
    records.push_back({getWindowOwnerPID(*list[i]), orEmpty(list[i]->Name), bounds, i});
  }
  std::sort(records.begin(), records.end(), [](const record& a, const record& b) {
    return std::tie(a.pid, a.name, a.bounds.X) < std::tie(b.pid, b.name, b.bounds.X);
  });
  auto near = [](double a, double c) { return std::fabs(a - c) <= kTwinTolerance; };
  std::vector<bool> twinned(list.size(), false);
  for (size_t a = 0; a < records.size(); ++a) {
    const record& w = records[a];
    // Only the records after it of the same owner and name whose left edge is near enough.
    for (size_t b = a + 1; b < records.size(); ++b) {
      const record& o = records[b];
      if (o.pid != w.pid || o.name != w.name || !near(o.bounds.X, w.bounds.X)) break;
      if (near(o.bounds.Y, w.bounds.Y) && near(o.bounds.Width, w.bounds.Width) &&
          near(o.bounds.Height, w.bounds.Height)) {
        twinned[w.index] = twinned[o.index] = true;
      }
    }
  }
  return twinned;
}

void win_getForegroundWindowInfo(uint32_t* id, int* pid, platform::RectD* bounds, char* title,
                                 size_t titleCapacity, char* owner, size_t ownerCapacity,
                                 int* twins) {
  if (twins != nullptr) *twins = 0;
  if (id != nullptr) *id = 0;
  if (pid != nullptr) *pid = 0;
  if (bounds != nullptr) *bounds = platform::RectD::Zero();
  if (title != nullptr && titleCapacity > 0) title[0] = '\0';
  if (owner != nullptr && ownerCapacity > 0) owner[0] = '\0';

  // A minimised twin counts: the Accessibility lookup sees it as well.
  const std::optional<platform::WindowInfoList> list = getAllWindowsList();
  if (!list) return;
  const platform::WindowInfo* w = firstCapturable(*list);
  if (w == nullptr) return;
  if (twins != nullptr) {
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i] && &*(*list)[i] == w) *twins = win_countTwins(*list, i);
    }
  }
  if (id != nullptr) *id = static_cast<uint32_t>(getWindowNumber(*w));
  if (pid != nullptr) *pid = getWindowOwnerPID(*w);
  if (bounds != nullptr) *bounds = getBoundsValue(*w);
  copyCut(orEmpty(w->Name), title, titleCapacity);
  copyCut(orEmpty(w->OwnerName), owner, ownerCapacity);
}

const char* getForegroundWindowTitle() {
  thread_local char titleBuf[kForegroundTitleSize];
  titleBuf[0] = '\0';
  const std::optional<platform::WindowInfoList> list = getWindowList();
  if (!list) return titleBuf;
  if (const platform::WindowInfo* w = firstCapturable(*list)) {
    copyCut(orEmpty(w->Name), titleBuf, sizeof titleBuf);
  }
  return titleBuf;
}

void win_registerDisplayCallback() {
  displayCallbackState& s = callbackState();
  std::lock_guard lock(s.mu);
  if (s.token != 0) return;
  platform::Displays* displays = boundPlatform().displays;
  if (displays == nullptr) return;
  s.gate.Open();
  s.token = displays->RegisterReconfigurationCallback([](platform::DisplayID d, uint32_t flags) {
    displayCallbackState& st = callbackState();
    if (!st.gate.Enter()) return;
    win_displayReconfigCallback(d, flags);
    st.gate.Exit();
  });
  s.displays = displays;
}

void win_unregisterDisplayCallback() {
  displayCallbackState& s = callbackState();
  std::lock_guard lock(s.mu);
  if (s.token == 0) return;
  s.displays->RemoveReconfigurationCallback(s.token);
  s.token = 0;
  s.displays = nullptr;
  s.gate.CloseAndWait();
}

void win_displayReconfigCallback(uint32_t /*display*/, uint32_t /*flags*/) {
  g_display_changed.store(1);
  displayCallbackState& s = callbackState();
  std::function<void()> hook;
  {
    std::lock_guard lock(s.hookMu);
    hook = s.hook;
  }
  if (hook) hook();
}

int win_consumeDisplayChanged() { return g_display_changed.exchange(0); }

void setDisplayCallbackHookForTest(std::function<void()> hook) {
  displayCallbackState& s = callbackState();
  std::lock_guard lock(s.hookMu);
  s.hook = std::move(hook);
}

void resetDisplayStateForTest() {
  win_unregisterDisplayCallback();
  setDisplayCallbackHookForTest(nullptr);
  g_display_changed.store(0);
}

}  // namespace ovel::capture::windows

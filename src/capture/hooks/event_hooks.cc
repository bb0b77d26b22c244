#include "capture/hooks/event_hooks.h"

#include <memory>
#include <mutex>

namespace ovel::capture::hooks {

namespace {

// The tap, its source and its run loop. The tap thread writes them while it sets the tap up and
// the stopping thread clears them, hence the lock.
struct nativeTap {
  std::mutex mu;
  std::shared_ptr<platform::EventTap> gTap;        // guarded by mu
  std::shared_ptr<platform::RunLoopSource> gSource;  // guarded by mu
  std::shared_ptr<platform::RunLoop> gLoop;         // guarded by mu
  uint64_t owner = 0;                               // handle of the running tap; guarded by mu
};

// Never destroyed, so a tap thread still winding down at exit finds it intact.
nativeTap& native() {
  static nativeTap* const n = new nativeTap;
  return *n;
}

std::shared_ptr<platform::EventTap> createTap(platform::EventTaps& taps, uint64_t handle) {
  return taps.CreateTap(platform::EventTapLocation::kSession,
                        platform::EventTapPlacement::kHeadInsert,
                        platform::EventTapOptions::kDefault, kTapEventMask,
                        [handle](uint32_t type, const platform::Event& event) {
                          tapCallback(type, event, handle);
                        });
}

// Clears the native state when `match` accepts its owner; the loop is stopped and every
// reference released outside the lock.
template <typename Match>
void clearTap(Match match) {
  std::shared_ptr<platform::EventTap> tap;
  std::shared_ptr<platform::RunLoopSource> source;
  std::shared_ptr<platform::RunLoop> loop;
  {
    nativeTap& n = native();
    std::lock_guard lock(n.mu);
    if (!n.gTap || !match(n.owner)) return;
    tap = std::move(n.gTap);
    source = std::move(n.gSource);
    loop = std::move(n.gLoop);
    n.owner = 0;
  }
  if (loop) loop->Stop();
}

}  // namespace

bool hasInputPermission(platform::EventTaps& taps) { return createTap(taps, 0) != nullptr; }

bool requestInputPermission(platform::EventTaps& taps) { return hasInputPermission(taps); }

bool startTapWithHandle(platform::EventTaps& taps, uint64_t handle, std::stop_token stop) {
  std::shared_ptr<platform::RunLoop> loop;
  {
    nativeTap& n = native();
    std::lock_guard lock(n.mu);
    if (n.gTap) return true;
    // Checked under the lock that stopTap takes, so a stop that came before this point is seen
    // here and one that comes after finds the loop to stop.
    if (stop.stop_requested()) return false;
    std::shared_ptr<platform::EventTap> tap = createTap(taps, handle);
    if (!tap) return false;
    std::shared_ptr<platform::RunLoopSource> source = taps.CreateRunLoopSource(tap);
    if (!source) return false;
    loop = taps.CurrentRunLoop();
    if (!loop) return false;
    loop->AddSource(source);
    tap->Enable(true);
    n.gTap = std::move(tap);
    n.gSource = std::move(source);
    n.gLoop = loop;
    n.owner = handle;
  }
  // A stop that lands before Run is kept by the loop, so Run then returns at once.
  loop->Run();
  // The loop also ends when the platform shuts down; leave no stale tap behind for the next start.
  clearTap([handle](uint64_t owner) { return owner == handle; });
  return true;
}

void stopTap(uint64_t handle) {
  if (handle == 0) return;
  clearTap([handle](uint64_t owner) { return owner == handle; });
}

void tapCallback(uint32_t type, const platform::Event& event, uint64_t handle) {
  if (type == platform::kEventTapDisabledByTimeout ||
      type == platform::kEventTapDisabledByUserInput) {
    std::shared_ptr<platform::EventTap> tap;
    {
      nativeTap& n = native();
      std::lock_guard lock(n.mu);
      tap = n.gTap;
    }
    if (tap) tap->Enable(true);
    return;
  }
  double x = 0;
  double y = 0;
  int64_t keyCode = 0;
  switch (type) {
    case platform::kEventLeftMouseUp:
    case platform::kEventRightMouseUp:
    case platform::kEventOtherMouseUp:
      x = event.Location.X;
      y = event.Location.Y;
      break;
    case platform::kEventKeyDown:
      keyCode = event.GetIntegerValueField(platform::kKeyboardEventKeycode);
      break;
    default:
      break;
  }
  goHandleEvent(type, x, y, keyCode, event.Flags, handle);
}

void resetEventHooksForTest() {
  clearTap([](uint64_t) { return true; });
}

}  // namespace ovel::capture::hooks

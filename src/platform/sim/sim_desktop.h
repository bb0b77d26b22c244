// SimDesktop: a simulated macOS desktop that provides every platform facility over one scene,
// so the window list, the shareable content, the Accessibility tree and the painted pixels agree
// unless a test skews them on purpose. It owns the scene state, the clock and the dispatch, builds
// one facility per platform interface (sim_capture, sim_displays, sim_window_server,
// sim_workspace, sim_accessibility, sim_event_tap, sim_system_log, sim_keychain, sim_dialogs,
// sim_login_items, sim_process_info, sim_status_menu, sim_updates, sim_windowing), and changes the
// scene as the timeline and the tests ask, telling the facilities that depend on each change.
//
// Threads, as on the real system: the main queue runs only where RunMainQueue (the agent) or
// RunUntilIdle (tests) serves it; other dispatch queues run on worker threads; shareable-content
// answers and stream completions arrive on a concurrent platform queue, display reconfiguration
// callbacks on a serial platform queue; workspace notifications on the queue the observer named;
// event-tap callbacks on the thread that runs the tap's run loop. All delays use the clock given
// at construction (a base::ManualClock in tests).
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_dialogs.h"
#include "platform/sim/sim_displays.h"
#include "platform/sim/sim_event_tap.h"
#include "platform/sim/sim_keychain.h"
#include "platform/sim/sim_login_items.h"
#include "platform/sim/sim_process_info.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_status_menu.h"
#include "platform/sim/sim_system_log.h"
#include "platform/sim/sim_updates.h"
#include "platform/sim/sim_window_server.h"
#include "platform/sim/sim_windowing.h"
#include "platform/sim/sim_workspace.h"

namespace ovel::platform::sim {

class SimDesktop {
 public:
  struct Options {
    base::Clock* Clock = nullptr;      // default: the system clock
    bool EchoSystemLog = false;        // also write system-log lines to standard error
    bool EchoDialogs = false;          // write each dialog shown and closed to standard error
    std::string RealExecutablePath;    // answered when the scene names none
  };

  explicit SimDesktop(Scene scene);
  SimDesktop(Scene scene, Options options);
  // Stops the timeline, every queue and worker, and joins them. Tasks still queued are dropped.
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // The facilities; pointers stay valid for the life of this object.
  Platform GetPlatform();
  base::Clock& Clock();

  // ----- Driving the main queue and the timeline
  // Runs main-queue tasks on the calling thread until none is queued; returns how many ran.
  size_t RunUntilIdle();
  // Schedules the scene's timeline from now on the clock (once; repeats when LoopMs > 0).
  void StartTimeline();
  // Waits until timeline actions that are due have been applied.
  void FlushTimeline();
  // Called for the timeline's "menu" and "quit" actions (on the timeline's thread). A "menu"
  // action clicks the status-menu item of that title first.
  void SetMenuHandler(std::function<void(const std::string& item)> handler);
  void SetQuitHandler(std::function<void()> handler);

  // ----- Changing the scene (as the timeline actions do); running streams get a new frame
  Scene CurrentScene() const;
  void ApplyAction(const TimelineAction& action);
  void Click(double x, double y, MouseButton button);
  void KeyDown(int64_t keycode, uint64_t flags);
  void RaiseWindow(WindowID id);
  void MoveWindow(WindowID id, RectD frame);
  void SetWindowTitle(WindowID id, std::string title);
  void SetWindowUrl(WindowID id, std::optional<std::string> url);
  void CloseWindow(WindowID id);
  // Any other change to one window (layer, alpha, fill, on screen, subrole...).
  void UpdateWindow(WindowID id, const std::function<void(SceneWindow&)>& edit);
  void SetApps(std::vector<SceneApp> apps);
  // Display reconfiguration: callbacks (begin, then end) per display, then the
  // screen-parameters notification; shareable content follows unless frozen.
  void SetDisplays(std::vector<SceneDisplay> displays);
  void Sleep();
  void Wake();
  void SetPermission(Permission permission, bool granted);

  // ----- Injecting failures and skew
  // Replaces (or nulls, or edits) every window list before it is answered; null hook: none.
  void SetWindowListHook(
      std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)> hook);
  void SetWindowListNull(bool null_list);
  // The display's running capture streams end with an error (DidStopWithError, on the platform
  // queue), and every later stream of it fails to start, as with `CaptureFails`.
  void FailDisplayCapture(DisplayID id);
  void SetDisplayListFails(bool fails);
  void SetDisplayModeMissing(DisplayID display, bool missing);
  void SetShareableContentBehavior(AsyncBehavior behavior);
  // Shareable content keeps answering the current displays and windows until Unfreeze.
  void FreezeShareableContent();
  void UnfreezeShareableContent();
  // Answers every held content request with the content of now; returns how many.
  size_t ReleaseHeldContentRequests();
  void SetAddStreamOutputFails(bool fails);
  void SetStartCaptureBehavior(AsyncBehavior behavior);
  void SetStopCaptureBehavior(AsyncBehavior behavior);
  // Completes every held start or stop; returns how many.
  size_t ReleaseHeldStreamCompletions();
  // Applied to every frame the desktop paints from now on (crafted samples are sent as given).
  void SetPixelBufferLockFails(bool fails);
  void SetPixelBufferLockHook(std::function<void()> hook);
  // Delivers a crafted sample to every output of a stream, on each output's queue.
  void DeliverSample(uint64_t stream_id, std::shared_ptr<const SampleBuffer> sample,
                     StreamOutputType type = StreamOutputType::kScreen);
  // Sends a complete frame of the current scene to every running stream now (a change sends one
  // to every stream whose pixels it changed). Between them, every running stream sends one
  // sample per minimum frame interval: complete while it shows a `changing` window, else idle.
  void RefreshFrames();
  // Called before every Accessibility read; a result replaces the read's own answer. Runs on
  // the reading thread (it may advance a manual clock to make a search slow).
  void SetAXReadHook(std::function<std::optional<AXAttributeResult>(const AXReadContext&)> hook);
  void SetRunLoopSourceFails(bool fails);
  // The system disables every enabled tap (type kEventTapDisabledByTimeout or ...ByUserInput).
  void DisableEventTaps(uint32_t type);

  // The simulated status-bar menu, update framework and window system (also in GetPlatform).
  SimStatusMenu& StatusMenu();
  SimUpdates& Updates();
  SimWindowing& Windowing();

  // ----- Observing what the product did
  std::vector<StreamRecord> Streams() const;
  // Streams capturing now: the system's screen-recording indicator is on while this is > 0.
  size_t RunningStreamCount() const;
  size_t ReconfigurationCallbackCount() const;
  size_t ObserverCount(WorkspaceNotification name) const;
  size_t OutstandingContentRequests() const;
  size_t ContentRequestCount() const;
  size_t EventTapCount() const;  // taps alive now
  size_t EnabledEventTapCount() const;
  int ScreenRecordingPrompts() const;
  int AccessibilityPrompts() const;
  std::vector<std::string> SystemLogLines() const;
  std::vector<DialogRequest> DialogsShown() const;
  std::vector<std::string> LoginItemPaths() const;
  std::vector<SceneKeychainItem> KeychainItems() const;

  // ----- Painting
  // The BGRA frame a stream with this filter and configuration would show now.
  std::shared_ptr<PixelBuffer> Render(const ContentFilter& filter,
                                      const StreamConfiguration& configuration) const;
  // The scene's colour at a global point of a display (background, a window, or black off every
  // display) as {r, g, b}.
  Rgb ColourAt(PointD global) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovel::platform::sim

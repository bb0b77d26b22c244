/*
 * Holds the simulated desktop's scene, clocks, dispatch queues and platform facilities in one
 * shared Impl, and edits the scene for timeline actions and the test API. Each edit changes
 * SceneState under state.mu, releases the lock, then tells the facilities that depend on it, most
 * often by asking the capture service to send frames of the new scene. Timeline passes run on
 * timers that post each action to a serial queue. SimDesktop forwards its calls to Impl, and its
 * destructor runs shutdown, which stops timers before the dispatch and drops capture handlers
 * last.
 */
#include "platform/sim/sim_desktop.h"

#include <algorithm>

#include "platform/sim/sim_dispatch.h"
#include "platform/sim/sim_paint.h"
#include "platform/sim/sim_timers.h"

namespace ovel::platform::sim {

// The scene state, the clock and the dispatch, and every facility built over them. The desktop
// changes the scene (timeline actions and the test API) and tells the facilities that depend on
// the change; each facility reads only what its constructor was given.
struct SimDesktop::Impl final : public std::enable_shared_from_this<Impl> {
  // Builds every member in declaration order, so each facility finds the state, clock and queues
  // it takes already built.
  Impl(Scene s, Options o);
  void shutdown();

  // Forced delivery sends a complete frame to every running stream; unforced delivery sends one
  // only where the pixels changed.
  void sceneChanged(bool force = false) { capture.deliverFrames(std::nullopt, force); }
  void applyAction(const TimelineAction& a);
  void scheduleTimelineCycle();
  void mutate(const std::function<void(Scene&)>& edit);
  void raiseLocked(WindowID id);
  void setDisplays(std::vector<SceneDisplay> displays);
  void sleep();
  void wake();
  void setPermission(Permission p, bool granted);
  void failDisplayCapture(DisplayID id);

  // Members are initialised in this order. capture uses sim_clock and platform_queue, and
  // system_log, keychain and dialogs read options and state, so moving a field above the ones it
  // uses would hand it an unbuilt object.
  base::Clock& clock;  // the agent's
  Options options;
  // On real time the desktop's own timers run on a thread of its own; a test's clock serves both.
  std::unique_ptr<SimTimers> own_timers;
  // Either own_timers or the agent's clock. It drives the capture service and the timeline.
  base::Clock& sim_clock;
  SimDispatch dispatch;
  const std::shared_ptr<DispatchQueue> platform_queue;  // content answers, stream completions
  const std::shared_ptr<DispatchQueue> display_queue;   // reconfiguration callbacks
  const std::shared_ptr<DispatchQueue> timeline_queue;  // timeline actions
  SceneState state;
  // Receives state, sim_clock and platform_queue, all declared above it.
  SimCapture capture{state, sim_clock, platform_queue};
  SimDisplays displays{state};
  SimWindowServer window_server{state};
  SimWorkspace workspace{state};
  SimAccessibility accessibility{state};
  SimEventTaps event_taps{state};
  SimSystemLog system_log{options.EchoSystemLog};
  SimKeychain keychain{state.scene.Keychain};
  SimDialogs dialogs{state.scene.Dialogs, options.EchoDialogs};
  SimLoginItems login_items{state};
  SimProcessInfo process{state, options.RealExecutablePath};
  SimStatusMenu status_menu{dispatch};
  SimUpdates updates{dispatch};
  SimWindowing windowing{dispatch};

  // The timeline, guarded by state.mu: shutdown marks the desktop shut down and takes the
  // timeline's timers in one step, so no pass is scheduled after it.
  std::function<void(const std::string&)> menu_handler;
  // Copied out under the lock and called without it (see applyAction).
  std::function<void()> quit_handler;
  std::vector<base::TimerHandle> timeline_timers;
  bool timeline_started = false;
};

// clock reads o.Clock before o is moved into options, which works only because clock is declared
// before options. own_timers exists only when no clock was given, and sim_clock then runs on it.
SimDesktop::Impl::Impl(Scene s, Options o)
    : clock(o.Clock ? *o.Clock : base::SystemClock()),
      options(std::move(o)),
      own_timers(options.Clock ? nullptr : std::make_unique<SimTimers>()),
      sim_clock(own_timers ? static_cast<base::Clock&>(*own_timers) : clock),
      dispatch(clock),
      platform_queue(dispatch.CreateConcurrentQueue("sim.platform")),
      display_queue(dispatch.CreateSerialQueue("sim.display-reconfiguration")),
      timeline_queue(dispatch.CreateSerialQueue("sim.timeline")), state(std::move(s)) {}

// Only the first call acts. The flag and the timeline timers change in one locked step, so a
// scheduleTimelineCycle that starts later sees shut_down and schedules nothing.
void SimDesktop::Impl::shutdown() {
  std::vector<base::TimerHandle> timers;
  {
    std::lock_guard lock(state.mu);
    if (state.shut_down) return;
    state.shut_down = true;
    timers.swap(timeline_timers);
  }
  // The timers are stopped after the lock is released. A firing loop timer calls
  // scheduleTimelineCycle, which takes state.mu itself.
  for (auto& t : timers) t.Stop();
  // The capture timers stop and the event taps close before the dispatch shuts down. Handlers that
  // will never run are dropped only after the queues are down.
  capture.stopTimers();
  event_taps.Close();
  dispatch.Shutdown();
  capture.dropHandlers();
}

// --- scene changes

void SimDesktop::Impl::mutate(const std::function<void(Scene&)>& edit) {
  {
    // The edit runs under the scene lock, and frames are sent after it is released. A stream
    // therefore paints the edited scene whole, and it gets a frame only if its pixels changed.
    std::lock_guard lock(state.mu);
    edit(state.scene);
  }
  sceneChanged();
}

// Moves the window to the front of its layer (higher layers stay in front of it).
void SimDesktop::Impl::raiseLocked(WindowID id) {
  // Windows are kept front to back with higher layers first, and the caller holds state.mu.
  Scene& scene = state.scene;
  auto it = std::find_if(scene.Windows.begin(), scene.Windows.end(),
                         [&](const SceneWindow& w) { return w.Id == id; });
  // An unknown id leaves the order and the frontmost pid unchanged.
  if (it == scene.Windows.end()) return;
  SceneWindow w = std::move(*it);
  scene.Windows.erase(it);
  // The window goes in before the first remaining window whose layer is not above its own. With
  // layers [5, 0, 0], raising a layer-0 window puts it at index 1, behind the layer-5 window. If
  // no window qualifies, it goes last.
  auto pos = std::find_if(scene.Windows.begin(), scene.Windows.end(),
                          [&](const SceneWindow& o) { return o.Layer <= w.Layer; });
  // Only a layer-0 window makes its process frontmost.
  if (w.Layer == 0) state.frontmost_pid = w.Pid;
  scene.Windows.insert(pos, std::move(w));
}

void SimDesktop::Impl::setDisplays(std::vector<SceneDisplay> now) {
  DisplayChanges changes;
  {
    std::lock_guard lock(state.mu);
    // The changes are worked out against the old displays in the same locked step that replaces
    // them, so two concurrent calls each diff against what the other left.
    changes = ReconfigurationChanges(state.scene.Displays, now);
    state.scene.Displays = std::move(now);
  }
  auto weak = weak_from_this();
  // Reconfiguration callbacks run in order on the serial display queue. The weak pointer skips
  // them once the desktop is gone.
  display_queue->Async([weak, changes] {
    if (auto self = weak.lock()) {
      self->displays.RunReconfiguration(changes);
      self->workspace.Post(WorkspaceNotification::kScreenParametersChanged);
    }
  });
  // Stops every running stream whose display is no longer in the scene. Survivors then get frames
  // of the new layout.
  capture.stopStreamsWhere([](uint64_t, const SceneDisplay* d) { return d == nullptr; },
                           "The display of the stream was disconnected");
  sceneChanged();
}

void SimDesktop::Impl::sleep() {
  // The will-sleep notice is posted before the state is marked asleep. wake reverses the order: it
  // clears the flag, then posts.
  workspace.Post(WorkspaceNotification::kWillSleep);
  std::lock_guard lock(state.mu);
  state.asleep = true;
}

void SimDesktop::Impl::wake() {
  {
    std::lock_guard lock(state.mu);
    state.asleep = false;
  }
  workspace.Post(WorkspaceNotification::kDidWake);
  // Forced, so every running stream gets a complete frame of the scene after the wake.
  sceneChanged(true);  // a wake sends a complete frame, changed or not
}

void SimDesktop::Impl::setPermission(Permission p, bool granted) {
  {
    std::lock_guard lock(state.mu);
    ScenePermissions& perms = state.scene.Permissions;
    switch (p) {
      case Permission::kScreenRecording: perms.ScreenRecording = granted; break;
      case Permission::kAccessibility: perms.Accessibility = granted; break;
      case Permission::kInputMonitoring: perms.InputMonitoring = granted; break;
    }
  }
  // Only revoking screen recording stops streams, and it stops every running one with the declined
  // error. Granting, or either other permission, only flips the flag.
  if (p == Permission::kScreenRecording && !granted)
    capture.stopStreamsWhere([](uint64_t, const SceneDisplay*) { return true; }, kDeclinedTcc);
}

void SimDesktop::Impl::failDisplayCapture(DisplayID id) {
  {
    std::lock_guard lock(state.mu);
    // Marks every display with that id, and later starts on that display can read CaptureFails.
    for (SceneDisplay& d : state.scene.Displays) {
      if (d.Id == id) d.CaptureFails = true;
    }
  }
  // The null check skips streams whose display is already gone from the scene.
  capture.stopStreamsWhere([id](uint64_t, const SceneDisplay* d) { return d && d->Id == id; },
                           "The display could not be captured");
}

void SimDesktop::Impl::applyAction(const TimelineAction& a) {
  using K = TimelineAction::Kind;
  switch (a.Do) {
    case K::kClick: {
      // A click delivers only the button's mouse-up event, and any button other than left or right
      // becomes the other-button event.
      uint32_t type = a.Button == MouseButton::kLeft    ? kEventLeftMouseUp
                      : a.Button == MouseButton::kRight ? kEventRightMouseUp
                                                        : kEventOtherMouseUp;
      event_taps.Deliver(Event{type, PointD{a.X, a.Y}, 0, 0});
      return;
    }
    case K::kKey:
      // Carries the command flag only when the action asks for it, with no point.
      event_taps.Deliver(Event{kEventKeyDown, PointD{}, a.Command ? kEventFlagMaskCommand : 0, a.Keycode});
      return;
    case K::kRaise:
      {
        std::lock_guard lock(state.mu);
        raiseLocked(a.Window);
      }
      sceneChanged();
      return;
    case K::kMove:
      mutate([&](Scene& s) {
        if (auto* w = s.FindWindow(a.Window)) w->Frame = a.Frame;
      });
      return;
    case K::kTitle:
      mutate([&](Scene& s) {
        if (auto* w = s.FindWindow(a.Window)) w->Title = a.Title;
      });
      return;
    case K::kUrl:
      mutate([&](Scene& s) {
        if (auto* w = s.FindWindow(a.Window)) w->Url = a.Url;
      });
      return;
    case K::kOpen:
      {
        std::lock_guard lock(state.mu);
        // A window with the same id is removed first, so opening a known id replaces it.
        std::erase_if(state.scene.Windows, [&](const SceneWindow& w) { return w.Id == a.NewWindow.Id; });
        // Inserted at the very front, then moved behind any higher layers and made frontmost when
        // its layer is 0.
        state.scene.Windows.insert(state.scene.Windows.begin(), a.NewWindow);
        raiseLocked(a.NewWindow.Id);
      }
      sceneChanged();
      return;
    case K::kClose:
      mutate([&](Scene& s) {
        std::erase_if(s.Windows, [&](const SceneWindow& w) { return w.Id == a.Window; });
      });
      return;
    case K::kDisplays:
      setDisplays(a.Displays);
      return;
    case K::kSleep:
      sleep();
      return;
    case K::kWake:
      wake();
      return;
    case K::kGrant:
    case K::kRevoke:
      setPermission(a.Perm, a.Do == K::kGrant);
      return;
    case K::kFailDisplay:
      failDisplayCapture(a.Display);
      return;
    case K::kMenu:
    case K::kQuit: {
      std::function<void(const std::string&)> menu;
      std::function<void()> quit;
      {
        std::lock_guard lock(state.mu);
        // The handlers are copied under the lock and called after it is released. A handler can
        // then call SetMenuHandler or SetQuitHandler, which take state.mu, without blocking.
        menu = menu_handler;
        quit = quit_handler;
      }
      // The status menu sees the click before the menu handler runs.
      if (a.Do == K::kMenu) status_menu.Click(a.Item);
      if (a.Do == K::kMenu && menu) menu(a.Item);
      if (a.Do == K::kQuit && quit) quit();
      return;
    }
  }
}

// Schedules one pass of the timeline from now, and the next pass when the timeline loops.
void SimDesktop::Impl::scheduleTimelineCycle() {
  std::vector<TimelineAction> actions;
  int64_t loop_ms;
  {
    std::lock_guard lock(state.mu);
    // After shutdown no pass is scheduled, and a loop timer that fires late ends the cycle here.
    if (state.shut_down) return;
    actions = state.scene.Timeline;
    loop_ms = state.scene.LoopMs;
    // Handles of the pass before are dropped, on the assumption that it has already fired.
    timeline_timers.clear();  // the previous pass has fired
  }
  auto weak = weak_from_this();
  std::vector<base::TimerHandle> timers;
  for (const auto& a : actions) {
    // Negative times run at once. Each timer only posts to the serial timeline queue, so actions
    // apply one at a time, in the order they were posted.
    timers.push_back(sim_clock.AfterFunc(std::chrono::milliseconds(std::max<int64_t>(0, a.AtMs)),
                                     [weak, a] {
                                       if (auto self = weak.lock())
                                         self->timeline_queue->Async([weak, a] {
                                           if (auto s = weak.lock()) s->applyAction(a);
                                         });
                                     }));
  }
  // A positive LoopMs repeats the whole pass from its start. With LoopMs 1000, an action at 200 ms
  // runs at 200, 1200, 2200 and so on. Zero or less means a single pass.
  if (loop_ms > 0) {
    timers.push_back(sim_clock.AfterFunc(std::chrono::milliseconds(loop_ms), [weak] {
      if (auto self = weak.lock()) self->scheduleTimelineCycle();
    }));
  }
  std::lock_guard lock(state.mu);
  // The handles are kept so that shutdown can stop them.
  for (auto& t : timers) timeline_timers.push_back(t);
}

// ------------------------------------------------------------------------------- SimDesktop

SimDesktop::SimDesktop(Scene scene) : SimDesktop(std::move(scene), Options{}) {}

// Impl is built before Bind, and capture has no weak self until the constructor body runs.
SimDesktop::SimDesktop(Scene scene, Options options)
    : impl_(std::make_shared<Impl>(std::move(scene), std::move(options))) {
  // A capture timer or answer that is running keeps the whole desktop alive, as before the split.
  impl_->capture.Bind(std::shared_ptr<SimCapture>(impl_, &impl_->capture));
}

SimDesktop::~SimDesktop() { impl_->shutdown(); }

// The pointers point into Impl and stay valid only while this desktop lives. Its clock is the
// agent's, not sim_clock.
Platform SimDesktop::GetPlatform() {
  Impl* i = impl_.get();
  Platform p;
  p.clock = &i->clock;
  p.dispatch = &i->dispatch;
  p.screen_capture = &i->capture;
  p.displays = &i->displays;
  p.window_server = &i->window_server;
  p.workspace = &i->workspace;
  p.accessibility = &i->accessibility;
  p.event_taps = &i->event_taps;
  p.system_log = &i->system_log;
  p.keychain = &i->keychain;
  p.dialogs = &i->dialogs;
  p.login_items = &i->login_items;
  p.process = &i->process;
  p.status_menu = &i->status_menu;
  p.updates = &i->updates;
  p.windowing = &i->windowing;
  return p;
}

base::Clock& SimDesktop::Clock() { return impl_->clock; }
SimStatusMenu& SimDesktop::StatusMenu() { return impl_->status_menu; }
SimUpdates& SimDesktop::Updates() { return impl_->updates; }
SimWindowing& SimDesktop::Windowing() { return impl_->windowing; }
size_t SimDesktop::RunUntilIdle() { return impl_->dispatch.RunUntilIdle(); }

// Only the first call schedules. Later calls return, and the loop timer carries the cycle on.
void SimDesktop::StartTimeline() {
  {
    std::lock_guard lock(impl_->state.mu);
    if (impl_->timeline_started) return;
    impl_->timeline_started = true;
  }
  impl_->scheduleTimelineCycle();
}

// Runs an empty task synchronously on the serial timeline queue. It returns once the actions
// queued ahead of it have been applied.
void SimDesktop::FlushTimeline() { impl_->timeline_queue->Sync([] {}); }

void SimDesktop::SetMenuHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->state.mu);
  impl_->menu_handler = std::move(handler);
}

void SimDesktop::SetQuitHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->state.mu);
  impl_->quit_handler = std::move(handler);
}

// Returns a copy taken under the lock, so later edits do not reach it.
Scene SimDesktop::CurrentScene() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.scene;
}

void SimDesktop::ApplyAction(const TimelineAction& action) { impl_->applyAction(action); }

void SimDesktop::Click(double x, double y, MouseButton button) {
  TimelineAction a;
  a.Do = TimelineAction::Kind::kClick;
  a.X = x;
  a.Y = y;
  a.Button = button;
  impl_->applyAction(a);
}

// Delivers at once with the caller's flags, without going through applyAction.
void SimDesktop::KeyDown(int64_t keycode, uint64_t flags) {
  impl_->event_taps.Deliver(Event{kEventKeyDown, PointD{}, flags, keycode});
}

void SimDesktop::RaiseWindow(WindowID id) {
  TimelineAction a;
  a.Do = TimelineAction::Kind::kRaise;
  a.Window = id;
  impl_->applyAction(a);
}

void SimDesktop::MoveWindow(WindowID id, RectD frame) {
  UpdateWindow(id, [&](SceneWindow& w) { w.Frame = frame; });
}

void SimDesktop::SetWindowTitle(WindowID id, std::string title) {
  UpdateWindow(id, [&](SceneWindow& w) { w.Title = title; });
}

void SimDesktop::SetWindowUrl(WindowID id, std::optional<std::string> url) {
  UpdateWindow(id, [&](SceneWindow& w) { w.Url = url; });
}

void SimDesktop::CloseWindow(WindowID id) {
  impl_->mutate([&](Scene& s) {
    std::erase_if(s.Windows, [&](const SceneWindow& w) { return w.Id == id; });
  });
}

// An unknown id leaves the scene unchanged, but frames are still offered to changed streams.
void SimDesktop::UpdateWindow(WindowID id, const std::function<void(SceneWindow&)>& edit) {
  impl_->mutate([&](Scene& s) {
    if (auto* w = s.FindWindow(id)) edit(*w);
  });
}

void SimDesktop::SetApps(std::vector<SceneApp> apps) {
  impl_->mutate([&](Scene& s) { s.Apps = std::move(apps); });
}

void SimDesktop::SetDisplays(std::vector<SceneDisplay> displays) {
  impl_->setDisplays(std::move(displays));
}

void SimDesktop::FailDisplayCapture(DisplayID id) { impl_->failDisplayCapture(id); }

void SimDesktop::Sleep() { impl_->sleep(); }
void SimDesktop::Wake() { impl_->wake(); }
void SimDesktop::SetPermission(Permission permission, bool granted) {
  impl_->setPermission(permission, granted);
}

// ----- Faults and observations: forwarded to the facility they belong to.

void SimDesktop::SetWindowListHook(
    std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)> hook) {
  impl_->window_server.SetListHook(std::move(hook));
}
void SimDesktop::SetWindowListNull(bool null_list) { impl_->window_server.SetListNull(null_list); }
void SimDesktop::SetDisplayListFails(bool fails) { impl_->displays.SetListFails(fails); }
void SimDesktop::SetDisplayModeMissing(DisplayID display, bool missing) {
  impl_->displays.SetModeMissing(display, missing);
}
void SimDesktop::SetShareableContentBehavior(AsyncBehavior behavior) {
  impl_->capture.SetShareableContentBehavior(std::move(behavior));
}
void SimDesktop::FreezeShareableContent() { impl_->capture.FreezeShareableContent(); }
void SimDesktop::UnfreezeShareableContent() { impl_->capture.UnfreezeShareableContent(); }
size_t SimDesktop::ReleaseHeldContentRequests() {
  return impl_->capture.ReleaseHeldContentRequests();
}
void SimDesktop::SetAddStreamOutputFails(bool fails) {
  impl_->capture.SetAddStreamOutputFails(fails);
}
void SimDesktop::SetStartCaptureBehavior(AsyncBehavior behavior) {
  impl_->capture.SetStartCaptureBehavior(std::move(behavior));
}
void SimDesktop::SetStopCaptureBehavior(AsyncBehavior behavior) {
  impl_->capture.SetStopCaptureBehavior(std::move(behavior));
}
size_t SimDesktop::ReleaseHeldStreamCompletions() {
  return impl_->capture.ReleaseHeldStreamCompletions();
}
void SimDesktop::SetPixelBufferLockFails(bool fails) {
  impl_->capture.SetPixelBufferLockFails(fails);
}
void SimDesktop::SetPixelBufferLockHook(std::function<void()> hook) {
  impl_->capture.SetPixelBufferLockHook(std::move(hook));
}
void SimDesktop::DeliverSample(uint64_t stream_id, std::shared_ptr<const SampleBuffer> sample,
                               StreamOutputType type) {
  impl_->capture.DeliverSample(stream_id, std::move(sample), type);
}
// Forced, so every running stream gets a complete frame even when nothing changed.
void SimDesktop::RefreshFrames() { impl_->sceneChanged(true); }
void SimDesktop::SetAXReadHook(
    std::function<std::optional<AXAttributeResult>(const AXReadContext&)> hook) {
  impl_->accessibility.SetReadHook(std::move(hook));
}
void SimDesktop::SetRunLoopSourceFails(bool fails) {
  impl_->event_taps.SetRunLoopSourceFails(fails);
}
void SimDesktop::DisableEventTaps(uint32_t type) { impl_->event_taps.DisableAll(type); }

std::vector<StreamRecord> SimDesktop::Streams() const { return impl_->capture.Streams(); }
size_t SimDesktop::RunningStreamCount() const { return impl_->capture.RunningStreamCount(); }
size_t SimDesktop::ReconfigurationCallbackCount() const {
  return impl_->displays.CallbackCount();
}
size_t SimDesktop::ObserverCount(WorkspaceNotification name) const {
  return impl_->workspace.ObserverCount(name);
}
size_t SimDesktop::OutstandingContentRequests() const {
  return impl_->capture.OutstandingContentRequests();
}
size_t SimDesktop::ContentRequestCount() const { return impl_->capture.ContentRequestCount(); }
size_t SimDesktop::EventTapCount() const { return impl_->event_taps.TapCount(); }
size_t SimDesktop::EnabledEventTapCount() const { return impl_->event_taps.EnabledTapCount(); }
int SimDesktop::ScreenRecordingPrompts() const { return impl_->capture.ScreenRecordingPrompts(); }
int SimDesktop::AccessibilityPrompts() const { return impl_->accessibility.Prompts(); }
std::vector<std::string> SimDesktop::SystemLogLines() const { return impl_->system_log.Lines(); }
std::vector<DialogRequest> SimDesktop::DialogsShown() const { return impl_->dialogs.Shown(); }
std::vector<std::string> SimDesktop::LoginItemPaths() const { return impl_->login_items.Paths(); }
std::vector<SceneKeychainItem> SimDesktop::KeychainItems() const {
  return impl_->keychain.Items();
}

std::shared_ptr<PixelBuffer> SimDesktop::Render(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) const {
  // Paints a copy of the scene, so no lock is held while painting. A change made meanwhile is not
  // in the result.
  Scene snapshot = CurrentScene();
  return impl_->capture.render(snapshot, filter, configuration);
}

Rgb SimDesktop::ColourAt(PointD global) const {
  // Read under the scene lock, so the colour comes from one consistent scene.
  std::lock_guard lock(impl_->state.mu);
  return SceneColourAt(impl_->state.scene, global);
}

}  // namespace ovel::platform::sim

#include "platform/sim/sim_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sim/frame_pool.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_dispatch.h"
#include "platform/sim/sim_paint.h"

namespace ovel::platform::sim {
namespace {

constexpr const char* kDeclinedTcc = "The user declined TCCs for application, window, display capture";

// Rows of real frames are padded to 64 bytes.
size_t paddedRowBytes(size_t width) { return (width * 4 + 63) / 64 * 64; }

std::string realExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Nodes of the Accessibility tree a window exposes. Browser windows (those with a url) hold a
// toolbar with the address field and a web area with text that merely looks like an address.
enum class AXNode { kApp, kWindow, kGroup, kToolbar, kBackButton, kAddressField, kWebArea, kDecoyText };

class SimAXElement final : public AXUIElement {
 public:
  SimAXElement(int pid, WindowID window, AXNode node) : pid(pid), window(window), node(node) {}
  const int pid;
  const WindowID window;
  const AXNode node;
};

const char* roleOf(AXNode node) {
  switch (node) {
    case AXNode::kApp: return "AXApplication";
    case AXNode::kWindow: return "AXWindow";
    case AXNode::kGroup: return "AXGroup";
    case AXNode::kToolbar: return "AXToolbar";
    case AXNode::kBackButton: return "AXButton";
    case AXNode::kAddressField: return "AXTextField";
    case AXNode::kWebArea: return "AXWebArea";
    case AXNode::kDecoyText: return "AXStaticText";
  }
  return "";
}

AXAttributeResult axOk(AXValue v) { return AXAttributeResult{AXError::kSuccess, std::move(v)}; }
AXAttributeResult axErr(AXError e) { return AXAttributeResult{e, std::nullopt}; }

}  // namespace

class SimStream;
class SimRunLoop;
class SimTap;

// What a stream needs of the desktop that made it.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // Records an output added on a queue with label; fails when the desktop is told to refuse.
  virtual base::Error outputAdded(uint64_t id, const std::string& label) = 0;
  virtual void startStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) = 0;
  virtual void stopStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) = 0;
  virtual void streamReleased(uint64_t id) = 0;
};

struct SimDesktop::Impl final : public ScreenCapture,
                                public Displays,
                                public WindowServer,
                                public Workspace,
                                public Accessibility,
                                public EventTaps,
                                public SystemLog,
                                public Keychain,
                                public Dialogs,
                                public LoginItems,
                                public ProcessInfo,
                                public StreamHost,
                                public std::enable_shared_from_this<Impl> {
  Impl(Scene s, Options o);
  void shutdown();

  // ScreenCapture
  void GetShareableContent(ShareableContentHandler handler) override;
  std::shared_ptr<Stream> CreateStream(const ContentFilter& filter,
                                       const StreamConfiguration& configuration,
                                       std::shared_ptr<StreamDelegate> delegate) override;
  bool PreflightScreenCaptureAccess() override;
  bool RequestScreenCaptureAccess() override;
  // Displays
  base::Result<std::vector<DisplayID>> GetActiveDisplayList(size_t max_displays) override;
  RectD DisplayBounds(DisplayID display) override;
  std::optional<DisplayMode> CopyDisplayMode(DisplayID display) override;
  ReconfigurationToken RegisterReconfigurationCallback(ReconfigurationCallback cb) override;
  void RemoveReconfigurationCallback(ReconfigurationToken token) override;
  // WindowServer
  std::optional<WindowInfoList> CopyWindowListInfo(uint32_t options, WindowID relative_to) override;
  // Workspace
  std::optional<RunningApplication> RunningApplicationWithProcessIdentifier(int pid) override;
  std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
      const std::string& bundle_id) override;
  std::optional<RunningApplication> FrontmostApplication() override;
  ObserverToken AddObserver(WorkspaceNotification name, std::shared_ptr<DispatchQueue> queue,
                            Task block) override;
  void RemoveObserver(ObserverToken token) override;
  // Accessibility
  bool IsProcessTrusted() override;
  bool IsProcessTrustedWithOptions(bool prompt) override;
  AXElementRef CreateApplication(int pid) override;
  AXAttributeResult CopyAttributeValue(const AXElementRef& element,
                                       std::string_view attribute) override;
  // EventTaps
  std::shared_ptr<EventTap> CreateTap(EventTapLocation location, EventTapPlacement placement,
                                      EventTapOptions options, uint64_t event_mask,
                                      EventTapCallback callback) override;
  std::shared_ptr<RunLoopSource> CreateRunLoopSource(const std::shared_ptr<EventTap>& tap) override;
  std::shared_ptr<RunLoop> CurrentRunLoop() override;
  // SystemLog
  void Log(std::string_view message) override;
  // Keychain
  int32_t AddGenericPassword(const GenericPassword& item) override;
  int32_t UpdateGenericPassword(const GenericPassword& item) override;
  int32_t CopyGenericPassword(const std::string& service, const std::string& account,
                              std::string* data) override;
  int32_t DeleteGenericPassword(const std::string& service, const std::string& account) override;
  // Dialogs
  base::Result<DialogAnswer> ShowDialog(const base::Context& ctx,
                                        const DialogRequest& request) override;
  // LoginItems
  base::Result<std::vector<std::string>> ResolvedItems() override;
  base::Error InsertAtFront(const std::string& path) override;
  // ProcessInfo
  std::string ExecutablePath() override;
  std::optional<std::string> TrustedCAFile() override;
  std::optional<base::Duration> PermissionReminderInterval() override;

  // Internals (see the .cc below).
  std::optional<RunningApplication> appLocked(const SceneApp& app) const;
  ShareableContent contentLocked() const;
  void answerContent(uint64_t id, std::optional<std::string> failure);
  void completeAsync(const AsyncBehavior& b, std::function<void(const base::Error&)> run);
  // StreamHost
  base::Error outputAdded(uint64_t id, const std::string& label) override;
  void startStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) override;
  void stopStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) override;
  void streamReleased(uint64_t id) override;
  // Sends a complete frame now to every running stream (or only that one) whose pixels changed,
  // or to all of them when forced (a start, a wake, RefreshFrames).
  void deliverFrames(std::optional<uint64_t> only, bool force = false);
  // The next periodic sample of a stream, one minimum frame interval from now.
  void scheduleTickLocked(const std::shared_ptr<SimStream>& s);
  void tick(uint64_t id, uint64_t generation);
  // The frame a stream shows now: the one painted last when nothing it shows changed, else a
  // new painting. Null when the stream's display is gone. Called with mu held.
  std::shared_ptr<PixelBuffer> frameForLocked(const std::shared_ptr<SimStream>& s, bool* changed);
  // Hands sample over now, or frame_delay_ms later to the same run of the stream.
  void send(const std::shared_ptr<SimStream>& s, std::shared_ptr<const SampleBuffer> sample);
  // Hands a painted frame to the stream's outputs; `starts` (a lagging frame) is the stream's
  // start count when it was painted, and the frame is dropped unless that run still goes on.
  void handOver(const std::shared_ptr<SimStream>& s,
                const std::shared_ptr<const SampleBuffer>& sample, std::optional<uint64_t> starts);
  void stopStreamsWhere(const std::function<bool(uint64_t, const SceneDisplay*)>& pred,
                        const std::string& why);
  void post(WorkspaceNotification name);
  void sceneChanged(bool force = false) { deliverFrames(std::nullopt, force); }
  void deliverEvent(const Event& ev);
  AXAttributeResult readAttribute(const SimAXElement& e, std::string_view attribute);
  std::shared_ptr<PixelBuffer> render(const Scene& scene, const ContentFilter& filter,
                                      const StreamConfiguration& config) const;
  void applyAction(const TimelineAction& a);
  void scheduleTimelineCycle();
  void mutate(const std::function<void(Scene&)>& edit);
  void raiseLocked(WindowID id);
  void setDisplays(std::vector<SceneDisplay> displays);
  void runReconfiguration(const std::vector<std::pair<DisplayID, uint32_t>>& changes);
  void sleep();
  void wake();
  void setPermission(Permission p, bool granted);

  base::Clock& clock;
  Options options;
  SimDispatch dispatch;
  std::shared_ptr<DispatchQueue> platform_queue;  // content answers, stream completions
  std::shared_ptr<DispatchQueue> display_queue;   // reconfiguration callbacks
  std::shared_ptr<DispatchQueue> timeline_queue;  // timeline actions
  SimStatusMenu status_menu{dispatch};
  SimUpdates updates{dispatch};
  SimWindowing windowing{dispatch};
  const std::shared_ptr<FramePool> frames = FramePool::Create();  // painted frames, reused

  mutable std::mutex mu;
  Scene scene;                                 // guarded by mu
  int frontmost_pid = 0;                       // guarded by mu
  bool asleep = false;                         // guarded by mu
  bool shut_down = false;                      // guarded by mu
  // Injected behaviour, guarded by mu.
  std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)> window_list_hook;
  bool window_list_null = false;
  bool display_list_fails = false;
  std::set<DisplayID> modes_missing;
  AsyncBehavior content_behavior;
  std::optional<ShareableContent> frozen_content;
  bool add_output_fails = false;
  AsyncBehavior start_behavior;
  AsyncBehavior stop_behavior;
  bool pixel_lock_fails = false;
  std::function<void()> pixel_lock_hook;
  std::function<std::optional<AXAttributeResult>(const AXReadContext&)> ax_hook;
  bool run_loop_source_fails = false;
  std::function<void(const std::string&)> menu_handler;
  std::function<void()> quit_handler;
  // Observed and pending state, guarded by mu.
  uint64_t next_id = 1;
  std::map<uint64_t, ShareableContentHandler> content_pending;   // not yet answered
  std::vector<uint64_t> content_held;
  std::vector<std::function<void()>> completions_held;
  std::vector<std::function<void()>> never_called;  // kept so they die with the desktop
  size_t content_requests = 0;
  std::map<uint64_t, StreamRecord> stream_records;
  std::map<uint64_t, std::weak_ptr<SimStream>> streams;
  struct Observer {
    WorkspaceNotification name;
    std::shared_ptr<DispatchQueue> queue;
    Task block;
  };
  std::map<ObserverToken, Observer> observers;
  std::map<ReconfigurationToken, std::shared_ptr<ReconfigurationCallback>> reconfig_callbacks;
  ReconfigurationToken reconfig_running = 0;  // the callback running now, 0 for none
  std::thread::id reconfig_thread;
  std::condition_variable reconfig_cv;
  std::vector<std::weak_ptr<SimTap>> taps;
  std::map<std::thread::id, std::weak_ptr<SimRunLoop>> run_loops;
  int screen_prompts = 0;
  int ax_prompts = 0;
  std::vector<std::string> log_lines;
  std::vector<DialogRequest> dialogs_shown;
  size_t dialog_answers_used = 0;
  std::vector<GenericPassword> keychain;
  std::vector<base::TimerHandle> timeline_timers;
  bool timeline_started = false;
  // Lagging frame delivery: each stream's starts so far (a frame painted before the latest start
  // is never delivered), and the deliveries still due, stopped at shutdown.
  std::map<uint64_t, uint64_t> stream_starts;
  std::map<uint64_t, base::TimerHandle> frames_due;
  uint64_t next_frame_due = 1;
  // Each stream's sample pacing: what it shows and its next sample.
  std::map<uint64_t, StreamFeed> feeds;
};

// ----------------------------------------------------------------------------------- streams

class SimStream final : public Stream, public std::enable_shared_from_this<SimStream> {
 public:
  SimStream(std::weak_ptr<StreamHost> sim, uint64_t id, ContentFilter filter,
            StreamConfiguration config, std::weak_ptr<StreamDelegate> delegate)
      : sim_(std::move(sim)), id_(id), filter_(std::move(filter)), config_(std::move(config)),
        delegate_(std::move(delegate)) {}
  ~SimStream() override {
    if (auto sim = sim_.lock()) sim->streamReleased(id_);
  }

  base::Error AddStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                              std::shared_ptr<DispatchQueue> queue) override {
    auto sim = sim_.lock();
    if (!sim || !output || !queue) return base::Error::New("The stream output could not be added");
    if (base::Error err = sim->outputAdded(id_, queue->Label())) return err;
    std::lock_guard lock(mu_);
    outputs_.push_back(Output{std::move(output), type, std::move(queue)});
    return {};
  }

  void StartCapture(CompletionHandler completion) override {
    if (auto sim = sim_.lock()) sim->startStream(shared_from_this(), std::move(completion));
  }
  void StopCapture(CompletionHandler completion) override {
    if (auto sim = sim_.lock()) sim->stopStream(shared_from_this(), std::move(completion));
  }

  // Hands sample to every output of type, each on its own queue.
  void deliver(const std::shared_ptr<const SampleBuffer>& sample, StreamOutputType type) {
    std::vector<Output> outs;
    {
      std::lock_guard lock(mu_);
      outs = outputs_;
    }
    for (auto& o : outs) {
      if (o.type != type) continue;
      o.queue->Async([self = shared_from_this(), out = o.output, sample, type] {
        out->DidOutputSampleBuffer(*self, sample, type);
      });
    }
  }

  void stoppedWithError(const std::string& message) {
    if (auto d = delegate_.lock()) d->DidStopWithError(*this, base::Error::New(message));
  }

  uint64_t id() const { return id_; }
  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& config() const { return config_; }

 private:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    StreamOutputType type;
    std::shared_ptr<DispatchQueue> queue;
  };
  std::weak_ptr<StreamHost> sim_;
  const uint64_t id_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  std::weak_ptr<StreamDelegate> delegate_;
  std::mutex mu_;
  std::vector<Output> outputs_;  // guarded by mu_
};

// ------------------------------------------------------------------------ event taps, run loops

class SimRunLoop final : public RunLoop, public std::enable_shared_from_this<SimRunLoop> {
 public:
  void AddSource(std::shared_ptr<RunLoopSource> source) override;
  void Run() override {
    std::unique_lock lock(mu_);
    if (sources_.empty() || closed_) return;
    if (stop_pending_) {
      stop_pending_ = false;
      return;
    }
    running_ = true;
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || closed_ || !tasks_.empty(); });
      if (stop_ || closed_) break;
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      t();
      t = nullptr;
      lock.lock();
    }
    stop_ = false;
    running_ = false;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    if (running_) {
      stop_ = true;
    } else {
      stop_pending_ = true;
    }
    cv_.notify_all();
  }
  // Queues work for the thread running this loop; dropped after close.
  void post(Task t) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(t));
    cv_.notify_all();
  }
  // Ends any run for good (the desktop is going away).
  void close() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(tasks_);
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RunLoopSource>> sources_;  // guarded by mu_
  std::deque<Task> tasks_;                               // guarded by mu_
  bool running_ = false;                                 // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  bool stop_pending_ = false;                            // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
};

class SimTap final : public EventTap {
 public:
  SimTap(uint64_t mask, EventTapCallback cb) : mask_(mask), callback_(std::move(cb)) {}
  void Enable(bool enable) override {
    std::lock_guard lock(mu_);
    enabled_ = enable;
  }
  bool IsEnabled() const override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  bool wants(uint32_t type) const { return type < 64 && (mask_ & EventMaskBit(type)) != 0; }
  void attach(const std::shared_ptr<SimRunLoop>& loop) {
    std::lock_guard lock(mu_);
    loop_ = loop;
  }
  std::shared_ptr<SimRunLoop> loop() const {
    std::lock_guard lock(mu_);
    return loop_.lock();
  }
  void call(uint32_t type, const Event& ev) { callback_(type, ev); }

 private:
  const uint64_t mask_;
  const EventTapCallback callback_;
  mutable std::mutex mu_;
  bool enabled_ = false;             // guarded by mu_
  std::weak_ptr<SimRunLoop> loop_;   // guarded by mu_
};

class SimRunLoopSource final : public RunLoopSource {
 public:
  explicit SimRunLoopSource(std::weak_ptr<SimTap> tap) : tap(std::move(tap)) {}
  const std::weak_ptr<SimTap> tap;  // a source does not keep its tap alive
};

void SimRunLoop::AddSource(std::shared_ptr<RunLoopSource> source) {
  if (!source) return;
  if (auto* s = dynamic_cast<SimRunLoopSource*>(source.get())) {
    if (auto tap = s->tap.lock()) tap->attach(shared_from_this());
  }
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}


// ------------------------------------------------------------------------------------- Impl

SimDesktop::Impl::Impl(Scene s, Options o)
    : clock(o.Clock ? *o.Clock : base::SystemClock()), options(std::move(o)), dispatch(clock),
      scene(std::move(s)) {
  platform_queue = dispatch.CreateConcurrentQueue("sim.platform");
  display_queue = dispatch.CreateSerialQueue("sim.display-reconfiguration");
  timeline_queue = dispatch.CreateSerialQueue("sim.timeline");
  for (const auto& w : scene.Windows) {
    if (w.Layer == 0 && w.Onscreen) {
      frontmost_pid = w.Pid;
      break;
    }
  }
  for (const auto& k : scene.Keychain)
    keychain.push_back(GenericPassword{k.Service, k.Account, k.Data});
}

void SimDesktop::Impl::shutdown() {
  std::vector<base::TimerHandle> timers;
  std::vector<std::shared_ptr<SimRunLoop>> loops;
  {
    std::lock_guard lock(mu);
    if (shut_down) return;
    shut_down = true;
    timers.swap(timeline_timers);
    for (auto& [id, t] : frames_due) timers.push_back(t);
    frames_due.clear();
    for (auto& [id, f] : feeds) timers.push_back(f.tick);
    for (auto& [id, weak] : run_loops)
      if (auto l = weak.lock()) loops.push_back(l);
  }
  for (auto& t : timers) t.Stop();
  for (auto& l : loops) l->close();
  dispatch.Shutdown();
  // Handlers that were never to be called die here, outside the lock.
  std::map<uint64_t, ShareableContentHandler> pending;
  std::vector<std::function<void()>> held, never;
  {
    std::lock_guard lock(mu);
    pending.swap(content_pending);
    held.swap(completions_held);
    never.swap(never_called);
  }
}

// --- screen capture

ShareableContent SimDesktop::Impl::contentLocked() const {
  if (frozen_content) return *frozen_content;
  ShareableContent c;
  for (const auto& d : scene.Displays) {
    c.Displays.push_back(ShareableDisplay{d.Id, d.Frame, static_cast<int>(d.Frame.Width),
                                          static_cast<int>(d.Frame.Height)});
  }
  for (const auto& w : scene.Windows) {
    c.Windows.push_back(ShareableWindow{w.Id, w.Frame, w.Title, w.Pid, w.Layer, w.Onscreen});
  }
  return c;
}

void SimDesktop::Impl::GetShareableContent(ShareableContentHandler handler) {
  if (!handler) return;
  AsyncBehavior b;
  uint64_t id;
  {
    std::lock_guard lock(mu);
    ++content_requests;
    id = next_id++;
    content_pending.emplace(id, std::move(handler));
    b = content_behavior;
    if (b.Kind == AsyncBehavior::Mode::kHeld) {
      content_held.push_back(id);
      return;
    }
    if (b.Kind == AsyncBehavior::Mode::kNever) return;
  }
  auto weak = weak_from_this();
  std::optional<std::string> failure;
  if (b.Kind == AsyncBehavior::Mode::kError) failure = b.Error;
  auto answer = [weak, id, failure] {
    if (auto self = weak.lock()) self->answerContent(id, failure);
  };
  if (b.Kind == AsyncBehavior::Mode::kDelayed) {
    clock.AfterFunc(b.Delay, [weak, answer] {
      if (auto self = weak.lock()) self->platform_queue->Async(answer);
    });
  } else {
    platform_queue->Async(answer);
  }
}

std::shared_ptr<Stream> SimDesktop::Impl::CreateStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       std::shared_ptr<StreamDelegate> delegate) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    StreamRecord rec;
    rec.Id = id;
    rec.Filter = filter;
    rec.Configuration = configuration;
    rec.HasDelegate = delegate != nullptr;
    stream_records.emplace(id, std::move(rec));
  }
  std::weak_ptr<StreamHost> host = std::static_pointer_cast<StreamHost>(shared_from_this());
  auto s = std::make_shared<SimStream>(host, id, filter, configuration, delegate);
  std::lock_guard lock(mu);
  streams[id] = s;
  return s;
}

bool SimDesktop::Impl::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu);
  return scene.Permissions.ScreenRecording;
}

bool SimDesktop::Impl::RequestScreenCaptureAccess() {
  std::lock_guard lock(mu);
  if (!scene.Permissions.ScreenRecording) ++screen_prompts;
  return scene.Permissions.ScreenRecording;
}

// Runs `run` with the behaviour's outcome on the platform queue: now, later, when released, or
// never.
void SimDesktop::Impl::completeAsync(const AsyncBehavior& b,
                                     std::function<void(const base::Error&)> run) {
  base::Error err = b.Kind == AsyncBehavior::Mode::kError ? base::Error::New(b.Error) : base::Error();
  auto weak = weak_from_this();
  auto task = [run = std::move(run), err] { run(err); };
  switch (b.Kind) {
    case AsyncBehavior::Mode::kImmediate:
    case AsyncBehavior::Mode::kError:
      platform_queue->Async(std::move(task));
      return;
    case AsyncBehavior::Mode::kDelayed:
      clock.AfterFunc(b.Delay, [weak, task = std::move(task)]() mutable {
        if (auto self = weak.lock()) self->platform_queue->Async(std::move(task));
      });
      return;
    case AsyncBehavior::Mode::kHeld: {
      std::lock_guard lock(mu);
      completions_held.push_back(std::move(task));
      return;
    }
    case AsyncBehavior::Mode::kNever: {
      std::lock_guard lock(mu);
      never_called.push_back(std::move(task));
      return;
    }
  }
}

void SimDesktop::Impl::startStream(const std::shared_ptr<SimStream>& s,
                                   CompletionHandler completion) {
  AsyncBehavior b;
  {
    std::lock_guard lock(mu);
    ++stream_records[s->id()].StartRequests;
    b = start_behavior;
  }
  std::weak_ptr<SimStream> weak_stream = s;
  auto weak = weak_from_this();
  completeAsync(b, [weak, weak_stream, completion = std::move(completion)](const base::Error& e) {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    base::Error err = e;
    bool started = false;
    if (self && stream && !err) {
      std::lock_guard lock(self->mu);
      auto& rec = self->stream_records[stream->id()];
      bool display_exists = std::any_of(
          self->scene.Displays.begin(), self->scene.Displays.end(),
          [&](const SceneDisplay& d) { return d.Id == stream->filter().Display.DisplayId; });
      if (!self->scene.Permissions.ScreenRecording) {
        err = base::Error::New(kDeclinedTcc);
      } else if (!display_exists) {
        err = base::Error::New("The display of the stream is not available");
      } else if (rec.Running) {
        err = base::Error::New("The stream is already capturing");
      } else {
        rec.Running = true;
        ++self->stream_starts[stream->id()];
        StreamFeed& feed = self->feeds[stream->id()];
        feed.tick.Stop();
        ++feed.generation;
        self->scheduleTickLocked(stream);
        started = true;
      }
    }
    if (completion) completion(err);
    if (started) self->deliverFrames(stream->id(), true);
  });
}

base::Error SimDesktop::Impl::outputAdded(uint64_t id, const std::string& label) {
  std::lock_guard lock(mu);
  auto& rec = stream_records[id];
  if (add_output_fails) {
    ++rec.FailedAddOutputs;
    return base::Error::New("Failed to add stream output to the stream");
  }
  rec.OutputQueueLabels.push_back(label);
  return {};
}

void SimDesktop::Impl::answerContent(uint64_t id, std::optional<std::string> failure) {
  ShareableContentHandler h;
  std::shared_ptr<const ShareableContent> content;
  base::Error err;
  {
    std::lock_guard lock(mu);
    auto it = content_pending.find(id);
    if (it == content_pending.end()) return;
    h = std::move(it->second);
    content_pending.erase(it);
    if (failure) {
      err = base::Error::New(*failure);
    } else if (!scene.Permissions.ScreenRecording) {
      err = base::Error::New(kDeclinedTcc);
    } else {
      content = std::make_shared<const ShareableContent>(contentLocked());
    }
  }
  h(content, err);
}

void SimDesktop::Impl::stopStream(const std::shared_ptr<SimStream>& s,
                                  CompletionHandler completion) {
  AsyncBehavior b;
  {
    std::lock_guard lock(mu);
    ++stream_records[s->id()].StopRequests;
    b = stop_behavior;
  }
  std::weak_ptr<SimStream> weak_stream = s;
  auto weak = weak_from_this();
  completeAsync(b, [weak, weak_stream, completion = std::move(completion)](const base::Error& e) {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    base::Error err = e;
    if (self && stream && !err) {
      std::lock_guard lock(self->mu);
      auto& rec = self->stream_records[stream->id()];
      if (!rec.Running) {
        err = base::Error::New("The stream is not capturing");
      } else {
        rec.Running = false;
        StreamFeed& feed = self->feeds[stream->id()];
        feed.tick.Stop();
        ++feed.generation;
      }
    }
    if (completion) completion(err);
  });
}

void SimDesktop::Impl::streamReleased(uint64_t id) {
  std::lock_guard lock(mu);
  auto& rec = stream_records[id];
  rec.Released = true;
  rec.Running = false;  // the system ends the capture of a stream nobody holds
  streams.erase(id);
  if (auto f = feeds.find(id); f != feeds.end()) {
    f->second.tick.Stop();
    feeds.erase(f);
  }
}

std::shared_ptr<PixelBuffer> SimDesktop::Impl::render(const Scene& s, const ContentFilter& filter,
                                                      const StreamConfiguration& config) const {
  auto it = std::find_if(s.Displays.begin(), s.Displays.end(), [&](const SceneDisplay& d) {
    return d.Id == filter.Display.DisplayId;
  });
  if (it == s.Displays.end()) return nullptr;
  RectD region = StreamSourceRegion(*it, config);
  size_t w = config.Width ? config.Width : static_cast<size_t>(std::max(0.0, region.Width));
  size_t h = config.Height ? config.Height : static_cast<size_t>(std::max(0.0, region.Height));
  auto buf = frames->Get(w, h, paddedRowBytes(w));
  PaintRegion(s, *it, filter, region, buf->MutableData(), w, h, buf->BytesPerRow());
  return buf;
}

std::shared_ptr<PixelBuffer> SimDesktop::Impl::frameForLocked(const std::shared_ptr<SimStream>& s,
                                                            bool* changed) {
  *changed = false;
  auto d = std::find_if(scene.Displays.begin(), scene.Displays.end(), [&](const SceneDisplay& x) {
    return x.Id == s->filter().Display.DisplayId;
  });
  if (d == scene.Displays.end()) return nullptr;
  StreamFeed& feed = feeds[s->id()];
  PaintKey key = StreamPaintKey(scene, *d, s->filter(), StreamSourceRegion(*d, s->config()));
  if (feed.painted && key == feed.key) return feed.painted;
  auto buf = render(scene, s->filter(), s->config());
  if (!buf) return nullptr;
  feed.painted = buf;
  feed.key = std::move(key);
  *changed = true;
  return buf;
}

void SimDesktop::Impl::deliverFrames(std::optional<uint64_t> only, bool force) {
  std::vector<std::pair<std::shared_ptr<SimStream>, std::shared_ptr<const SampleBuffer>>> out;
  {
    std::lock_guard lock(mu);
    if (asleep || shut_down) return;
    const base::TimePoint now = clock.Now();
    for (auto& [id, weak] : streams) {
      if (only && id != *only) continue;
      auto rec = stream_records.find(id);
      if (rec == stream_records.end() || !rec->second.Running) continue;
      auto s = weak.lock();
      if (!s) continue;
      bool changed = false;
      auto buf = frameForLocked(s, &changed);
      if (!buf || !(changed || force)) continue;
      feeds[id].stale = false;
      buf->SetLockFails(pixel_lock_fails);
      buf->SetLockHook(pixel_lock_hook);  // a reused frame may carry an older hook
      out.emplace_back(std::move(s), MakeSample(std::move(buf), FrameStatus::kComplete, now));
    }
  }
  for (auto& [s, sample] : out) send(s, std::move(sample));
}

void SimDesktop::Impl::scheduleTickLocked(const std::shared_ptr<SimStream>& s) {
  const base::Duration interval = s->config().MinimumFrameInterval;
  if (interval <= base::Duration::zero() || shut_down) return;
  StreamFeed& feed = feeds[s->id()];
  std::weak_ptr<Impl> weak = weak_from_this();
  feed.tick = clock.AfterFunc(interval, [weak, id = s->id(), gen = feed.generation] {
    if (auto self = weak.lock()) self->tick(id, gen);
  });
}

void SimDesktop::Impl::tick(uint64_t id, uint64_t generation) {
  std::shared_ptr<SimStream> s;
  std::shared_ptr<const SampleBuffer> sample;
  {
    std::lock_guard lock(mu);
    auto f = feeds.find(id);
    auto rec = stream_records.find(id);
    auto weak = streams.find(id);
    if (shut_down || f == feeds.end() || f->second.generation != generation ||
        rec == stream_records.end() || !rec->second.Running || weak == streams.end()) {
      return;
    }
    s = weak->second.lock();
    if (!s) return;
    scheduleTickLocked(s);
    if (asleep) return;  // no samples while asleep
    const base::TimePoint now = clock.Now();
    bool changed = false;
    auto buf = frameForLocked(s, &changed);
    if (!buf) return;
    auto d = std::find_if(scene.Displays.begin(), scene.Displays.end(), [&](const SceneDisplay& x) {
      return x.Id == s->filter().Display.DisplayId;
    });
    const bool complete =
        changed || f->second.stale ||
        ShowsChangingWindow(scene, *d, s->filter(), StreamSourceRegion(*d, s->config()));
    f->second.stale = false;
    if (complete) {
      buf->SetLockFails(pixel_lock_fails);
      buf->SetLockHook(pixel_lock_hook);
    }
    sample = MakeSample(std::move(buf), complete ? FrameStatus::kComplete : FrameStatus::kIdle, now);
  }
  send(s, std::move(sample));
}

void SimDesktop::Impl::send(const std::shared_ptr<SimStream>& s,
                            std::shared_ptr<const SampleBuffer> sample) {
  int64_t delay_ms;
  {
    std::lock_guard lock(mu);
    delay_ms = scene.FrameDelayMs;
    if (sample->Status() == FrameStatus::kComplete) ++stream_records[s->id()].FramesSent;
  }
  if (delay_ms <= 0) {
    handOver(s, sample, std::nullopt);
    return;
  }
  // Handed over later; the sample still shows the screen of its display time.
  std::lock_guard lock(mu);
  if (shut_down) return;
  const uint64_t due = next_frame_due++;
  const uint64_t starts = stream_starts[s->id()];
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<SimStream> weak_stream = s;
  frames_due[due] = clock.AfterFunc(
      std::chrono::milliseconds(delay_ms), [weak, weak_stream, sample, due, starts] {
        auto self = weak.lock();
        auto stream = weak_stream.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mu);
          self->frames_due.erase(due);
        }
        if (stream) self->handOver(stream, sample, starts);
      });
}

void SimDesktop::Impl::handOver(const std::shared_ptr<SimStream>& s,
                                const std::shared_ptr<const SampleBuffer>& sample,
                                std::optional<uint64_t> starts) {
  {
    // Counted before the hand-off, so a frame seen by an output is always counted. A late frame
    // reaches only the run of the stream it was painted for, and nobody while asleep.
    std::lock_guard lock(mu);
    auto& rec = stream_records[s->id()];
    if (starts) {
      if (asleep || shut_down || !rec.Running || stream_starts[s->id()] != *starts) return;
    }
    if (sample->Status() == FrameStatus::kIdle) {
      ++rec.IdleSamplesDelivered;
    } else {
      ++rec.FramesDelivered;
    }
  }
  s->deliver(sample, StreamOutputType::kScreen);
}

void SimDesktop::Impl::stopStreamsWhere(const std::function<bool(uint64_t, const SceneDisplay*)>& pred,
                                        const std::string& why) {
  std::vector<std::shared_ptr<SimStream>> stopped;
  {
    std::lock_guard lock(mu);
    for (auto& [id, weak] : streams) {
      auto& rec = stream_records[id];
      if (!rec.Running) continue;
      auto s = weak.lock();
      if (!s) continue;
      const SceneDisplay* d = nullptr;
      for (const auto& disp : scene.Displays)
        if (disp.Id == s->filter().Display.DisplayId) d = &disp;
      if (!pred(id, d)) continue;
      rec.Running = false;
      stopped.push_back(std::move(s));
    }
  }
  for (auto& s : stopped) {
    platform_queue->Async([s, why] { s->stoppedWithError(why); });
  }
}

// --- displays

base::Result<std::vector<DisplayID>> SimDesktop::Impl::GetActiveDisplayList(size_t max_displays) {
  std::lock_guard lock(mu);
  if (display_list_fails) return base::Error::New("display list unavailable");
  std::vector<DisplayID> ids;
  for (const auto& d : scene.Displays) {
    if (ids.size() >= max_displays) break;
    ids.push_back(d.Id);
  }
  return ids;
}

RectD SimDesktop::Impl::DisplayBounds(DisplayID display) {
  std::lock_guard lock(mu);
  for (const auto& d : scene.Displays)
    if (d.Id == display) return d.Frame;
  return RectD::Zero();
}

std::optional<DisplayMode> SimDesktop::Impl::CopyDisplayMode(DisplayID display) {
  std::lock_guard lock(mu);
  if (modes_missing.count(display)) return std::nullopt;
  for (const auto& d : scene.Displays) {
    if (d.Id != display) continue;
    SizeD px = d.PixelSize();
    return DisplayMode{static_cast<size_t>(px.Width), static_cast<size_t>(px.Height)};
  }
  return std::nullopt;
}

ReconfigurationToken SimDesktop::Impl::RegisterReconfigurationCallback(ReconfigurationCallback cb) {
  std::lock_guard lock(mu);
  ReconfigurationToken token = next_id++;
  reconfig_callbacks[token] = std::make_shared<ReconfigurationCallback>(std::move(cb));
  return token;
}

void SimDesktop::Impl::RemoveReconfigurationCallback(ReconfigurationToken token) {
  std::unique_lock lock(mu);
  reconfig_callbacks.erase(token);
  reconfig_cv.wait(lock, [&] {
    return reconfig_running != token || reconfig_thread == std::this_thread::get_id();
  });
}

// --- window list

std::optional<WindowInfoList> SimDesktop::Impl::CopyWindowListInfo(uint32_t options,
                                                                   WindowID /*relative_to*/) {
  WindowInfoList list;
  std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)> hook;
  {
    std::lock_guard lock(mu);
    if (window_list_null) return std::nullopt;
    hook = window_list_hook;
    for (const auto& w : scene.Windows) {
      if ((options & kWindowListOptionOnScreenOnly) && !w.Onscreen) continue;
      WindowInfo info;
      info.Number = w.Id;
      info.OwnerPID = w.Pid;
      info.Layer = w.Layer;
      info.Alpha = w.Alpha;
      info.Bounds = w.Frame;
      if (w.Onscreen) info.IsOnscreen = true;  // the key is present only for on-screen windows
      if (const SceneApp* app = scene.FindApp(w.Pid)) info.OwnerName = app->Name;
      // Window names are withheld from processes without Screen Recording.
      if (scene.Permissions.ScreenRecording) info.Name = w.Title;
      list.push_back(std::move(info));
    }
  }
  if (hook) return hook(std::move(list));
  return list;
}

// --- workspace

std::optional<RunningApplication> SimDesktop::Impl::appLocked(const SceneApp& app) const {
  return RunningApplication{app.Pid, app.BundleId, app.Name, app.Pid == frontmost_pid};
}

std::optional<RunningApplication> SimDesktop::Impl::RunningApplicationWithProcessIdentifier(int pid) {
  std::lock_guard lock(mu);
  const SceneApp* app = scene.FindApp(pid);
  if (!app) return std::nullopt;
  return appLocked(*app);
}

std::vector<RunningApplication> SimDesktop::Impl::RunningApplicationsWithBundleIdentifier(
    const std::string& bundle_id) {
  std::lock_guard lock(mu);
  std::vector<RunningApplication> out;
  for (const auto& a : scene.Apps)
    if (a.BundleId && *a.BundleId == bundle_id) out.push_back(*appLocked(a));
  return out;
}

std::optional<RunningApplication> SimDesktop::Impl::FrontmostApplication() {
  std::lock_guard lock(mu);
  const SceneApp* app = scene.FindApp(frontmost_pid);
  if (!app) return std::nullopt;
  return appLocked(*app);
}

ObserverToken SimDesktop::Impl::AddObserver(WorkspaceNotification name,
                                            std::shared_ptr<DispatchQueue> queue, Task block) {
  std::lock_guard lock(mu);
  ObserverToken token = next_id++;
  observers[token] = Observer{name, std::move(queue), std::move(block)};
  return token;
}

void SimDesktop::Impl::RemoveObserver(ObserverToken token) {
  Observer gone;
  std::lock_guard lock(mu);
  auto it = observers.find(token);
  if (it == observers.end()) return;
  gone = std::move(it->second);  // declared before the guard: the block dies unlocked
  observers.erase(it);
}

void SimDesktop::Impl::post(WorkspaceNotification name) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mu);
    for (auto& [token, o] : observers)
      if (o.name == name) targets.push_back(o);
  }
  for (auto& o : targets)
    if (o.queue) o.queue->Async(o.block);
}

// --- accessibility

bool SimDesktop::Impl::IsProcessTrusted() {
  std::lock_guard lock(mu);
  return scene.Permissions.Accessibility;
}

bool SimDesktop::Impl::IsProcessTrustedWithOptions(bool prompt) {
  std::lock_guard lock(mu);
  if (prompt && !scene.Permissions.Accessibility) ++ax_prompts;
  return scene.Permissions.Accessibility;
}

AXElementRef SimDesktop::Impl::CreateApplication(int pid) {
  if (pid <= 0) return nullptr;
  return std::make_shared<SimAXElement>(pid, 0, AXNode::kApp);
}

AXAttributeResult SimDesktop::Impl::CopyAttributeValue(const AXElementRef& element,
                                                       std::string_view attribute) {
  auto* e = dynamic_cast<const SimAXElement*>(element.get());
  if (!e) return axErr(AXError::kIllegalArgument);
  std::function<std::optional<AXAttributeResult>(const AXReadContext&)> hook;
  {
    std::lock_guard lock(mu);
    hook = ax_hook;
  }
  if (hook) {
    if (auto r = hook(AXReadContext{e->pid, e->window, roleOf(e->node), std::string(attribute)}))
      return *r;
  }
  return readAttribute(*e, attribute);
}

AXAttributeResult SimDesktop::Impl::readAttribute(const SimAXElement& e,
                                                  std::string_view attr) {
  std::lock_guard lock(mu);
  if (!scene.Permissions.Accessibility) return axErr(AXError::kAPIDisabled);
  const SceneApp* app = scene.FindApp(e.pid);
  if (!app) return axErr(AXError::kCannotComplete);
  auto windowsOf = [&] {
    AXElementList list;
    for (const auto& w : scene.Windows)
      if (w.Pid == e.pid && w.Ax) list.push_back(std::make_shared<SimAXElement>(e.pid, w.Id, AXNode::kWindow));
    return list;
  };
  auto node = [&](AXNode n) -> AXElementRef { return std::make_shared<SimAXElement>(e.pid, e.window, n); };
  if (e.node == AXNode::kApp) {
    if (attr == kAXRoleAttribute) return axOk(std::string("AXApplication"));
    if (attr == kAXTitleAttribute) return axOk(app->Name);
    if (attr == kAXWindowsAttribute || attr == kAXChildrenAttribute) return axOk(windowsOf());
    if (attr == kAXMainWindowAttribute || attr == kAXFocusedWindowAttribute) {
      for (const auto& w : scene.Windows)
        if (w.Pid == e.pid && w.Ax && w.Layer == 0 && w.Onscreen)
          return axOk(AXElementRef(std::make_shared<SimAXElement>(e.pid, w.Id, AXNode::kWindow)));
      return axErr(AXError::kNoValue);
    }
    return axErr(AXError::kAttributeUnsupported);
  }
  const SceneWindow* w = scene.FindWindow(e.window);
  if (!w || w->Pid != e.pid || !w->Ax) return axErr(AXError::kInvalidUIElement);
  bool browser = w->Url.has_value();
  if (e.node != AXNode::kWindow && !browser) return axErr(AXError::kInvalidUIElement);
  if (attr == kAXRoleAttribute) return axOk(std::string(roleOf(e.node)));
  switch (e.node) {
    case AXNode::kWindow:
      if (attr == kAXSubroleAttribute) return axOk(w->AxSubrole);
      if (attr == kAXTitleAttribute) return axOk(w->Title);
      if (attr == kAXPositionAttribute) return axOk(PointD{w->Frame.X, w->Frame.Y});
      if (attr == kAXSizeAttribute) return axOk(SizeD{w->Frame.Width, w->Frame.Height});
      if (attr == "AXMinimized" || attr == "AXMain") return axOk(AXOtherValue{"boolean"});
      if (attr == kAXChildrenAttribute) {
        AXElementList kids;
        if (browser) kids = {node(AXNode::kGroup), node(AXNode::kWebArea)};
        return axOk(std::move(kids));
      }
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kGroup:
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{node(AXNode::kToolbar)});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kToolbar:
      if (attr == kAXChildrenAttribute)
        return axOk(AXElementList{node(AXNode::kBackButton), node(AXNode::kAddressField)});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kBackButton:
      if (attr == kAXDescriptionAttribute) return axOk(std::string("Back"));
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kAddressField:
      if (attr == kAXDescriptionAttribute) return axOk(std::string("Address and search bar"));
      if (attr == kAXValueAttribute) return axOk(*w->Url);
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kWebArea:
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{node(AXNode::kDecoyText)});
      if (attr == kAXDescriptionAttribute) return axOk(w->Title);
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kDecoyText:
      if (attr == kAXValueAttribute)
        return axOk(std::string("Read more at https://decoy.example.org/story"));
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kApp:
      break;
  }
  return axErr(AXError::kAttributeUnsupported);
}

// --- event taps

std::shared_ptr<EventTap> SimDesktop::Impl::CreateTap(EventTapLocation, EventTapPlacement,
                                                      EventTapOptions, uint64_t event_mask,
                                                      EventTapCallback callback) {
  std::lock_guard lock(mu);
  if (!scene.Permissions.InputMonitoring || !callback) return nullptr;
  auto tap = std::make_shared<SimTap>(event_mask, std::move(callback));
  std::erase_if(taps, [](const std::weak_ptr<SimTap>& t) { return t.expired(); });
  taps.push_back(tap);
  return tap;
}

std::shared_ptr<RunLoopSource> SimDesktop::Impl::CreateRunLoopSource(
    const std::shared_ptr<EventTap>& tap) {
  auto sim_tap = std::dynamic_pointer_cast<SimTap>(tap);
  std::lock_guard lock(mu);
  if (!sim_tap || run_loop_source_fails) return nullptr;
  return std::make_shared<SimRunLoopSource>(sim_tap);
}

std::shared_ptr<RunLoop> SimDesktop::Impl::CurrentRunLoop() {
  std::lock_guard lock(mu);
  auto& weak = run_loops[std::this_thread::get_id()];
  if (auto l = weak.lock()) return l;
  auto l = std::make_shared<SimRunLoop>();
  if (shut_down) l->close();
  weak = l;
  return l;
}

void SimDesktop::Impl::deliverEvent(const Event& ev) {
  std::vector<std::shared_ptr<SimTap>> targets;
  {
    std::lock_guard lock(mu);
    if (!scene.Permissions.InputMonitoring) return;
    for (auto& weak : taps)
      if (auto t = weak.lock()) targets.push_back(std::move(t));
  }
  for (auto& t : targets) {
    if (!t->IsEnabled() || !t->wants(ev.Type)) continue;
    if (auto loop = t->loop()) {
      std::weak_ptr<SimTap> weak = t;
      loop->post([weak, ev] {
        if (auto tap = weak.lock(); tap && tap->IsEnabled()) tap->call(ev.Type, ev);
      });
    }
  }
}

// --- system log, keychain, dialogs, login items, process

void SimDesktop::Impl::Log(std::string_view message) {
  std::lock_guard lock(mu);
  log_lines.emplace_back(message);
  if (options.EchoSystemLog) std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

int32_t SimDesktop::Impl::AddGenericPassword(const GenericPassword& item) {
  std::lock_guard lock(mu);
  for (const auto& k : keychain)
    if (k.Service == item.Service && k.Account == item.Account) return kSecDuplicateItem;
  keychain.push_back(item);
  return kSecSuccess;
}

int32_t SimDesktop::Impl::UpdateGenericPassword(const GenericPassword& item) {
  std::lock_guard lock(mu);
  for (auto& k : keychain) {
    if (k.Service == item.Service && k.Account == item.Account) {
      k.Data = item.Data;
      k.Accessible = item.Accessible;
      return kSecSuccess;
    }
  }
  return kSecItemNotFound;
}

int32_t SimDesktop::Impl::CopyGenericPassword(const std::string& service,
                                              const std::string& account, std::string* data) {
  std::lock_guard lock(mu);
  for (const auto& k : keychain) {
    if (k.Service == service && k.Account == account) {
      if (data) *data = k.Data;
      return kSecSuccess;
    }
  }
  return kSecItemNotFound;
}

int32_t SimDesktop::Impl::DeleteGenericPassword(const std::string& service,
                                                const std::string& account) {
  std::lock_guard lock(mu);
  auto n = std::erase_if(keychain, [&](const GenericPassword& k) {
    return k.Service == service && k.Account == account;
  });
  return n ? kSecSuccess : kSecItemNotFound;
}

base::Result<DialogAnswer> SimDesktop::Impl::ShowDialog(const base::Context& ctx,
                                                        const DialogRequest& request) {
  std::unique_lock lock(mu);
  dialogs_shown.push_back(request);
  // Console only, so a run shows which dialogs came up; the system log is left as it was.
  if (options.EchoSystemLog) std::fprintf(stderr, "Dialog shown: %s\n", request.Title.c_str());
  if (dialog_answers_used >= scene.Dialogs.size()) return base::Error::New("User canceled.");
  const SceneDialogAnswer a = scene.Dialogs[dialog_answers_used++];
  if (!a.Hold) return DialogAnswer{a.Button, a.Text};
  // A person who does not answer: the dialog stays up until its caller gives up on it.
  lock.unlock();
  ctx.Wait();
  if (options.EchoSystemLog) std::fprintf(stderr, "Dialog closed: %s\n", request.Title.c_str());
  return base::Error::WithCause("dialog closed: " + ctx.Err().Message(), ctx.Err());
}

base::Result<std::vector<std::string>> SimDesktop::Impl::ResolvedItems() {
  std::lock_guard lock(mu);
  return scene.LoginItems;
}

base::Error SimDesktop::Impl::InsertAtFront(const std::string& path) {
  std::lock_guard lock(mu);
  scene.LoginItems.insert(scene.LoginItems.begin(), path);
  return {};
}

std::string SimDesktop::Impl::ExecutablePath() {
  std::lock_guard lock(mu);
  if (scene.ExecutablePath) return *scene.ExecutablePath;
  if (!options.RealExecutablePath.empty()) return options.RealExecutablePath;
  return realExecutablePath();
}

std::optional<std::string> SimDesktop::Impl::TrustedCAFile() {
  std::lock_guard lock(mu);
  return scene.TrustedCaFile;
}

std::optional<base::Duration> SimDesktop::Impl::PermissionReminderInterval() {
  std::lock_guard lock(mu);
  if (!scene.PermissionReminderMs) return std::nullopt;
  return std::chrono::milliseconds(*scene.PermissionReminderMs);
}

// --- scene changes

void SimDesktop::Impl::mutate(const std::function<void(Scene&)>& edit) {
  {
    std::lock_guard lock(mu);
    edit(scene);
  }
  sceneChanged();
}

// Moves the window to the front of its layer (higher layers stay in front of it).
void SimDesktop::Impl::raiseLocked(WindowID id) {
  auto it = std::find_if(scene.Windows.begin(), scene.Windows.end(),
                         [&](const SceneWindow& w) { return w.Id == id; });
  if (it == scene.Windows.end()) return;
  SceneWindow w = std::move(*it);
  scene.Windows.erase(it);
  auto pos = std::find_if(scene.Windows.begin(), scene.Windows.end(),
                          [&](const SceneWindow& o) { return o.Layer <= w.Layer; });
  if (w.Layer == 0) frontmost_pid = w.Pid;
  scene.Windows.insert(pos, std::move(w));
}

void SimDesktop::Impl::setDisplays(std::vector<SceneDisplay> displays) {
  std::vector<std::pair<DisplayID, uint32_t>> changes;
  {
    std::lock_guard lock(mu);
    auto find = [](const std::vector<SceneDisplay>& list, DisplayID id) -> const SceneDisplay* {
      for (const auto& d : list)
        if (d.Id == id) return &d;
      return nullptr;
    };
    for (const auto& d : scene.Displays) {
      const SceneDisplay* now = find(displays, d.Id);
      uint32_t flags = kDisplayDesktopShapeChangedFlag;
      if (!now) {
        flags |= kDisplayRemoveFlag;
      } else {
        if (now->Frame.X != d.Frame.X || now->Frame.Y != d.Frame.Y) flags |= kDisplayMovedFlag;
        if (now->Frame.Width != d.Frame.Width || now->Frame.Height != d.Frame.Height ||
            !(now->PixelSize() == d.PixelSize()))
          flags |= kDisplaySetModeFlag;
      }
      changes.emplace_back(d.Id, flags);
    }
    for (const auto& d : displays)
      if (!find(scene.Displays, d.Id))
        changes.emplace_back(d.Id, kDisplayAddFlag | kDisplayDesktopShapeChangedFlag);
    scene.Displays = std::move(displays);
  }
  auto weak = weak_from_this();
  display_queue->Async([weak, changes] {
    if (auto self = weak.lock()) {
      self->runReconfiguration(changes);
      self->post(WorkspaceNotification::kScreenParametersChanged);
    }
  });
  stopStreamsWhere([](uint64_t, const SceneDisplay* d) { return d == nullptr; },
                   "The display of the stream was disconnected");
  sceneChanged();
}

void SimDesktop::Impl::runReconfiguration(
    const std::vector<std::pair<DisplayID, uint32_t>>& changes) {
  for (bool begin : {true, false}) {
    for (const auto& [display, flags] : changes) {
      std::vector<ReconfigurationToken> tokens;
      {
        std::lock_guard lock(mu);
        for (auto& [token, cb] : reconfig_callbacks) tokens.push_back(token);
      }
      for (ReconfigurationToken token : tokens) {
        std::shared_ptr<ReconfigurationCallback> cb;
        {
          std::lock_guard lock(mu);
          auto it = reconfig_callbacks.find(token);
          if (it == reconfig_callbacks.end()) continue;  // removed meanwhile
          cb = it->second;
          reconfig_running = token;
          reconfig_thread = std::this_thread::get_id();
        }
        (*cb)(display, begin ? uint32_t{kDisplayBeginConfigurationFlag} : flags);
        {
          std::lock_guard lock(mu);
          reconfig_running = 0;
        }
        reconfig_cv.notify_all();
      }
    }
  }
}

void SimDesktop::Impl::sleep() {
  post(WorkspaceNotification::kWillSleep);
  std::lock_guard lock(mu);
  asleep = true;
}

void SimDesktop::Impl::wake() {
  {
    std::lock_guard lock(mu);
    asleep = false;
  }
  post(WorkspaceNotification::kDidWake);
  sceneChanged(true);  // a wake sends a complete frame, changed or not
}

void SimDesktop::Impl::setPermission(Permission p, bool granted) {
  {
    std::lock_guard lock(mu);
    switch (p) {
      case Permission::kScreenRecording: scene.Permissions.ScreenRecording = granted; break;
      case Permission::kAccessibility: scene.Permissions.Accessibility = granted; break;
      case Permission::kInputMonitoring: scene.Permissions.InputMonitoring = granted; break;
    }
  }
  if (p == Permission::kScreenRecording && !granted)
    stopStreamsWhere([](uint64_t, const SceneDisplay*) { return true; }, kDeclinedTcc);
}

void SimDesktop::Impl::applyAction(const TimelineAction& a) {
  using K = TimelineAction::Kind;
  switch (a.Do) {
    case K::kClick: {
      uint32_t type = a.Button == MouseButton::kLeft    ? kEventLeftMouseUp
                      : a.Button == MouseButton::kRight ? kEventRightMouseUp
                                                        : kEventOtherMouseUp;
      deliverEvent(Event{type, PointD{a.X, a.Y}, 0, 0});
      return;
    }
    case K::kKey:
      deliverEvent(Event{kEventKeyDown, PointD{}, a.Command ? kEventFlagMaskCommand : 0, a.Keycode});
      return;
    case K::kRaise:
      {
        std::lock_guard lock(mu);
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
        std::lock_guard lock(mu);
        std::erase_if(scene.Windows, [&](const SceneWindow& w) { return w.Id == a.NewWindow.Id; });
        scene.Windows.insert(scene.Windows.begin(), a.NewWindow);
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
    case K::kMenu:
    case K::kQuit: {
      std::function<void(const std::string&)> menu;
      std::function<void()> quit;
      {
        std::lock_guard lock(mu);
        menu = menu_handler;
        quit = quit_handler;
      }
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
    std::lock_guard lock(mu);
    if (shut_down) return;
    actions = scene.Timeline;
    loop_ms = scene.LoopMs;
    timeline_timers.clear();  // the previous pass has fired
  }
  auto weak = weak_from_this();
  std::vector<base::TimerHandle> timers;
  for (const auto& a : actions) {
    timers.push_back(clock.AfterFunc(std::chrono::milliseconds(std::max<int64_t>(0, a.AtMs)),
                                     [weak, a] {
                                       if (auto self = weak.lock())
                                         self->timeline_queue->Async([weak, a] {
                                           if (auto s = weak.lock()) s->applyAction(a);
                                         });
                                     }));
  }
  if (loop_ms > 0) {
    timers.push_back(clock.AfterFunc(std::chrono::milliseconds(loop_ms), [weak] {
      if (auto self = weak.lock()) self->scheduleTimelineCycle();
    }));
  }
  std::lock_guard lock(mu);
  for (auto& t : timers) timeline_timers.push_back(t);
}

// ------------------------------------------------------------------------------- SimDesktop

SimDesktop::SimDesktop(Scene scene) : SimDesktop(std::move(scene), Options{}) {}

SimDesktop::SimDesktop(Scene scene, Options options)
    : impl_(std::make_shared<Impl>(std::move(scene), std::move(options))) {}

SimDesktop::~SimDesktop() { impl_->shutdown(); }

Platform SimDesktop::GetPlatform() {
  Impl* i = impl_.get();
  Platform p;
  p.clock = &i->clock;
  p.dispatch = &i->dispatch;
  p.screen_capture = i;
  p.displays = i;
  p.window_server = i;
  p.workspace = i;
  p.accessibility = i;
  p.event_taps = i;
  p.system_log = i;
  p.keychain = i;
  p.dialogs = i;
  p.login_items = i;
  p.process = i;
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

void SimDesktop::StartTimeline() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->timeline_started) return;
    impl_->timeline_started = true;
  }
  impl_->scheduleTimelineCycle();
}

void SimDesktop::FlushTimeline() { impl_->timeline_queue->Sync([] {}); }

void SimDesktop::SetMenuHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->menu_handler = std::move(handler);
}

void SimDesktop::SetQuitHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->quit_handler = std::move(handler);
}

Scene SimDesktop::CurrentScene() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scene;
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

void SimDesktop::KeyDown(int64_t keycode, uint64_t flags) {
  impl_->deliverEvent(Event{kEventKeyDown, PointD{}, flags, keycode});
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

void SimDesktop::OpenWindow(SceneWindow window) {
  TimelineAction a;
  a.Do = TimelineAction::Kind::kOpen;
  a.NewWindow = std::move(window);
  impl_->applyAction(a);
}

void SimDesktop::CloseWindow(WindowID id) {
  impl_->mutate([&](Scene& s) {
    std::erase_if(s.Windows, [&](const SceneWindow& w) { return w.Id == id; });
  });
}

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

void SimDesktop::Sleep() { impl_->sleep(); }
void SimDesktop::Wake() { impl_->wake(); }
void SimDesktop::SetPermission(Permission permission, bool granted) {
  impl_->setPermission(permission, granted);
}

void SimDesktop::SetWindowListHook(
    std::function<std::optional<WindowInfoList>(std::optional<WindowInfoList>)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->window_list_hook = std::move(hook);
}

void SimDesktop::SetWindowListNull(bool null_list) {
  std::lock_guard lock(impl_->mu);
  impl_->window_list_null = null_list;
}

void SimDesktop::SetDisplayListFails(bool fails) {
  std::lock_guard lock(impl_->mu);
  impl_->display_list_fails = fails;
}

void SimDesktop::SetDisplayModeMissing(DisplayID display, bool missing) {
  std::lock_guard lock(impl_->mu);
  if (missing) {
    impl_->modes_missing.insert(display);
  } else {
    impl_->modes_missing.erase(display);
  }
}

void SimDesktop::SetShareableContentBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(impl_->mu);
  impl_->content_behavior = std::move(behavior);
}

void SimDesktop::FreezeShareableContent() {
  std::lock_guard lock(impl_->mu);
  impl_->frozen_content.reset();
  impl_->frozen_content = impl_->contentLocked();
}

void SimDesktop::UnfreezeShareableContent() {
  std::lock_guard lock(impl_->mu);
  impl_->frozen_content.reset();
}

size_t SimDesktop::ReleaseHeldContentRequests() {
  std::vector<uint64_t> held;
  {
    std::lock_guard lock(impl_->mu);
    held.swap(impl_->content_held);
  }
  std::weak_ptr<Impl> weak = impl_;
  for (uint64_t id : held)
    impl_->platform_queue->Async([weak, id] {
      if (auto self = weak.lock()) self->answerContent(id, std::nullopt);
    });
  return held.size();
}

void SimDesktop::SetAddStreamOutputFails(bool fails) {
  std::lock_guard lock(impl_->mu);
  impl_->add_output_fails = fails;
}

void SimDesktop::SetStartCaptureBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(impl_->mu);
  impl_->start_behavior = std::move(behavior);
}

void SimDesktop::SetStopCaptureBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(impl_->mu);
  impl_->stop_behavior = std::move(behavior);
}

size_t SimDesktop::ReleaseHeldStreamCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(impl_->mu);
    held.swap(impl_->completions_held);
  }
  for (auto& task : held) impl_->platform_queue->Async(std::move(task));
  return held.size();
}

void SimDesktop::StopStreamWithError(uint64_t stream_id, std::string message) {
  impl_->stopStreamsWhere(
      [stream_id](uint64_t id, const SceneDisplay*) { return id == stream_id; }, message);
}

void SimDesktop::SetPixelBufferLockFails(bool fails) {
  std::lock_guard lock(impl_->mu);
  impl_->pixel_lock_fails = fails;
}

void SimDesktop::SetPixelBufferLockHook(std::function<void()> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->pixel_lock_hook = std::move(hook);
}

void SimDesktop::DeliverSample(uint64_t stream_id, std::shared_ptr<const SampleBuffer> sample,
                               StreamOutputType type) {
  std::shared_ptr<SimStream> s;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->streams.find(stream_id);
    if (it != impl_->streams.end()) s = it->second.lock();
  }
  if (s) s->deliver(sample, type);
}

void SimDesktop::RefreshFrames() { impl_->sceneChanged(true); }

void SimDesktop::SetAXReadHook(
    std::function<std::optional<AXAttributeResult>(const AXReadContext&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->ax_hook = std::move(hook);
}

void SimDesktop::SetRunLoopSourceFails(bool fails) {
  std::lock_guard lock(impl_->mu);
  impl_->run_loop_source_fails = fails;
}

void SimDesktop::DisableEventTaps(uint32_t type) {
  std::vector<std::shared_ptr<SimTap>> targets;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->taps)
      if (auto t = weak.lock()) targets.push_back(std::move(t));
  }
  for (auto& t : targets) {
    if (!t->IsEnabled()) continue;
    t->Enable(false);
    if (auto loop = t->loop()) {
      std::weak_ptr<SimTap> weak = t;
      loop->post([weak, type] {
        if (auto tap = weak.lock()) tap->call(type, Event{type, PointD{}, 0, 0});
      });
    }
  }
}

std::vector<StreamRecord> SimDesktop::Streams() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StreamRecord> out;
  for (auto& [id, rec] : impl_->stream_records) out.push_back(rec);
  return out;
}

size_t SimDesktop::RunningStreamCount() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& [id, rec] : impl_->stream_records) n += rec.Running ? 1 : 0;
  return n;
}

size_t SimDesktop::ReconfigurationCallbackCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reconfig_callbacks.size();
}

size_t SimDesktop::ObserverCount(WorkspaceNotification name) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& [token, o] : impl_->observers) n += o.name == name ? 1 : 0;
  return n;
}

size_t SimDesktop::OutstandingContentRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->content_pending.size();
}

size_t SimDesktop::ContentRequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->content_requests;
}

size_t SimDesktop::EventTapCount() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& t : impl_->taps) n += t.expired() ? 0 : 1;
  return n;
}

size_t SimDesktop::EnabledEventTapCount() const {
  std::vector<std::shared_ptr<SimTap>> alive;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->taps)
      if (auto t = weak.lock()) alive.push_back(std::move(t));
  }
  size_t n = 0;
  for (auto& t : alive) n += t->IsEnabled() ? 1 : 0;
  return n;
}

int SimDesktop::ScreenRecordingPrompts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->screen_prompts;
}

int SimDesktop::AccessibilityPrompts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ax_prompts;
}

std::vector<std::string> SimDesktop::SystemLogLines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log_lines;
}

std::vector<DialogRequest> SimDesktop::DialogsShown() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dialogs_shown;
}

std::vector<std::string> SimDesktop::LoginItemPaths() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scene.LoginItems;
}

std::vector<SceneKeychainItem> SimDesktop::KeychainItems() const {
  std::lock_guard lock(impl_->mu);
  std::vector<SceneKeychainItem> out;
  for (const auto& k : impl_->keychain) out.push_back(SceneKeychainItem{k.Service, k.Account, k.Data});
  return out;
}

std::shared_ptr<PixelBuffer> SimDesktop::Render(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) const {
  Scene snapshot = CurrentScene();
  return impl_->render(snapshot, filter, configuration);
}

Rgb SimDesktop::ColourAt(PointD global) const {
  std::lock_guard lock(impl_->mu);
  return SceneColourAt(impl_->scene, global);
}

}  // namespace ovel::platform::sim

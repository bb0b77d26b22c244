#include "capture/screen/persistent_capturer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace ovel::capture::screen {
namespace {

using platform::RectD;

constexpr base::Duration kRebuildDelay = std::chrono::milliseconds(200);
constexpr base::Duration kPauseResumeLimit = std::chrono::seconds(2);
constexpr base::Duration kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
constexpr int kQueueDepth = 3;
// Far beyond any desktop at one pixel per point; refusing more keeps a bogus rectangle from
// asking for terabytes.
constexpr size_t kMaxCanvasBytes = size_t{1} << 30;

double positiveOr(double value, double fallback) { return value > 0 ? value : fallback; }

base::Duration millis(double ms) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms));
}

// Truncation toward zero into an unsigned count; 0 for negative, NaN or absurd values.
uint64_t truncU64(double v) {
  if (!(v > 0) || v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<uint64_t>(v);
}

// The canvas pixel where a display's first pixel goes, `offset` points from the canvas's edge: the
// one whose point (one point, one pixel, as the mask places windows) holds that pixel's centre. A
// display at a fractional origin then shows in each canvas pixel what lies at the point the mask
// gives it, never its neighbour's.
uint64_t placedAt(double offset) { return truncU64(std::floor(offset + 0.5)); }

platform::StreamConfiguration streamConfiguration(uint64_t width, uint64_t height) {
  platform::StreamConfiguration c;
  c.Width = static_cast<size_t>(width);
  c.Height = static_cast<size_t>(height);
  c.PixelFormat = platform::kPixelFormatBGRA;
  c.ShowsCursor = true;
  c.QueueDepth = kQueueDepth;
  c.MinimumFrameInterval = kFrameInterval;
  return c;
}

// Shared with a content completion that may come after the waiter gave up.
struct ContentWait {
  explicit ContentWait(base::Clock& clock) : done(clock) {}
  std::mutex mu;
  std::shared_ptr<const platform::ShareableContent> content;  // guarded by mu
  platform::Semaphore done;
};

}  // namespace

std::shared_ptr<OvelPersistentCapturer2> OvelPersistentCapturer2::Create(
    const platform::Platform& platform, const OvelPCConfig& config) {
  return std::shared_ptr<OvelPersistentCapturer2>(new OvelPersistentCapturer2(platform, config));
}

OvelPersistentCapturer2::OvelPersistentCapturer2(const platform::Platform& platform,
                                                 const OvelPCConfig& config)
    : platform_(platform),
      strategy_(config.strategy == 1 ? "active_window" : "fullscreen"),
      targetWindowID_(config.window_id),
      targetBounds_{config.bounds_x, config.bounds_y, config.bounds_w, config.bounds_h},
      startTimeoutMs_(positiveOr(config.start_timeout_ms, 2000)),
      firstFrameTimeoutMs_(positiveOr(config.first_frame_timeout_ms, 2000)),
      groupWaitTimeoutMs_(positiveOr(config.group_wait_timeout_ms, 2500)),
      useVirtualRect_(config.use_virtual_rect == 1),
      virtualRectOverride_{config.virtual_x, config.virtual_y, config.virtual_w,
                           config.virtual_h} {}

OvelPersistentCapturer2::~OvelPersistentCapturer2() { stop(); }

void OvelPersistentCapturer2::log(std::string_view line) const {
  if (platform_.system_log) platform_.system_log->Log(line);
}

int OvelPersistentCapturer2::start() {
  bool had_canvas;
  {
    std::lock_guard guard(*lock_);
    if (!streams_.empty()) return kPCAlreadyStarted;
    had_canvas = context_.has_value();
    // The content fetched below shows the displays as they are after every reconfiguration so far.
    builtForReconfigurations_ = reconfigurations_;
  }
  if (had_canvas) stopStreams();

  std::shared_ptr<const platform::ShareableContent> content = fetchContent();
  if (!content) return kPCContentTimeout;
  if (content->Displays.empty()) return kPCNoDisplays;

  if (strategy_ == "active_window") {
    if (targetWindowID_ == 0 || platform::RectIsEmpty(targetBounds_)) return kPCBadWindow;
    return startActiveWindow(*content, platform::RectStandardize(targetBounds_));
  }
  RectD r = RectD::Null();
  if (useVirtualRect_ && !platform::RectIsEmpty(virtualRectOverride_)) {
    r = platform::RectStandardize(virtualRectOverride_);
  } else {
    for (const auto& d : content->Displays) r = platform::RectUnion(r, d.Frame);
  }
  if (platform::RectIsEmpty(r)) return kPCBadWindow;
  return startFullscreen(*content, r);
}

std::shared_ptr<const platform::ShareableContent> OvelPersistentCapturer2::fetchContent() {
  if (!platform_.screen_capture || !platform_.dispatch) return nullptr;
  auto wait = std::make_shared<ContentWait>(platform_.dispatch->Clock());
  const platform::Platform p = platform_;
  platform_.screen_capture->GetShareableContent(
      [wait, p](std::shared_ptr<const platform::ShareableContent> content, const base::Error& err) {
        if (err && p.system_log) {
          p.system_log->Log("Error getting shareable content: " + err.Message());
        }
        {
          std::lock_guard guard(wait->mu);
          wait->content = std::move(content);
        }
        wait->done.Signal();
      });
  const auto limit = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double, std::milli>(startTimeoutMs_));
  if (!wait->done.Wait(limit)) return nullptr;
  std::lock_guard guard(wait->mu);
  return wait->content;
}

int OvelPersistentCapturer2::publishCanvas(const RectD& r) {
  const uint64_t width = truncU64(r.Width);
  const uint64_t height = truncU64(r.Height);
  // A rectangle under one point wide or high cannot hold a pixel.
  if (width == 0 || height == 0) return kPCBadWindow;
  if (width > kMaxCanvasBytes / 4 / height) return kPCBitmapFailed;
  const CanvasShape canvas{width, height, 4 * width};
  std::lock_guard guard(*lock_);
  // A stop that came while the content was awaited wins: the engine stays down.
  if (stopped_) return kPCNoStreams;
  context_ = canvas;
  arrangement_ = DisplayArrangement{};
  snapshotMarks_.clear();
  runStart_ = platform_.dispatch->Clock().Now();
  return kPCSuccess;
}

int OvelPersistentCapturer2::startActiveWindow(const platform::ShareableContent& content,
                                               const RectD& r) {
  const platform::ShareableWindow* target = nullptr;
  for (const auto& w : content.Windows) {
    if (w.WindowId == static_cast<platform::WindowID>(targetWindowID_)) {
      target = &w;
      break;
    }
  }
  if (!target) return kPCBadWindow;
  if (int code = publishCanvas(r); code != kPCSuccess) return code;
  publishArrangement(content, r);

  // The display that shows most of the window; the first one when none overlaps it.
  const platform::ShareableDisplay* display = &content.Displays.front();
  double best = 0;
  for (const auto& d : content.Displays) {
    RectD overlap = platform::RectIntersection(d.Frame, r);
    if (platform::RectIsNull(overlap)) continue;
    const double area = overlap.Width * overlap.Height;
    if (area > best) {
      best = area;
      display = &d;
    }
  }

  const uint64_t width = truncU64(r.Width);
  const uint64_t height = truncU64(r.Height);
  auto delegate = addDelegate(0, 0, width, height);
  platform::StreamConfiguration config = streamConfiguration(width, height);
  config.SourceRect = RectD{r.X - display->Frame.X, r.Y - display->Frame.Y, r.Width, r.Height};
  setUpStream(platform::ContentFilter::DisplayIncludingWindows(*display, {*target}), config,
              delegate);

  std::lock_guard guard(*lock_);
  return streams_.empty() ? kPCNoStreams : kPCSuccess;
}

int OvelPersistentCapturer2::startFullscreen(const platform::ShareableContent& content,
                                             const RectD& r) {
  if (int code = publishCanvas(r); code != kPCSuccess) return code;
  publishArrangement(content, r);
  for (const auto& d : content.Displays) {
    const RectD frame = platform::RectStandardize(d.Frame);
    if (truncU64(frame.Width) == 0 || truncU64(frame.Height) == 0) continue;
    // The canvas rectangle may come from geometry that lags behind a display change. A display
    // reaching past it is shown only where it overlaps the canvas; one outside it is left out.
    RectD shown = frame;
    const bool inside = frame.MinX() >= r.MinX() && frame.MinY() >= r.MinY() &&
                        frame.MaxX() <= r.MaxX() && frame.MaxY() <= r.MaxY();
    if (!inside) shown = platform::RectIntersection(frame, r);
    const uint64_t w = truncU64(shown.Width);
    const uint64_t h = truncU64(shown.Height);
    if (platform::RectIsNull(shown) || w == 0 || h == 0) continue;

    auto delegate = addDelegate(placedAt(shown.X - r.X), placedAt(shown.Y - r.Y), w, h);
    platform::StreamConfiguration config = streamConfiguration(w, h);
    if (!inside) {
      config.SourceRect = RectD{shown.X - frame.X, shown.Y - frame.Y, shown.Width, shown.Height};
    }
    setUpStream(platform::ContentFilter::DisplayExcludingWindows(d), config, delegate);
  }
  std::lock_guard guard(*lock_);
  return streams_.empty() ? kPCNoStreams : kPCSuccess;
}

void OvelPersistentCapturer2::publishArrangement(const platform::ShareableContent& content,
                                                 const RectD& r) {
  DisplayArrangement built{r, {}};
  for (const auto& d : content.Displays) {
    built.Displays.emplace_back(d.DisplayId, platform::RectStandardize(d.Frame));
  }
  std::sort(built.Displays.begin(), built.Displays.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard guard(*lock_);
  arrangement_ = std::move(built);
}

std::shared_ptr<OvelDisplayDelegate2> OvelPersistentCapturer2::addDelegate(uint64_t origin_x,
                                                                           uint64_t origin_y,
                                                                           uint64_t copy_w,
                                                                           uint64_t copy_h) {
  DelegatePlacement placement;
  placement.OriginX = origin_x;
  placement.OriginY = origin_y;
  placement.CopyWidth = copy_w;
  placement.CopyHeight = copy_h;
  placement.Lock = lock_;
  placement.SampleTaken = frameCopied_;
  placement.Waiting = waiting_;
  auto delegate = OvelDisplayDelegate2::Create(platform_.dispatch->Clock(), std::move(placement));
  std::lock_guard guard(*lock_);
  delegates_.push_back(delegate);
  return delegate;
}

void OvelPersistentCapturer2::setUpStream(const platform::ContentFilter& filter,
                                          const platform::StreamConfiguration& configuration,
                                          const std::shared_ptr<OvelDisplayDelegate2>& delegate) {
  std::shared_ptr<platform::Stream> stream =
      platform_.screen_capture->CreateStream(filter, configuration, delegate);
  // Serial: the service sends a stream's samples in display order, and the proof of a snapshot
  // must see them in that order. On a concurrent queue a complete frame could be handed off after
  // the idle sample that follows it, and a changed screen would pass for unchanged.
  auto queue = platform_.dispatch->CreateSerialQueue("run.ovel.capture");
  if (base::Error err =
          stream->AddStreamOutput(delegate, platform::StreamOutputType::kScreen, queue)) {
    log("Failed to add stream output: " + err.Message());
    return;
  }
  {
    std::lock_guard guard(*lock_);
    if (stopped_) return;
    streams_.push_back(stream);
    awaited_.push_back(delegate);
  }
  platform::SystemLog* system_log = platform_.system_log;
  std::weak_ptr<OvelDisplayDelegate2> output = delegate;
  const bool wholeDesktop = strategy_ != "active_window";
  const platform::DisplayID display = filter.Display.DisplayId;
  stream->StartCapture([system_log, output, wholeDesktop, display](const base::Error& err) {
    if (!err) return;
    if (system_log) system_log->Log("Start capture error: " + err.Message());
    // No frame will come: a snapshot waiting for one gives up instead of timing out, or on the
    // whole desktop composes the other displays without it.
    auto o = output.lock();
    if (o && o->streamEnded() && wholeDesktop && system_log) {
      system_log->Log("Display stream failed; its part of the desktop stays black until the "
                      "next rebuild (display " + std::to_string(display) + ")");
    }
  });
}

void OvelPersistentCapturer2::registerObservers() {
  std::weak_ptr<OvelPersistentCapturer2> weak = weak_from_this();
  std::shared_ptr<OvelPersistentCapturer2> self = shared_from_this();
  std::lock_guard guard(observerMu_);
  if (platform_.displays && !displayCallback_) {
    // Weak: the callback outlives nothing; stop() removes it before the engine can go.
    displayCallback_ = platform_.displays->RegisterReconfigurationCallback(
        [weak](platform::DisplayID, uint32_t) {
          if (auto engine = weak.lock()) {
            engine->noteReconfiguration();
            engine->scheduleRebuild();
          }
        });
  }
  if (!platform_.workspace || !platform_.dispatch) return;
  auto main = platform_.dispatch->MainQueue();
  // Each observer keeps the engine alive while registered; stop() breaks the cycle.
  sleepObserver_ = platform_.workspace->AddObserver(platform::WorkspaceNotification::kWillSleep,
                                                    main, [self] { self->stop(); });
  wakeObserver_ = platform_.workspace->AddObserver(platform::WorkspaceNotification::kDidWake,
                                                   main, [self] { self->scheduleRebuild(); });
  displaysObserver_ = platform_.workspace->AddObserver(
      platform::WorkspaceNotification::kScreenParametersChanged, main, [self] {
        self->noteReconfiguration();
        self->scheduleRebuild();
      });
}

void OvelPersistentCapturer2::noteReconfiguration() {
  const base::TimePoint now = platform_.dispatch->Clock().Now();
  std::lock_guard guard(*lock_);
  ++reconfigurations_;
  lastReconfiguration_ = now;
}

void OvelPersistentCapturer2::scheduleRebuild() {
  {
    std::lock_guard guard(*lock_);
    if (rebuildPending_ || stopped_) return;
    rebuildPending_ = true;
  }
  platform_.dispatch->MainQueue()->After(kRebuildDelay, [self = shared_from_this()] {
    {
      std::lock_guard guard(*self->lock_);
      self->rebuildPending_ = false;
      // A stopped engine stays down: its owner replaces it.
      if (self->stopped_) return;
    }
    self->rebuild();
  });
}

void OvelPersistentCapturer2::rebuild() {
  stopStreams();
  start();
}

template <typename Ready, typename Gone>
bool OvelPersistentCapturer2::waitLocked(std::unique_lock<std::mutex>& guard,
                                         base::TimePoint deadline, Ready ready, Gone gone) {
  base::Clock& clock = platform_.dispatch->Clock();
  // Wakes the wait at its deadline; the flag is read and written under the lock.
  auto timedOut = std::make_shared<bool>(false);
  base::TimerHandle timer;
  bool armed = false;
  base::TimePoint armedFor{};
  for (;;) {
    if (gone()) break;
    if (ready()) {
      timer.Stop();
      return true;
    }
    const base::TimePoint now = clock.Now();
    if (now >= deadline) break;
    if (!armed || armedFor != deadline) {
      timer.Stop();
      armed = true;
      armedFor = deadline;
      timer = clock.AfterFunc(deadline - now, [lock = lock_, cv = frameCopied_, timedOut] {
        std::lock_guard wake(*lock);
        *timedOut = true;
        cv->notify_all();
      });
    }
    ++*waiting_;
    frameCopied_->wait(guard);
    --*waiting_;
    if (*timedOut) {
      *timedOut = false;
      armed = false;
    }
  }
  timer.Stop();
  return false;
}

std::optional<HeldSnapshotFrames> OvelPersistentCapturer2::snapshotHold(
    std::optional<base::TimePoint> capture_start, std::optional<base::TimePoint> since) {
  base::Clock& clock = platform_.dispatch->Clock();
  const base::TimePoint asked = capture_start.value_or(clock.Now());
  const base::Duration groupWait = millis(groupWaitTimeoutMs_);
  const base::Duration firstFrame = millis(firstFrameTimeoutMs_);

  std::unique_lock guard(*lock_);
  // On the whole desktop a display whose stream failed stays black and the others are still
  // composed; the foreground window has one stream, and its failure ends the snapshot.
  const bool partial = strategy_ != "active_window";
  // A paused stream delivers nothing, nor does a failed one: nothing to wait for.
  auto gone = [&] {
    if (!context_ || awaited_.empty()) return true;
    bool live = false;
    for (const auto& d : awaited_) {
      if (d->failedLocked()) {
        if (!partial) return true;
        continue;
      }
      if (!d->acceptingLocked()) return true;
      live = true;
    }
    return !live;
  };
  auto fresh = [&] {
    return std::all_of(awaited_.begin(), awaited_.end(), [&](const auto& d) {
      if (d->failedLocked()) return true;
      const std::optional<base::TimePoint> seen = d->seenUntilLocked();
      return d->latestLocked().sample && seen && (!since || *seen >= *since);
    });
  };
  auto firstFrames = [&] {
    return std::all_of(awaited_.begin(), awaited_.end(), [](const auto& d) {
      return d->failedLocked() || d->latestLocked().sample != nullptr;
    });
  };
  // The first-frame time-out bounds the wait only while a stream has not sent its first frame
  // of the run; a rebuild meanwhile moves the start, so the deadline is taken anew.
  bool ready = false;
  for (;;) {
    const bool started = firstFrames();
    const base::TimePoint runStart = runStart_;
    const base::TimePoint deadline =
        started ? asked + groupWait : std::min(runStart + firstFrame, asked + groupWait);
    ready = waitLocked(guard, deadline, fresh, [&] {
      return gone() || runStart_ != runStart || firstFrames() != started;
    });
    if (ready || gone() || (runStart_ == runStart && firstFrames() == started)) break;
  }
  if (!ready) {
    if (!gone()) log("Snapshot withheld: not every stream delivered a frame since it started");
    return std::nullopt;
  }

  // The frames are held by reference and never written, so they are composed outside the lock,
  // whenever the caller knows what of them may be seen.
  HeldSnapshotFrames held;
  held.Shape = *context_;
  snapshotMarks_.clear();
  snapshotArrangement_ = arrangement_;
  snapshotArrangement_.Stale = reconfigurations_ != builtForReconfigurations_;
  for (const auto& d : awaited_) {
    // A failed stream's last frame may be old, and no sample after it can prove it: its part
    // stays black.
    if (d->failedLocked()) continue;
    held.Frames.emplace_back(d->latestLocked(), d->placement());
    snapshotMarks_.emplace_back(d, d->latestLocked().seq);
    d->settledUpToLocked(d->latestLocked().seq, since);
  }
  snapshotSince_ = since;
  return held;
}

RawImage OvelPersistentCapturer2::snapshotCopy(base::PixelBufferPool* pool,
                                               std::optional<base::TimePoint> capture_start,
                                               std::optional<base::TimePoint> since) {
  RawImage raw;
  std::optional<HeldSnapshotFrames> held = snapshotHold(capture_start, since);
  if (!held) return raw;
  base::RgbaImage image = ComposeSnapshot(*held, {}, pool);
  if (image.Empty()) {
    // A frame that cannot be read leaves its part unknown: nothing to prove either.
    std::lock_guard again(*lock_);
    snapshotMarks_.clear();
    return raw;
  }
  raw.pool = pool;
  raw.width = image.Width();
  raw.height = image.Height();
  raw.bytes_per_row = image.Stride();
  base::PixelBuffer storage = image.Release();
  raw.capacity = storage.capacity;
  raw.image = storage.data.release();
  return raw;
}

SnapshotProof OvelPersistentCapturer2::proveSnapshot(base::TimePoint moment,
                                                     base::TimePoint capture_start,
                                                     const capture::ProofAllowance* allowance) {
  const base::TimePoint deadline = capture_start + millis(groupWaitTimeoutMs_);
  std::unique_lock guard(*lock_);
  // The snapshot's streams must still be this engine's running streams.
  auto gone = [&] {
    if (snapshotMarks_.empty() || !context_) return true;
    return std::any_of(snapshotMarks_.begin(), snapshotMarks_.end(), [&](const auto& m) {
      return !m.first->acceptingLocked() ||
             std::find(awaited_.begin(), awaited_.end(), m.first) == awaited_.end();
    });
  };
  std::vector<StreamSpan> spans;
  auto decided = [&] {
    spans.clear();
    bool waiting = false;
    for (const auto& [d, mark] : snapshotMarks_) {
      spans.push_back(d->spanLocked(mark, moment, snapshotSince_));
      const StreamSpan& span = spans.back();
      waiting = waiting || span.proof == StreamProof::kWaiting;
      // A change no allowance can excuse settles it at once.
      if (span.proof == StreamProof::kChanged && (!allowance || !span.dirty)) return true;
    }
    return !waiting;
  };
  if (!waitLocked(guard, deadline, decided, gone)) {
    return gone() ? SnapshotProof::kStopped : SnapshotProof::kNoSample;
  }
  // The displays moved under the proof: the frames and the reads may place windows differently.
  if (snapshotArrangement_.Stale ||
      (lastReconfiguration_ && snapshotSince_ && *lastReconfiguration_ >= *snapshotSince_)) {
    return SnapshotProof::kRearranged;
  }
  // Where the streams changed is judged over all of them at once: a window raised across two
  // displays is one change, not one excused piece on each.
  bool changed = false;
  bool allBusy = true;
  bool known = allowance != nullptr && snapshotSince_.has_value();
  std::vector<base::Rect> dirty;
  std::vector<base::Rect> changingBefore;
  for (const StreamSpan& span : spans) {
    if (span.proof != StreamProof::kChanged) continue;
    changed = true;
    allBusy = allBusy && span.busy;
    if (!span.dirty) {
      known = false;
      continue;
    }
    dirty.insert(dirty.end(), span.dirty->begin(), span.dirty->end());
    changingBefore.insert(changingBefore.end(), span.changingBefore.begin(),
                          span.changingBefore.end());
  }
  if (!changed) return SnapshotProof::kProven;
  if (known) {
    // Changed where it may be seen: busy or not, no excuse.
    return ChangesAreHarmless(dirty, changingBefore, *allowance) ? SnapshotProof::kProven
                                                                 : SnapshotProof::kChanged;
  }
  return allBusy ? SnapshotProof::kChangedWhileBusy : SnapshotProof::kChanged;
}

DisplayArrangement OvelPersistentCapturer2::snapshotArrangement() const {
  std::lock_guard guard(*lock_);
  return snapshotArrangement_;
}

uint64_t OvelPersistentCapturer2::idleSamples() const {
  std::lock_guard guard(*lock_);
  uint64_t n = 0;
  for (const auto& d : delegates_) n += d->idleSamplesLocked();
  return n;
}

void OvelPersistentCapturer2::stopStreams() {
  std::vector<std::shared_ptr<platform::Stream>> streams;
  std::vector<std::shared_ptr<OvelDisplayDelegate2>> delegates;
  {
    std::lock_guard guard(*lock_);
    streams.swap(streams_);
    delegates.swap(delegates_);
    awaited_.clear();
    snapshotMarks_.clear();
    // The outputs let go of their frames and take no more.
    for (auto& d : delegates) d->beginRunLocked(false);
    context_.reset();
  }
  // A snapshot waiting for frames gives up at once: this canvas will get none.
  frameCopied_->notify_all();
  for (auto& s : streams) s->StopCapture(nullptr);
}

void OvelPersistentCapturer2::stop() {
  std::optional<platform::ObserverToken> displays_observer, sleep_observer, wake_observer;
  std::optional<platform::ReconfigurationToken> display_callback;
  {
    std::lock_guard guard(*lock_);
    stopped_ = true;
  }
  {
    std::lock_guard guard(observerMu_);
    displays_observer = std::exchange(displaysObserver_, std::nullopt);
    display_callback = std::exchange(displayCallback_, std::nullopt);
    sleep_observer = std::exchange(sleepObserver_, std::nullopt);
    wake_observer = std::exchange(wakeObserver_, std::nullopt);
  }
  if (displays_observer) platform_.workspace->RemoveObserver(*displays_observer);
  if (display_callback) platform_.displays->RemoveReconfigurationCallback(*display_callback);
  if (sleep_observer) platform_.workspace->RemoveObserver(*sleep_observer);
  if (wake_observer) platform_.workspace->RemoveObserver(*wake_observer);
  stopStreams();
}

void OvelPersistentCapturer2::pause() {
  if (isPaused_.load()) return;
  {
    // From now on no frame is taken, and those held are let go.
    std::lock_guard guard(*lock_);
    for (auto& d : delegates_) d->beginRunLocked(false);
  }
  frameCopied_->notify_all();
  if (!setStreamsCapturing(false)) log("Warning: Pause timed out waiting for streams to stop");
  isPaused_.store(true);
}

void OvelPersistentCapturer2::resume() {
  if (!isPaused_.load()) return;
  {
    // Frames from before the pause are gone: snapshots wait for frames of this run. Outputs built
    // by a rebuild during the pause run already and keep their frames; failed ones stay failed
    // until the next rebuild.
    std::lock_guard guard(*lock_);
    for (auto& d : delegates_) {
      if (!d->acceptingLocked() && !d->failedLocked()) d->beginRunLocked(true);
    }
    runStart_ = platform_.dispatch->Clock().Now();
  }
  if (!setStreamsCapturing(true)) log("Warning: Resume timed out waiting for streams to start");
  isPaused_.store(false);
}

bool OvelPersistentCapturer2::setStreamsCapturing(bool capturing) {
  std::vector<std::shared_ptr<platform::Stream>> streams;
  {
    std::lock_guard guard(*lock_);
    // A failed stream is not capturing, and it is tried again only by the next rebuild.
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (i < awaited_.size() && awaited_[i]->failedLocked()) continue;
      streams.push_back(streams_[i]);
    }
  }
  auto group = std::make_shared<platform::Group>(platform_.dispatch->Clock());
  platform::SystemLog* system_log = platform_.system_log;
  const std::string prefix = capturing ? "Resume stream error: " : "Pause stream error: ";
  for (auto& s : streams) {
    group->Enter();
    auto done = [group, system_log, prefix](const base::Error& err) {
      if (err && system_log) system_log->Log(prefix + err.Message());
      group->Leave();
    };
    if (capturing) {
      s->StartCapture(std::move(done));
    } else {
      s->StopCapture(std::move(done));
    }
  }
  return group->Wait(kPauseResumeLimit);
}

}  // namespace ovel::capture::screen

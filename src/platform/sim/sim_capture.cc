/*
 * Simulates the screen capture service over the shared scene: content queries, stream start and
 * stop, and the frames streams receive. All bookkeeping lives under the scene lock, and results
 * reach callers on the platform queue, shaped per operation by an AsyncBehavior that answers at
 * once, with an error, after a delay, when released, or never. A started stream gets a forced
 * first frame, then a repeating tick that repaints only when its paint key changes and otherwise
 * sends idle samples. Generations and start counts let stale timers and late frames drop
 * themselves, and the Set methods inject faults while the getters read counters back.
 */
#include "platform/sim/sim_capture.h"

#include <algorithm>

#include "platform/sim/sim_paint.h"

namespace ovel::platform::sim {
namespace {

// Rows of real frames are padded to 64 bytes.
size_t paddedRowBytes(size_t width) { return (width * 4 + 63) / 64 * 64; }

}  // namespace

// ---------------------------------------------------------------------------- SimCapture

ShareableContent SimCapture::contentLocked() const {
  // While frozen, the snapshot from FreezeShareableContent is returned, hiding later scene
  // changes. Display pixel sizes are the frame size truncated to int.
  if (frozen_content) return *frozen_content;
  ShareableContent c;
  for (const auto& d : state_.scene.Displays) {
    c.Displays.push_back(ShareableDisplay{d.Id, d.Frame, static_cast<int>(d.Frame.Width),
                                          static_cast<int>(d.Frame.Height)});
  }
  for (const auto& w : state_.scene.Windows) {
    c.Windows.push_back(ShareableWindow{w.Id, w.Frame, w.Title, w.Pid, w.Layer, w.Onscreen});
  }
  return c;
}

void SimCapture::GetShareableContent(ShareableContentHandler handler) {
  // An empty handler is dropped without counting a request.
  if (!handler) return;
  AsyncBehavior b;
  uint64_t id;
  {
    std::lock_guard lock(state_.mu);
    // The request is counted and its handler registered before the behaviour is looked at, so held
    // and never requests still show in OutstandingContentRequests until released or dropped.
    ++content_requests;
    id = state_.next_id++;
    content_pending.emplace(id, std::move(handler));
    b = content_behavior;
    if (b.Kind == AsyncBehavior::Mode::kHeld) {
      content_held.push_back(id);
      return;
    }
    if (b.Kind == AsyncBehavior::Mode::kNever) return;
  }
  // The answer holds only a weak reference, so nothing runs if the capture is gone; an error
  // behaviour still passes through answerContent, with its message as the failure.
  auto weak = self_;
  std::optional<std::string> failure;
  if (b.Kind == AsyncBehavior::Mode::kError) failure = b.Error;
  auto answer = [weak, id, failure] {
    if (auto self = weak.lock()) self->answerContent(id, failure);
  };
  if (b.Kind == AsyncBehavior::Mode::kDelayed) {
    // A delayed answer waits on the clock and then hops to the platform queue, so handlers run on
    // that queue in every mode.
    clock.AfterFunc(b.Delay, [weak, answer] {
      if (auto self = weak.lock()) self->platform_queue->Async(answer);
    });
  } else {
    platform_queue->Async(answer);
  }
}

std::shared_ptr<Stream> SimCapture::CreateStream(const ContentFilter& filter,
                                                 const StreamConfiguration& configuration,
                                                 std::shared_ptr<StreamDelegate> delegate) {
  // The record is created under the lock first and the stream is built outside it; the stream
  // joins streams only afterwards and keeps just a weak reference to this host.
  uint64_t id;
  {
    std::lock_guard lock(state_.mu);
    id = state_.next_id++;
    StreamRecord rec;
    rec.Id = id;
    rec.Filter = filter;
    rec.Configuration = configuration;
    rec.HasDelegate = delegate != nullptr;
    stream_records.emplace(id, std::move(rec));
  }
  std::weak_ptr<StreamHost> host = self_;
  auto s = std::make_shared<SimStream>(host, id, filter, configuration, delegate);
  std::lock_guard lock(state_.mu);
  streams[id] = s;
  return s;
}

bool SimCapture::PreflightScreenCaptureAccess() {
  std::lock_guard lock(state_.mu);
  return state_.scene.Permissions.ScreenRecording;
}

bool SimCapture::RequestScreenCaptureAccess() {
  std::lock_guard lock(state_.mu);
  // A prompt is counted only while access is missing; the answer is the scene's permission either
  // way.
  if (!state_.scene.Permissions.ScreenRecording) ++screen_prompts;
  return state_.scene.Permissions.ScreenRecording;
}

// Runs `run` with the behaviour's outcome on the platform queue: now, later, when released, or
// never.
void SimCapture::completeAsync(const AsyncBehavior& b,
                               std::function<void(const base::Error&)> run) {
  // Only kError carries an error into run; every other mode passes an empty error.
  base::Error err = b.Kind == AsyncBehavior::Mode::kError ? base::Error::New(b.Error) : base::Error();
  auto weak = self_;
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
    // Held tasks wait for ReleaseHeldStreamCompletions; never tasks are kept unrun until
    // dropHandlers discards them.
    case AsyncBehavior::Mode::kHeld: {
      std::lock_guard lock(state_.mu);
      completions_held.push_back(std::move(task));
      return;
    }
    case AsyncBehavior::Mode::kNever: {
      std::lock_guard lock(state_.mu);
      never_called.push_back(std::move(task));
      return;
    }
  }
}

void SimCapture::startStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) {
  AsyncBehavior b;
  {
    std::lock_guard lock(state_.mu);
    // StartRequests counts every request, including ones that later fail or never complete.
    ++stream_records[s->id()].StartRequests;
    b = start_behavior;
  }
  std::weak_ptr<SimStream> weak_stream = s;
  auto weak = self_;
  completeAsync(b, [weak, weak_stream, completion = std::move(completion)](const base::Error& e) {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    base::Error err = e;
    bool started = false;
    // With the capture or stream gone, or an error already given, nothing changes and e is
    // reported. Otherwise checks run in order (permission, display present, display capture fault,
    // already running) and the first that applies becomes the error.
    if (self && stream && !err) {
      std::lock_guard lock(self->state_.mu);
      auto& rec = self->stream_records[stream->id()];
      const auto& displays = self->state_.scene.Displays;
      const auto display = std::find_if(displays.begin(), displays.end(), [&](const SceneDisplay& d) {
        return d.Id == stream->filter().Display.DisplayId;
      });
      if (!self->state_.scene.Permissions.ScreenRecording) {
        err = base::Error::New(kDeclinedTcc);
      } else if (display == displays.end()) {
        err = base::Error::New("The display of the stream is not available");
      } else if (display->CaptureFails) {
        err = base::Error::New("The display could not be captured");
      } else if (rec.Running) {
        err = base::Error::New("The stream is already capturing");
      } else {
        // Bumping stream_starts marks a new run so delayed frames from an earlier run are dropped
        // in handOverLocked; stopping the old tick and bumping generation makes any tick already
        // queued return without rescheduling.
        rec.Running = true;
        ++self->stream_starts[stream->id()];
        StreamFeed& feed = self->feeds[stream->id()];
        feed.tick.Stop();
        ++feed.generation;
        self->scheduleTickLocked(stream);
        started = true;
      }
    }
    // The lock scope has ended, so completion runs unlocked, and the forced first frame, sent by
    // deliverFrames which locks for itself, arrives after it.
    if (completion) completion(err);
    if (started) self->deliverFrames(stream->id(), true);
  });
}

base::Error SimCapture::outputAdded(uint64_t id, const std::string& label) {
  std::lock_guard lock(state_.mu);
  auto& rec = stream_records[id];
  // While add_output_fails is set, each attempt is counted and no label is recorded.
  if (add_output_fails) {
    ++rec.FailedAddOutputs;
    return base::Error::New("Failed to add stream output to the stream");
  }
  rec.OutputQueueLabels.push_back(label);
  return {};
}

void SimCapture::answerContent(uint64_t id, std::optional<std::string> failure) {
  ShareableContentHandler h;
  std::shared_ptr<const ShareableContent> content;
  base::Error err;
  {
    std::lock_guard lock(state_.mu);
    // Erasing before answering means each id is answered at most once; a second release or late
    // timer finds nothing. A behaviour failure wins over a missing permission, and on error the
    // handler gets null content.
    auto it = content_pending.find(id);
    if (it == content_pending.end()) return;
    h = std::move(it->second);
    content_pending.erase(it);
    if (failure) {
      err = base::Error::New(*failure);
    } else if (!state_.scene.Permissions.ScreenRecording) {
      err = base::Error::New(kDeclinedTcc);
    } else {
      content = std::make_shared<const ShareableContent>(contentLocked());
    }
  }
  h(content, err);
}

void SimCapture::stopStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) {
  AsyncBehavior b;
  {
    std::lock_guard lock(state_.mu);
    // Every stop request is counted; a successful stop clears Running and orphans the tick by
    // generation, and delayed frames then fail the Running check in handOverLocked.
    ++stream_records[s->id()].StopRequests;
    b = stop_behavior;
  }
  std::weak_ptr<SimStream> weak_stream = s;
  auto weak = self_;
  completeAsync(b, [weak, weak_stream, completion = std::move(completion)](const base::Error& e) {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    base::Error err = e;
    if (self && stream && !err) {
      std::lock_guard lock(self->state_.mu);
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

void SimCapture::streamReleased(uint64_t id) {
  std::lock_guard lock(state_.mu);
  auto& rec = stream_records[id];
  rec.Released = true;
  rec.Running = false;  // the system ends the capture of a stream nobody holds
  streams.erase(id);
  // Dropping the feed also discards its cached painting and its last complete picture.
  if (auto f = feeds.find(id); f != feeds.end()) {
    f->second.tick.Stop();
    feeds.erase(f);
  }
}

std::shared_ptr<PixelBuffer> SimCapture::render(const Scene& s, const ContentFilter& filter,
                                                const StreamConfiguration& config) const {
  auto it = std::find_if(s.Displays.begin(), s.Displays.end(), [&](const SceneDisplay& d) {
    return d.Id == filter.Display.DisplayId;
  });
  if (it == s.Displays.end()) return nullptr;
  RectD region = StreamSourceRegion(*it, config);
  // A zero configured size means the source region's size, truncated and clamped at zero: a
  // 1440.5-wide region with Width 0 gives 1440 columns.
  size_t w = config.Width ? config.Width : static_cast<size_t>(std::max(0.0, region.Width));
  size_t h = config.Height ? config.Height : static_cast<size_t>(std::max(0.0, region.Height));
  // Buffers come from the frame pool and may be reused, which is why senders reset the lock fault
  // and lock hook on every send.
  auto buf = frames->Get(w, h, paddedRowBytes(w));
  PaintRegion(s, *it, filter, region, buf->MutableData(), w, h, buf->BytesPerRow());
  return buf;
}

std::shared_ptr<PixelBuffer> SimCapture::frameForLocked(const std::shared_ptr<SimStream>& s,
                                                        bool* changed) {
  *changed = false;
  const Scene& scene = state_.scene;
  auto d = std::find_if(scene.Displays.begin(), scene.Displays.end(), [&](const SceneDisplay& x) {
    return x.Id == s->filter().Display.DisplayId;
  });
  if (d == scene.Displays.end()) return nullptr;
  StreamFeed& feed = feeds[s->id()];
  // While the paint key matches the cached one, the earlier buffer is returned and changed stays
  // false, so an unchanged screen costs no repaint.
  PaintKey key = StreamPaintKey(scene, *d, s->filter(), StreamSourceRegion(*d, s->config()));
  if (feed.painted && key == feed.key) return feed.painted;
  auto buf = render(scene, s->filter(), s->config());
  if (!buf) return nullptr;
  feed.painted = buf;
  feed.key = std::move(key);
  *changed = true;
  return buf;
}

std::vector<RectD> SimCapture::dirtyForLocked(const std::shared_ptr<SimStream>& s, bool anew) {
  const Scene& scene = state_.scene;
  auto d = std::find_if(scene.Displays.begin(), scene.Displays.end(), [&](const SceneDisplay& x) {
    return x.Id == s->filter().Display.DisplayId;
  });
  if (d == scene.Displays.end()) return {};
  const RectD region = StreamSourceRegion(*d, s->config());
  const size_t w =
      s->config().Width ? s->config().Width : static_cast<size_t>(std::max(0.0, region.Width));
  const size_t h =
      s->config().Height ? s->config().Height : static_cast<size_t>(std::max(0.0, region.Height));
  StreamFeed& feed = feeds[s->id()];
  // With anew or no earlier complete picture, StreamDirtyRects gets nothing to compare against.
  // The picture is then kept as the last complete one, so this belongs only to frames sent as
  // complete.
  ShownScene shown = StreamShownScene(scene, *d, s->filter(), region);
  std::vector<RectD> dirty = StreamDirtyRects(
      anew || !feed.lastComplete ? nullptr : &*feed.lastComplete, shown, region, w, h);
  feed.lastComplete = std::move(shown);
  return dirty;
}

void SimCapture::deliverFrames(std::optional<uint64_t> only, bool force) {
  {
    std::lock_guard lock(state_.mu);
    // No frames go out while asleep or after shutdown; only limits delivery to one stream, and
    // force sends even an unchanged buffer, as after a start.
    if (state_.asleep || state_.shut_down) return;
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
      // A forced or stale frame computes its dirty rectangles without a previous picture and
      // clears the stale mark.
      const bool anew = force || feeds[id].stale;
      feeds[id].stale = false;
      buf->SetLockFails(pixel_lock_fails);
      buf->SetLockHook(pixel_lock_hook);  // a reused frame may carry an older hook
      std::vector<RectD> dirty = dirtyForLocked(s, anew);
      sendLocked(s, MakeSample(std::move(buf), FrameStatus::kComplete, now, std::move(dirty)));
    }
  }
}

void SimCapture::scheduleTickLocked(const std::shared_ptr<SimStream>& s) {
  const base::Duration interval = s->config().MinimumFrameInterval;
  // A non-positive interval means no periodic ticks, so such a stream gets frames only from
  // deliverFrames. The timer carries the feed's current generation, which start and stop bump to
  // orphan it.
  if (interval <= base::Duration::zero() || state_.shut_down) return;
  StreamFeed& feed = feeds[s->id()];
  std::weak_ptr<SimCapture> weak = self_;
  feed.tick = clock.AfterFunc(interval, [weak, id = s->id(), gen = feed.generation] {
    if (auto self = weak.lock()) self->tick(id, gen);
  });
}

void SimCapture::tick(uint64_t id, uint64_t generation) {
  std::shared_ptr<SimStream> s;
  {
    std::lock_guard lock(state_.mu);
    auto f = feeds.find(id);
    auto rec = stream_records.find(id);
    auto weak = streams.find(id);
    // A tick from an older generation, for a stopped or released stream, or after shutdown ends
    // the chain without rescheduling.
    if (state_.shut_down || f == feeds.end() || f->second.generation != generation ||
        rec == stream_records.end() || !rec->second.Running || weak == streams.end()) {
      return;
    }
    s = weak->second.lock();
    if (!s) return;
    // Rescheduling before the sleep check keeps ticks running through sleep, so frames resume on
    // wake without a restart.
    scheduleTickLocked(s);
    if (state_.asleep) return;  // no samples while asleep
    const base::TimePoint now = clock.Now();
    bool changed = false;
    auto buf = frameForLocked(s, &changed);
    // A returned buffer means the stream's display was found, so the lookup below finds it too.
    if (!buf) return;
    const Scene& scene = state_.scene;
    auto d = std::find_if(scene.Displays.begin(), scene.Displays.end(), [&](const SceneDisplay& x) {
      return x.Id == s->filter().Display.DisplayId;
    });
    // A tick sends a complete frame when the painting changed, the feed was stale, or a changing
    // window is in view; otherwise it sends the cached buffer as an idle sample with no dirty
    // list.
    const bool complete =
        changed || f->second.stale ||
        ShowsChangingWindow(scene, *d, s->filter(), StreamSourceRegion(*d, s->config()));
    const bool anew = f->second.stale;
    f->second.stale = false;
    std::optional<std::vector<RectD>> dirty;
    if (complete) {
      buf->SetLockFails(pixel_lock_fails);
      buf->SetLockHook(pixel_lock_hook);
      dirty = dirtyForLocked(s, anew);
    }
    sendLocked(s, MakeSample(std::move(buf), complete ? FrameStatus::kComplete : FrameStatus::kIdle,
                             now, std::move(dirty)));
  }
}

void SimCapture::sendLocked(const std::shared_ptr<SimStream>& s,
                            std::shared_ptr<const SampleBuffer> sample) {
  // FramesSent counts complete samples when sent, before any delay; FramesDelivered counts them at
  // hand-off.
  const int64_t delay_ms = state_.scene.FrameDelayMs;
  if (sample->Status() == FrameStatus::kComplete) ++stream_records[s->id()].FramesSent;
  if (delay_ms <= 0) {
    handOverLocked(s, sample, std::nullopt);
    return;
  }
  // Handed over later; the sample still shows the screen of its display time. Timers of one delay
  // made in paint order fire in that order.
  if (state_.shut_down) return;
  // Each delayed frame gets a sequential key in frames_due so stopTimers can cancel it, and
  // remembers the run's start count so a frame painted before a restart is dropped.
  const uint64_t due = next_frame_due++;
  const uint64_t starts = stream_starts[s->id()];
  std::weak_ptr<SimCapture> weak = self_;
  std::weak_ptr<SimStream> weak_stream = s;
  frames_due[due] = clock.AfterFunc(
      std::chrono::milliseconds(delay_ms), [weak, weak_stream, sample, due, starts] {
        auto self = weak.lock();
        auto stream = weak_stream.lock();
        if (!self) return;
        std::lock_guard lock(self->state_.mu);
        self->frames_due.erase(due);
        // The frames_due entry is removed either way; with the stream gone the frame is discarded.
        if (stream) self->handOverLocked(stream, sample, starts);
      });
}

void SimCapture::handOverLocked(const std::shared_ptr<SimStream>& s,
                                const std::shared_ptr<const SampleBuffer>& sample,
                                std::optional<uint64_t> starts) {
  // Counted before the hand-off, so a frame seen by an output is always counted. A late frame
  // reaches only the run of the stream it was painted for, and nobody while asleep.
  auto& rec = stream_records[s->id()];
  // Only delayed frames pass starts; immediate ones come from deliverFrames or tick, which already
  // checked sleep, shutdown and Running.
  if (starts) {
    if (state_.asleep || state_.shut_down || !rec.Running || stream_starts[s->id()] != *starts)
      return;
  }
  if (sample->Status() == FrameStatus::kIdle) {
    ++rec.IdleSamplesDelivered;
  } else {
    ++rec.FramesDelivered;
  }
  // Queued under the scene lock, so each output's serial queue gets the samples in the order
  // they were painted, as the real service sends them, however the painting threads interleave.
  s->deliver(sample, StreamOutputType::kScreen);
}

void SimCapture::stopStreamsWhere(const std::function<bool(uint64_t, const SceneDisplay*)>& pred,
                                  const std::string& why) {
  std::vector<std::shared_ptr<SimStream>> stopped;
  {
    // Matching streams are marked stopped under the lock, then told of why on the platform queue
    // outside it. pred receives a null display when the stream's display has left the scene.
    std::lock_guard lock(state_.mu);
    for (auto& [id, weak] : streams) {
      auto& rec = stream_records[id];
      if (!rec.Running) continue;
      auto s = weak.lock();
      if (!s) continue;
      const SceneDisplay* d = nullptr;
      for (const auto& disp : state_.scene.Displays)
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

void SimCapture::stopTimers() {
  // Timers are gathered under the lock and stopped after it is released. Pending delayed frames
  // are forgotten; feed ticks are stopped but stay in feeds.
  std::vector<base::TimerHandle> timers;
  {
    std::lock_guard lock(state_.mu);
    for (auto& [id, t] : frames_due) timers.push_back(t);
    frames_due.clear();
    for (auto& [id, f] : feeds) timers.push_back(f.tick);
  }
  for (auto& t : timers) t.Stop();
}

void SimCapture::dropHandlers() {
  // Handlers that were never to be called die here, outside the lock.
  std::map<uint64_t, ShareableContentHandler> pending;
  std::vector<std::function<void()>> held, never;
  {
    std::lock_guard lock(state_.mu);
    // Held stream completions go too, so a later ReleaseHeldStreamCompletions finds none, and
    // content requests leave OutstandingContentRequests.
    pending.swap(content_pending);
    held.swap(completions_held);
    never.swap(never_called);
  }
}

// --- faults and observations

void SimCapture::SetShareableContentBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(state_.mu);
  content_behavior = std::move(behavior);
}

void SimCapture::FreezeShareableContent() {
  std::lock_guard lock(state_.mu);
  // The reset matters: contentLocked returns the frozen snapshot while one exists, so a second
  // freeze would otherwise keep the old one.
  frozen_content.reset();
  frozen_content = contentLocked();
}

void SimCapture::UnfreezeShareableContent() {
  std::lock_guard lock(state_.mu);
  frozen_content.reset();
}

size_t SimCapture::ReleaseHeldContentRequests() {
  std::vector<uint64_t> held;
  {
    std::lock_guard lock(state_.mu);
    held.swap(content_held);
  }
  std::weak_ptr<SimCapture> weak = self_;
  // Released requests are answered with no failure, so permission is checked when each answer
  // runs, not when it was requested.
  for (uint64_t id : held)
    platform_queue->Async([weak, id] {
      if (auto self = weak.lock()) self->answerContent(id, std::nullopt);
    });
  return held.size();
}

void SimCapture::SetAddStreamOutputFails(bool fails) {
  std::lock_guard lock(state_.mu);
  add_output_fails = fails;
}

void SimCapture::SetStartCaptureBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(state_.mu);
  start_behavior = std::move(behavior);
}

void SimCapture::SetStopCaptureBehavior(AsyncBehavior behavior) {
  std::lock_guard lock(state_.mu);
  stop_behavior = std::move(behavior);
}

size_t SimCapture::ReleaseHeldStreamCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(state_.mu);
    held.swap(completions_held);
  }
  // Each released completion runs the start or stop checks at that moment, against the current
  // scene.
  for (auto& task : held) platform_queue->Async(std::move(task));
  return held.size();
}

void SimCapture::SetPixelBufferLockFails(bool fails) {
  std::lock_guard lock(state_.mu);
  pixel_lock_fails = fails;
}

void SimCapture::SetPixelBufferLockHook(std::function<void()> hook) {
  std::lock_guard lock(state_.mu);
  pixel_lock_hook = std::move(hook);
}

void SimCapture::DeliverSample(uint64_t stream_id, std::shared_ptr<const SampleBuffer> sample,
                               StreamOutputType type) {
  // Injects a sample straight into the stream outside the lock, bypassing counters and the running
  // check; a released stream is not found and nothing is sent.
  std::shared_ptr<SimStream> s;
  {
    std::lock_guard lock(state_.mu);
    auto it = streams.find(stream_id);
    if (it != streams.end()) s = it->second.lock();
  }
  if (s) s->deliver(sample, type);
}

std::vector<StreamRecord> SimCapture::Streams() const {
  std::lock_guard lock(state_.mu);
  std::vector<StreamRecord> out;
  for (auto& [id, rec] : stream_records) out.push_back(rec);
  return out;
}

// Released streams never count, since streamReleased clears Running.
size_t SimCapture::RunningStreamCount() const {
  std::lock_guard lock(state_.mu);
  size_t n = 0;
  for (auto& [id, rec] : stream_records) n += rec.Running ? 1 : 0;
  return n;
}

// Includes requests held or set never to be answered.
size_t SimCapture::OutstandingContentRequests() const {
  std::lock_guard lock(state_.mu);
  return content_pending.size();
}

size_t SimCapture::ContentRequestCount() const {
  std::lock_guard lock(state_.mu);
  return content_requests;
}

int SimCapture::ScreenRecordingPrompts() const {
  std::lock_guard lock(state_.mu);
  return screen_prompts;
}

}  // namespace ovel::platform::sim

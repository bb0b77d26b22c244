// The simulated capture service (ScreenCapture): shareable content, streams and the pacing of
// their samples, with the faults a test injects (late or missing answers, failing starts and
// stops, pixel buffers that cannot be locked).
//
// Threads: any thread. Content answers, start and stop completions and a stream stopped by the
// system arrive on the platform queue; periodic and late samples are sent from the clock's timer
// callbacks; samples reach each output on that output's queue. Its state is guarded by the scene
// lock (SceneState), not a lock of its own: a frame must be painted from the scene it is paced
// against, and a start checks the permission and the display in the step that records it. No lock
// is held while the product's handlers run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/platform.h"
#include "platform/sample_buffer.h"
#include "platform/screen_capture.h"
#include "platform/sim/frame_pool.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_scene_state.h"
#include "platform/sim/sim_stream.h"
#include "platform/sim/sim_stream_pacing.h"

namespace ovel::platform::sim {

// The error of a capture the user has not allowed.
inline constexpr const char* kDeclinedTcc =
    "The user declined TCCs for application, window, display capture";

// How the platform answers a request that completes asynchronously.
struct AsyncBehavior {
  enum class Mode {
    kImmediate,  // at once, on a platform thread
    kDelayed,    // after Delay on the clock
    kError,      // at once, with Error
    kNever,      // never
    kHeld,       // when the test releases it (ReleaseHeld...)
  };
  Mode Kind = Mode::kImmediate;
  base::Duration Delay{0};
  std::string Error = "The operation could not be completed";

  static AsyncBehavior Immediate() { return {}; }
  static AsyncBehavior Delayed(base::Duration d) { return {Mode::kDelayed, d}; }
  static AsyncBehavior Failing(std::string message) {
    return {Mode::kError, base::Duration{0}, std::move(message)};
  }
  static AsyncBehavior Never() { return {Mode::kNever}; }
  static AsyncBehavior Held() { return {Mode::kHeld}; }
};

// What the product did with one stream.
struct StreamRecord {
  uint64_t Id = 0;                 // creation order, from 1
  ContentFilter Filter;
  StreamConfiguration Configuration;
  bool HasDelegate = false;
  std::vector<std::string> OutputQueueLabels;  // one per output added
  int FailedAddOutputs = 0;
  int StartRequests = 0;
  int StopRequests = 0;
  bool Running = false;
  bool Released = false;           // the product dropped its last reference
  uint64_t FramesSent = 0;            // complete frames made, delivered now or after the delay
  uint64_t FramesDelivered = 0;       // complete frames handed to the outputs
  uint64_t IdleSamplesDelivered = 0;  // idle samples (nothing shown changed) handed over
};

// StreamHost is the streams' private link back to the service, not a platform facility.
class SimCapture final : public ScreenCapture, public StreamHost {
 public:
  // platform_queue: where answers and completions arrive.
  SimCapture(SceneState& state, base::Clock& clock, std::shared_ptr<DispatchQueue> platform_queue)
      : state_(state), clock(clock), platform_queue(std::move(platform_queue)) {}
  // Its timers and queued answers hold this pointer (an alias of the desktop that owns it).
  void Bind(std::weak_ptr<SimCapture> self) { self_ = std::move(self); }

  void GetShareableContent(ShareableContentHandler handler) override;
  std::shared_ptr<Stream> CreateStream(const ContentFilter& filter,
                                       const StreamConfiguration& configuration,
                                       std::shared_ptr<StreamDelegate> delegate) override;
  bool PreflightScreenCaptureAccess() override;
  bool RequestScreenCaptureAccess() override;

  // ----- For the desktop
  // Sends a complete frame now to every running stream (or only that one) whose pixels changed,
  // or to all of them when forced (a start, a wake, RefreshFrames).
  void deliverFrames(std::optional<uint64_t> only, bool force = false);
  // The system stops every running stream pred picks (given its display, null when gone).
  void stopStreamsWhere(const std::function<bool(uint64_t, const SceneDisplay*)>& pred,
                        const std::string& why);
  // The BGRA frame a stream with this filter and configuration shows in scene; null when its
  // display is not in the scene.
  std::shared_ptr<PixelBuffer> render(const Scene& scene, const ContentFilter& filter,
                                      const StreamConfiguration& config) const;
  // Shutting down, after the scene state says so: stops every timer, then (once the queues are
  // down) lets handlers that were never to be called die.
  void stopTimers();
  void dropHandlers();

  // ----- Faults (any thread); SimDesktop states their contracts.
  // How content requests, starts and stops complete, and releasing those held.
  void SetShareableContentBehavior(AsyncBehavior behavior);
  void SetStartCaptureBehavior(AsyncBehavior behavior);
  void SetStopCaptureBehavior(AsyncBehavior behavior);
  size_t ReleaseHeldContentRequests();
  size_t ReleaseHeldStreamCompletions();
  // Content that lags the scene.
  void FreezeShareableContent();
  void UnfreezeShareableContent();
  // Outputs, pixel buffers and crafted samples.
  void SetAddStreamOutputFails(bool fails);
  void SetPixelBufferLockFails(bool fails);
  void SetPixelBufferLockHook(std::function<void()> hook);
  void DeliverSample(uint64_t stream_id, std::shared_ptr<const SampleBuffer> sample,
                     StreamOutputType type);
  // ----- Observations (any thread)
  std::vector<StreamRecord> Streams() const;
  size_t RunningStreamCount() const;
  size_t OutstandingContentRequests() const;
  size_t ContentRequestCount() const;
  int ScreenRecordingPrompts() const;

 private:
  // StreamHost
  base::Error outputAdded(uint64_t id, const std::string& label) override;
  void startStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) override;
  void stopStream(const std::shared_ptr<SimStream>& s, CompletionHandler completion) override;
  void streamReleased(uint64_t id) override;

  ShareableContent contentLocked() const;
  void answerContent(uint64_t id, std::optional<std::string> failure);
  void completeAsync(const AsyncBehavior& b, std::function<void(const base::Error&)> run);
  // The next periodic sample of a stream, one minimum frame interval from now.
  void scheduleTickLocked(const std::shared_ptr<SimStream>& s);
  void tick(uint64_t id, uint64_t generation);
  // The frame a stream shows now: the one painted last when nothing it shows changed, else a
  // new painting. Null when the stream's display is gone. Called with the scene lock held.
  std::shared_ptr<PixelBuffer> frameForLocked(const std::shared_ptr<SimStream>& s, bool* changed);
  // The dirty rectangles of the stream's next complete frame (the whole frame when `anew`: a
  // start, a wake, a forced refresh); remembers what that frame shows. Scene lock held.
  std::vector<RectD> dirtyForLocked(const std::shared_ptr<SimStream>& s, bool anew);
  // Hands sample over now, or frame_delay_ms later to the same run of the stream. Scene lock
  // held: samples painted under it are handed over in the order they were painted.
  void sendLocked(const std::shared_ptr<SimStream>& s, std::shared_ptr<const SampleBuffer> sample);
  // Hands a painted frame to the stream's outputs; `starts` (a lagging frame) is the stream's
  // start count when it was painted, and the frame is dropped unless that run still goes on.
  // Scene lock held.
  void handOverLocked(const std::shared_ptr<SimStream>& s,
                      const std::shared_ptr<const SampleBuffer>& sample,
                      std::optional<uint64_t> starts);

  SceneState& state_;
  base::Clock& clock;
  const std::shared_ptr<DispatchQueue> platform_queue;
  std::weak_ptr<SimCapture> self_;
  const std::shared_ptr<FramePool> frames = FramePool::Create();  // painted frames, reused

  // Everything below is guarded by state_.mu (see the top of this file).
  AsyncBehavior content_behavior;
  std::optional<ShareableContent> frozen_content;
  bool add_output_fails = false;
  AsyncBehavior start_behavior;
  AsyncBehavior stop_behavior;
  bool pixel_lock_fails = false;
  std::function<void()> pixel_lock_hook;
  std::map<uint64_t, ShareableContentHandler> content_pending;  // not yet answered
  std::vector<uint64_t> content_held;
  std::vector<std::function<void()>> completions_held;
  std::vector<std::function<void()>> never_called;  // kept so they die with the desktop
  size_t content_requests = 0;
  int screen_prompts = 0;
  std::map<uint64_t, StreamRecord> stream_records;
  std::map<uint64_t, std::weak_ptr<SimStream>> streams;
  // Lagging frame delivery: each stream's starts so far (a frame painted before the latest start
  // is never delivered), and the deliveries still due, stopped at shutdown.
  std::map<uint64_t, uint64_t> stream_starts;
  std::map<uint64_t, base::TimerHandle> frames_due;
  uint64_t next_frame_due = 1;
  // Each stream's sample pacing: what it shows and its next sample.
  std::map<uint64_t, StreamFeed> feeds;
};

}  // namespace ovel::platform::sim

// The persistent capture engine: the capture streams that keep delivering frames between captures
// (one per display for the whole desktop, or one for the foreground window) and the canvas they
// make up. Each stream's latest frame is held by reference; a snapshot composes them.
// It rebuilds itself 200 ms after display reconfigurations, screen-parameter changes and wake-up,
// stops everything when the machine goes to sleep, and can pause and resume its streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/screen/display_delegate.h"
#include "capture/screen/screen_capture.h"
#include "capture/screen/snapshot_compose.h"
#include "platform/platform.h"

namespace ovel::capture::screen {

class OvelPersistentCapturer2 : public std::enable_shared_from_this<OvelPersistentCapturer2> {
 public:
  // An engine that has not started; platform's facilities must outlive it.
  static std::shared_ptr<OvelPersistentCapturer2> Create(const platform::Platform& platform,
                                                         const OvelPCConfig& config);
  // Runs stop().
  ~OvelPersistentCapturer2();
  OvelPersistentCapturer2(const OvelPersistentCapturer2&) = delete;
  OvelPersistentCapturer2& operator=(const OvelPersistentCapturer2&) = delete;

  // Builds the canvas and the streams; a result code (kPCSuccess, kPCAlreadyStarted, 3 to 7).
  // Blocks up to the start time-out for the shareable content. Any thread.
  int start();
  // Registers the display reconfiguration callback and the will-sleep, did-wake and
  // screen-parameter observers (delivered on the main queue). Called once after a good start.
  void registerObservers();
  // Rebuilds 200 ms from now on the main queue; triggers meanwhile collapse into that rebuild.
  void scheduleRebuild();
  // stopStreams, then start. Main queue.
  void rebuild();
  // The latest frames of every stream composed into storage from pool (the plain heap when
  // null), once every stream has delivered a frame since the streams last started (creation,
  // rebuild or resume) and a sample displayed at or after `since` (when given). Waits for that
  // until the first-frame time-out after that start or the group-wait time-out after
  // capture_start (now when absent), whichever comes first. All zero without canvas, while
  // paused, without streams, and when the wait ends first: a frame from before the start is
  // never handed out. Remembers which frames it composed, for proveSnapshot.
  RawImage snapshotCopy(base::PixelBufferPool* pool = nullptr,
                        std::optional<base::TimePoint> capture_start = std::nullopt,
                        std::optional<base::TimePoint> since = std::nullopt);
  // The same snapshot with its frames held by reference instead of composed (ComposeSnapshot
  // composes them); empty where snapshotCopy answers all zero.
  std::optional<HeldSnapshotFrames> snapshotHold(
      std::optional<base::TimePoint> capture_start = std::nullopt,
      std::optional<base::TimePoint> since = std::nullopt);
  // Waits until every stream of the last snapshot delivered a sample displayed at or after
  // `moment`, within the group-wait time-out after capture_start, and tells whether the
  // snapshot still showed the screen then. Changes inside `allowance` (image pixels; may be
  // null) do not count where the streams said where they changed (see proveLocked).
  SnapshotProof proveSnapshot(base::TimePoint moment, base::TimePoint capture_start,
                              const capture::ProofAllowance* allowance = nullptr);
  // The display arrangement the last snapshot was composed for.
  DisplayArrangement snapshotArrangement() const;
  // Idle samples taken by all current streams (they are counted, never composed).
  uint64_t idleSamples() const;
  // Stops and drops every stream, the frames they held and the canvas.
  void stopStreams();
  // Removes the observers and the callback, then stopStreams. The engine never starts again.
  void stop();
  // Stops the streams and keeps the canvas; waits up to 2 s for the streams.
  void pause();
  // Starts the streams of a paused engine again; waits up to 2 s for them.
  void resume();
  bool isPaused() const { return isPaused_.load(); }

 private:
  // Starts or stops every stream and waits, bounded, for their completions; false on time-out.
  bool setStreamsCapturing(bool capturing);
  OvelPersistentCapturer2(const platform::Platform& platform, const OvelPCConfig& config);

  // The shareable content, or null after the time-out or an error.
  std::shared_ptr<const platform::ShareableContent> fetchContent();
  int startActiveWindow(const platform::ShareableContent& content, const platform::RectD& r);
  int startFullscreen(const platform::ShareableContent& content, const platform::RectD& r);
  // Makes the canvas for r and publishes it; a result code (kPCSuccess, 5, 6).
  int publishCanvas(const platform::RectD& r);
  // Records the displays of content and canvas r as the arrangement the engine was built for.
  void publishArrangement(const platform::ShareableContent& content, const platform::RectD& r);
  std::shared_ptr<OvelDisplayDelegate2> addDelegate(uint64_t origin_x, uint64_t origin_y,
                                                    uint64_t copy_w, uint64_t copy_h);
  // Waits under guard until ready() holds, or until deadline (then false); gives up at once
  // when gone() holds.
  template <typename Ready, typename Gone>
  bool waitLocked(std::unique_lock<std::mutex>& guard, base::TimePoint deadline, Ready ready,
                  Gone gone);
  void setUpStream(const platform::ContentFilter& filter,
                   const platform::StreamConfiguration& configuration,
                   const std::shared_ptr<OvelDisplayDelegate2>& delegate);
  void log(std::string_view line) const;
  // A display reconfiguration or a screen-parameter change: counted and timed, so that no
  // frame whose proof saw one, and none held before the rebuild for it, is trusted.
  void noteReconfiguration();

  const platform::Platform platform_;

  // Fixed at creation.
  const std::string strategy_;  // "active_window" or "fullscreen"
  const int targetWindowID_;
  const platform::RectD targetBounds_;
  const double startTimeoutMs_;
  const double firstFrameTimeoutMs_;  // longest wait for each stream's first frame of a run
  const double groupWaitTimeoutMs_;   // longest wait of one snapshot for all of them
  const bool useVirtualRect_;
  const platform::RectD virtualRectOverride_;

  // Shared with every stream output, which takes it for its hand-off.
  const std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::optional<CanvasShape> context_;                           // guarded by *lock_
  std::vector<std::shared_ptr<platform::Stream>> streams_;       // guarded by *lock_
  std::vector<std::shared_ptr<OvelDisplayDelegate2>> delegates_;  // guarded by *lock_
  // The outputs whose stream was added: a snapshot waits for a frame from each.
  std::vector<std::shared_ptr<OvelDisplayDelegate2>> awaited_;   // guarded by *lock_
  base::TimePoint runStart_{};                                   // guarded by *lock_
  // What the canvas was built for, and what the last snapshot was composed for.
  DisplayArrangement arrangement_;                               // guarded by *lock_
  DisplayArrangement snapshotArrangement_;                       // guarded by *lock_
  // The outputs and frame numbers the last snapshot composed.
  std::vector<std::pair<std::shared_ptr<OvelDisplayDelegate2>, uint64_t>> snapshotMarks_;  // *lock_
  std::optional<base::TimePoint> snapshotSince_;  // guarded by *lock_; the reads it was asked for
  // Notified under *lock_ whenever an output took a sample while someone waits (or a wait timed
  // out).
  const std::shared_ptr<std::condition_variable> frameCopied_ =
      std::make_shared<std::condition_variable>();
  const std::shared_ptr<int> waiting_ = std::make_shared<int>(0);  // guarded by *lock_
  bool rebuildPending_ = false;                                  // guarded by *lock_
  uint64_t reconfigurations_ = 0;                                // guarded by *lock_
  uint64_t builtForReconfigurations_ = 0;                        // guarded by *lock_
  std::optional<base::TimePoint> lastReconfiguration_;           // guarded by *lock_
  bool stopped_ = false;                                         // guarded by *lock_

  std::atomic<bool> isPaused_{false};

  // Registrations; taken out under observerMu_ and removed outside it, so a removal that waits
  // for a running callback never waits with a lock held.
  std::mutex observerMu_;
  std::optional<platform::ObserverToken> displaysObserver_;  // guarded by observerMu_
  std::optional<platform::ReconfigurationToken> displayCallback_;  // guarded by observerMu_
  std::optional<platform::ObserverToken> sleepObserver_;     // guarded by observerMu_
  std::optional<platform::ObserverToken> wakeObserver_;      // guarded by observerMu_
};

}  // namespace ovel::capture::screen

// The stream output of the capture engine: takes the samples of one capture stream and keeps the
// newest complete frame, by reference, as the stream's latest frame. Nothing is copied when a
// frame arrives; a snapshot composes the latest frames of all streams into one RGBA image. Idle
// samples (nothing changed) are counted and the newest are remembered for the proof of a
// snapshot, never composed; every complete frame after the last snapshot's frame is remembered
// however many idle samples follow it. The hand-off state is guarded by the engine's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/rect.h"
#include "capture/screen_capturer.h"
#include "platform/screen_capture.h"

namespace ovel::capture::screen {

// Where an output's frames go in the composed image. Set once by the engine.
struct DelegatePlacement {
  uint64_t OriginX = 0;     // image column of the frame's left pixel column
  uint64_t OriginY = 0;     // image row of the frame's top pixel row
  uint64_t CopyWidth = 0;   // most pixels taken per row
  uint64_t CopyHeight = 0;  // most rows taken
  // The engine's lock: guards the hand-off state of every output.
  std::shared_ptr<std::mutex> Lock;
  // Notified (under Lock) after a sample taken while someone waits, and when the stream ends;
  // may be null.
  std::shared_ptr<std::condition_variable> SampleTaken;
  // Guarded by Lock: how many wait on SampleTaken (snapshots and proofs). Null: always notify.
  std::shared_ptr<int> Waiting;
};

// A frame held for composing, and what the proof of a snapshot compares against.
struct HeldFrame {
  std::shared_ptr<const platform::SampleBuffer> sample;  // a complete frame
  uint64_t seq = 0;                                      // its place in the stream's samples
  base::TimePoint displayed{};
};

// Whether the samples after a snapshot's frame show that it still held at a moment.
enum class StreamProof {
  kWaiting,    // no sample displayed at or after the moment yet
  kUnchanged,  // no complete frame came in between: the frame still showed the screen
  kChanged,    // a complete frame came in between
};

// What one stream's samples tell about a snapshot's frame up to a moment.
struct StreamSpan {
  StreamProof proof = StreamProof::kWaiting;
  // kChanged: no idle sample within kBusyWindow before the sample that answered.
  bool busy = false;
  // kChanged: where the frames after the snapshot's changed the image (image pixels); absent
  // when a frame did not say.
  std::optional<std::vector<base::Rect>> dirty;
  // Where every one of at least two frames shown within kBusyWindow before `since` changed the
  // image: what kept changing when the reads before the snapshot were taken.
  std::vector<base::Rect> changingBefore;
};

// Whether changes (image pixels) cannot show anything the reads did not see. They are judged
// by connected area: rectangles that overlap or touch form one area, so a change split at a mask
// edge is never excused piece by piece. An area wholly inside allowance.Hidden (masked by both
// reads) is never seen; one wholly inside allowance.Animating where it was already changing
// (changingBefore) is the allowed window's own content. Any other area is a change.
bool ChangesAreHarmless(std::span<const base::Rect> dirty,
                        std::span<const base::Rect> changingBefore,
                        const capture::ProofAllowance& allowance);

class OvelDisplayDelegate2 final : public platform::StreamOutput,
                                   public platform::StreamDelegate,
                                   public std::enable_shared_from_this<OvelDisplayDelegate2> {
 public:
  // How long an idle sample counts as proof that the screen is not changing all the time.
  static constexpr base::Duration kBusyWindow = std::chrono::milliseconds(100);

  // clock (the platform's) must outlive the output; samples without a display time are taken
  // as displayed when they arrive.
  static std::shared_ptr<OvelDisplayDelegate2> Create(base::Clock& clock,
                                                      DelegatePlacement placement);

  // Sample hand-off; called by the stream on its serial "run.ovel.capture" queue, so in the order
  // the service sent them. Takes the engine's lock briefly; copies nothing.
  void DidOutputSampleBuffer(platform::Stream& stream,
                             std::shared_ptr<const platform::SampleBuffer> sample,
                             platform::StreamOutputType type) override;
  // A stream the system ended sends no more samples: the output stops taking them and a
  // snapshot waiting for one gives up.
  void DidStopWithError(platform::Stream&, const base::Error&) override { streamEnded(); }
  // The stream ended or never started: as DidStopWithError, and the output counts as failed
  // until a new run begins. Answers true the first time this output fails, so the failure is
  // reported once per output (once per rebuild). Takes the engine's lock.
  bool streamEnded();

  // The rest is for the engine, which holds its lock.
  // Starts a new run of the stream: samples of earlier runs are forgotten and none is taken
  // while `accepting` is false (the stream is stopping, stopped or paused). A run that accepts
  // clears a failure.
  void beginRunLocked(bool accepting);
  bool acceptingLocked() const { return accepting_; }
  // The stream failed to start or the system ended it: it delivers nothing in this run.
  bool failedLocked() const { return failed_; }
  // The latest complete frame of this run; no sample when none came yet.
  HeldFrame latestLocked() const { return latest_; }
  // The display time of the newest sample of this run, complete or idle.
  std::optional<base::TimePoint> seenUntilLocked() const { return seenUntil_; }
  // Whether the frame numbered `mark` still showed the screen at `moment`, judged by the samples
  // up to and including the first one displayed at or after it, and where it changed (see
  // StreamSpan). `since`: the moment of the reads before the snapshot.
  StreamSpan spanLocked(uint64_t mark, base::TimePoint moment,
                        std::optional<base::TimePoint> since = std::nullopt) const;
  // The same for this stream alone: with an allowance (image pixels), changes that
  // ChangesAreHarmless excuses are no change; any other is kChanged, never busy. On kChanged
  // without an allowance, *busy tells whether the screen keeps changing.
  StreamProof proveLocked(uint64_t mark, base::TimePoint moment, bool* busy,
                          const capture::ProofAllowance* allowance = nullptr,
                          std::optional<base::TimePoint> since = std::nullopt) const;
  // A snapshot composed the frame numbered `mark` for reads at `since`: complete frames up to it
  // are no longer needed for proofs, but those shown within kBusyWindow before `since` tell
  // where the screen was animating.
  void settledUpToLocked(uint64_t mark, std::optional<base::TimePoint> since = std::nullopt);
  uint64_t idleSamplesLocked() const { return idleSamples_; }
  uint64_t completeFramesLocked() const { return completeFrames_; }
  const DelegatePlacement& placement() const { return placement_; }

 private:
  OvelDisplayDelegate2(base::Clock& clock, DelegatePlacement placement);

  struct Seen {
    uint64_t seq;
    base::TimePoint displayed;
    bool complete;
  };
  // One or more complete frames in a row: the first and last of them.
  struct Changes {
    uint64_t firstSeq;
    uint64_t lastSeq;
    base::TimePoint firstShown;
    base::TimePoint lastShown;
    // Where the frames changed the image, clipped to this output's place; absent: not known.
    std::optional<std::vector<base::Rect>> dirty;
  };
  // A sample's dirty rectangles in the image's pixels, outward to whole pixels and clipped to
  // what this output composes of a frame of that size.
  std::optional<std::vector<base::Rect>> dirtyInImage(const platform::SampleBuffer& sample) const;
  // Newest samples remembered to find the one that answers a proof and whether the screen is
  // busy: two seconds' worth at 30 a second, and then some. Older ones may be forgotten.
  static constexpr size_t kSeenKept = 256;
  // Complete frames not yet settled by a snapshot. Past this many the two oldest are merged
  // into one that counts as changed wherever either did, so a proof only ever errs towards
  // "changed".
  static constexpr size_t kChangesKept = 512;

  base::Clock& clock_;
  const std::shared_ptr<std::mutex> lock_;  // the engine's lock
  const DelegatePlacement placement_;
  bool accepting_ = true;                      // guarded by *lock_
  bool failed_ = false;                        // guarded by *lock_
  bool failureReported_ = false;               // guarded by *lock_
  uint64_t seq_ = 0;                           // guarded by *lock_; samples taken, ever
  HeldFrame latest_;                           // guarded by *lock_
  std::optional<base::TimePoint> seenUntil_;   // guarded by *lock_
  std::deque<Seen> seen_;                      // guarded by *lock_; this run's newest samples
  std::deque<Changes> changes_;                // guarded by *lock_; this run's unsettled frames
  uint64_t idleSamples_ = 0;                   // guarded by *lock_
  uint64_t completeFrames_ = 0;                // guarded by *lock_
};

// Where a frame of frame_w x frame_h pixels lands at placement in an image of width x height
// pixels: clipped to the frame, the copy size and the image (empty when nothing lands).
base::Rect PlacedRect(const DelegatePlacement& placement, size_t frame_w, size_t frame_h,
                      size_t width, size_t height);

// Writes frame's pixels (BGRA) into dst (RGBA, rows dst_stride apart, width x height pixels) at
// placement, red and blue swapped, clipped to the frame, the copy size and the image. False when
// the frame's pixels cannot be read.
bool ComposeFrame(const platform::SampleBuffer& frame, const DelegatePlacement& placement,
                  uint8_t* dst, size_t dst_stride, size_t width, size_t height);
// The same for the parts of `areas` (image pixels) inside the frame's place only: nothing else
// of the frame is read, nothing else of the image written.
bool ComposeFrameAreas(const platform::SampleBuffer& frame, const DelegatePlacement& placement,
                       uint8_t* dst, size_t dst_stride, size_t width, size_t height,
                       std::span<const base::Rect> areas);

}  // namespace ovel::capture::screen

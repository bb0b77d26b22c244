// The stream output of the capture engine: takes the samples of one capture stream and keeps the
// newest complete frame, by reference, as the stream's latest frame. Nothing is copied when a
// frame arrives; a snapshot composes the latest frames of all streams into one RGBA image. Idle
// samples (nothing changed) are counted and remembered for the proof of a snapshot, never
// composed. The hand-off state is guarded by the engine's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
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
  // Notified (under Lock) after each sample taken and when the stream ends; may be null.
  std::shared_ptr<std::condition_variable> SampleTaken;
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
  // The stream ended or never started: as DidStopWithError. Takes the engine's lock.
  void streamEnded();

  // The rest is for the engine, which holds its lock.
  // Starts a new run of the stream: samples of earlier runs are forgotten and none is taken
  // while `accepting` is false (the stream is stopping, stopped or paused).
  void beginRunLocked(bool accepting);
  bool acceptingLocked() const { return accepting_; }
  // The latest complete frame of this run; no sample when none came yet.
  HeldFrame latestLocked() const { return latest_; }
  // The display time of the newest sample of this run, complete or idle.
  std::optional<base::TimePoint> seenUntilLocked() const { return seenUntil_; }
  // Whether the frame numbered `mark` still showed the screen at `moment`, judged by the samples
  // up to and including the first one displayed at or after it. On kChanged, *busy tells whether
  // the screen keeps changing: no idle sample within kBusyWindow before that sample.
  StreamProof proveLocked(uint64_t mark, base::TimePoint moment, bool* busy) const;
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
  // Samples remembered for proofs: two seconds' worth at 30 a second, and then some.
  static constexpr size_t kSeenKept = 256;

  base::Clock& clock_;
  const std::shared_ptr<std::mutex> lock_;  // the engine's lock
  const DelegatePlacement placement_;
  bool accepting_ = true;                      // guarded by *lock_
  uint64_t seq_ = 0;                           // guarded by *lock_; samples taken, ever
  HeldFrame latest_;                           // guarded by *lock_
  std::optional<base::TimePoint> seenUntil_;   // guarded by *lock_
  std::deque<Seen> seen_;                      // guarded by *lock_; this run's newest samples
  uint64_t forgottenUpTo_ = 0;                 // guarded by *lock_; newest seq dropped from seen_
  uint64_t idleSamples_ = 0;                   // guarded by *lock_
  uint64_t completeFrames_ = 0;                // guarded by *lock_
};

// Writes frame's pixels (BGRA) into dst (RGBA, rows dst_stride apart, width x height pixels) at
// placement, red and blue swapped, clipped to the frame, the copy size and the image. False when
// the frame's pixels cannot be read.
bool ComposeFrame(const platform::SampleBuffer& frame, const DelegatePlacement& placement,
                  uint8_t* dst, size_t dst_stride, size_t width, size_t height);

}  // namespace ovel::capture::screen

// The stream output of the capture engine: takes the frames of one capture stream and composes
// each into the engine's shared RGBA canvas at the stream's place, swapping BGRA to RGBA while it
// copies. At most one frame waits while a copy runs (the newest wins); copies of all outputs and
// the engine's snapshots take turns on the engine's lock, so a snapshot never sees half a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/screen_capture.h"

namespace ovel::capture::screen {

// The engine's canvas: width x height pixels, 4 bytes each in memory order R, G, B, A, rows
// BytesPerRow apart, row 0 at the top. Owned by the engine; outputs only write into it.
struct Canvas {
  size_t Width = 0;
  size_t Height = 0;
  size_t BytesPerRow = 0;
  std::unique_ptr<uint8_t[]> Data;

  // An opaque-black canvas, or null when the storage cannot be had.
  static std::shared_ptr<Canvas> Create(size_t width, size_t height);
};

// Where an output copies its frames. Set once by the engine before the output receives frames.
struct DelegatePlacement {
  std::shared_ptr<Canvas> Context;  // null: nothing is copied
  uint64_t OriginX = 0;             // canvas column of the frame's left pixel column
  uint64_t OriginY = 0;             // canvas row of the frame's top pixel row
  uint64_t CopyWidth = 0;           // most pixels copied per row
  uint64_t CopyHeight = 0;          // most rows copied
  // The engine's lock: guards the hand-off state below and every write into the canvas.
  std::shared_ptr<std::mutex> Lock;
  // Notified (under Lock) after each frame copied into the canvas; may be null.
  std::shared_ptr<std::condition_variable> FrameCopied;
};

class OvelDisplayDelegate2 final : public platform::StreamOutput,
                                   public platform::StreamDelegate,
                                   public std::enable_shared_from_this<OvelDisplayDelegate2> {
 public:
  // An output with its own serial "run.ovel.pixelbuffer.processing" queue from dispatch, which
  // (with its clock) must outlive the output.
  static std::shared_ptr<OvelDisplayDelegate2> Create(platform::Dispatch& dispatch,
                                                      DelegatePlacement placement);
  ~OvelDisplayDelegate2() override;

  // Sample hand-off; called by the stream on its "run.ovel.capture" queue, possibly on several
  // threads at once. Never blocks beyond the engine's lock.
  void DidOutputSampleBuffer(platform::Stream& stream,
                             std::shared_ptr<const platform::SampleBuffer> sample,
                             platform::StreamOutputType type) override;
  // The output is its stream's delegate too: a stream the system ended sends no more frames, so
  // the output stops taking them and a snapshot waiting for one gives up.
  void DidStopWithError(platform::Stream&, const base::Error&) override { streamEnded(); }
  // The stream ended or never started: as DidStopWithError. Takes the engine's lock.
  void streamEnded();

  // Makes later copies write nothing. The caller holds the engine's lock.
  void clearContextLocked() { placement_.Context.reset(); }
  // Starts a new run of the stream: frames handed off before now are never copied, and
  // copiedSinceStartLocked answers false until a frame of the new run is in the canvas. While
  // `accepting` is false (the stream is stopping or stopped) no frame is taken at all. The caller
  // holds the engine's lock.
  void beginRunLocked(bool accepting) {
    ++run_;
    accepting_ = accepting;
    copiedSinceStart_ = false;
  }
  bool acceptingLocked() const { return accepting_; }
  // Whether a frame of the current run has reached the canvas. The caller holds the engine's lock.
  bool copiedSinceStartLocked() const { return copiedSinceStart_; }
  // Runs everything queued on the processing queue so far, waiting at most `limit` on the
  // platform clock; false on time-out. Must not be called from the processing queue.
  bool drain(base::Duration limit);

 private:
  OvelDisplayDelegate2(platform::Dispatch& dispatch, DelegatePlacement placement);

  // Copies sample, then every frame that became pending meanwhile. On processingQueue_.
  void processAndDrain(std::shared_ptr<const platform::SampleBuffer> sample, uint64_t run);
  // One copy into the canvas, converting BGRA to RGBA, under the engine's lock; nothing when the
  // frame belongs to an earlier run of the stream.
  void processSampleBufferAsync(const platform::SampleBuffer& sample, uint64_t run);

  platform::Dispatch& dispatch_;
  const std::shared_ptr<platform::DispatchQueue> processingQueue_;
  const std::shared_ptr<std::mutex> lock_;  // the engine's lock
  // Context is cleared under *lock_; the placement numbers never change.
  DelegatePlacement placement_;                                // guarded by *lock_
  std::shared_ptr<const platform::SampleBuffer> latestPending_;  // guarded by *lock_
  uint64_t latestPendingRun_ = 0;                              // guarded by *lock_
  bool processing_ = false;                                    // guarded by *lock_
  uint64_t run_ = 0;                                           // guarded by *lock_
  bool accepting_ = true;                                      // guarded by *lock_
  bool copiedSinceStart_ = false;                              // guarded by *lock_
};

}  // namespace ovel::capture::screen

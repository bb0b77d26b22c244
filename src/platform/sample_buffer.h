// Sample buffers and pixel buffers of the capture streams (CoreMedia and CoreVideo). Shared
// ownership stands for the platform's retain and release: a holder keeps the frame alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/geometry.h"

namespace ovel::platform {

// 32-bit BGRA, the only format the streams deliver ('BGRA').
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

// Flags of LockBaseAddress.
inline constexpr uint32_t kPixelBufferLockReadOnly = 1;

// One frame: width x height pixels of 4 bytes in memory order B, G, R, A, rows BytesPerRow apart
// (which may exceed 4 x width). Thread-safe.
class PixelBuffer {
 public:
  // A frame of the given size with rows padded to bytes_per_row (at least 4 x width); pixels zero.
  static std::shared_ptr<PixelBuffer> Create(size_t width, size_t height, size_t bytes_per_row);
  ~PixelBuffer();

  size_t Width() const { return width_; }
  size_t Height() const { return height_; }
  size_t BytesPerRow() const { return bytes_per_row_; }
  uint32_t PixelFormat() const { return kPixelFormatBGRA; }

  // Locks the pixels for access. Fails (and locks nothing) when the buffer was made to refuse
  // locks; may block while a test holds the buffer's lock gate closed.
  base::Error LockBaseAddress(uint32_t flags);
  base::Error UnlockBaseAddress(uint32_t flags);
  // The first byte of row 0 while locked; null while not locked.
  const uint8_t* BaseAddress() const;

  // Writable pixels for whoever produces the frame (the simulated desktop, tests).
  uint8_t* MutableData() { return data_.data(); }
  // Makes every later LockBaseAddress fail.
  void SetLockFails(bool fails);
  // A hook run inside every LockBaseAddress before it succeeds (tests use it to hold a copy
  // open or to count copies). Runs on the locking thread.
  void SetLockHook(std::function<void()> hook);

 private:
  PixelBuffer(size_t width, size_t height, size_t bytes_per_row);

  const size_t width_;
  const size_t height_;
  const size_t bytes_per_row_;
  std::vector<uint8_t> data_;
  mutable std::mutex mu_;
  int lock_count_ = 0;            // guarded by mu_
  bool lock_fails_ = false;       // guarded by mu_
  std::function<void()> hook_;    // guarded by mu_
};

// What a screen sample says about the screen (the frame-info status of the real service):
// a complete frame with new pixels, or an idle sample without pixels, sent when nothing the
// stream shows changed since its last complete frame.
enum class FrameStatus { kComplete, kIdle };

// One sample as a stream hands it to its outputs. Immutable once made.
class SampleBuffer {
 public:
  struct Options {
    bool Valid = true;
    bool DataReady = true;
    int64_t NumSamples = 1;
    std::shared_ptr<PixelBuffer> Image;  // may be null: a sample without an image buffer
    FrameStatus Status = FrameStatus::kComplete;
    // When the screen looked as the sample shows (for an idle sample: when it was seen unchanged),
    // on the platform clock. Absent on crafted samples: their receiver takes the arrival time.
    std::optional<base::TimePoint> DisplayTime;
    // A complete frame's dirty rectangles (the frame-info attachment of the real service): the
    // areas, in the frame's pixels, that changed since the stream's previous complete frame.
    // Absent: not known, so the whole frame may have changed.
    std::optional<std::vector<RectD>> DirtyRects;
  };
  static std::shared_ptr<const SampleBuffer> Create(Options options);

  bool IsValid() const { return options_.Valid; }
  bool DataIsReady() const { return options_.DataReady; }
  int64_t GetNumSamples() const { return options_.NumSamples; }
  // The frame, or null.
  const std::shared_ptr<PixelBuffer>& GetImageBuffer() const { return options_.Image; }
  FrameStatus Status() const { return options_.Status; }
  const std::optional<base::TimePoint>& DisplayTime() const { return options_.DisplayTime; }
  const std::optional<std::vector<RectD>>& DirtyRects() const { return options_.DirtyRects; }

 private:
  explicit SampleBuffer(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace ovel::platform

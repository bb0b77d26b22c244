// The simulated desktop's painted frames, reused: a frame goes back to the pool once no sample,
// output or test holds it any more, so steady delivery repaints a few buffers instead of
// allocating and zero-filling a new frame every time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sample_buffer.h"

namespace ovel::platform::sim {

class FramePool final : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> Create();

  // A frame of this shape that nobody else holds, its pixels left from its last use (the painter
  // overwrites every byte). It comes back here when its last holder lets go; frames outliving the
  // pool are simply freed. Thread-safe.
  std::shared_ptr<PixelBuffer> Get(size_t width, size_t height, size_t bytes_per_row);

  // Idle frames held now.
  size_t Idle() const;

 private:
  FramePool() = default;
  void put(std::shared_ptr<PixelBuffer> frame);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PixelBuffer>> idle_;  // guarded by mu_; oldest first
};

}  // namespace ovel::platform::sim

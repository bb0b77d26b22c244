// The process-wide pool of RGBA pixel buffers shared by the screen capturer, the pipeline and the
// saver workers, so frame-sized buffers are reused from frame to frame instead of allocated.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/rgba_image.h"

namespace ovel::capture {

// Buffers above this size are never pooled.
inline constexpr size_t maxPoolBytes = 64u << 20;
// Idle buffers kept at most; more than the capture side ever holds at once.
inline constexpr size_t kMaxPooledBuffers = 8;

// Thread-safe. A buffer belongs to exactly one user between Get and Put; pooled and fresh
// buffers alike are not cleared (every caller overwrites the whole frame).
class RGBABufferPool final : public base::PixelBufferPool {
 public:
  // An empty buffer for size 0; a fresh one above maxPoolBytes or when no pooled buffer is large
  // enough (a too-small pooled buffer is dropped); otherwise the smallest pooled buffer that fits.
  base::PixelBuffer Get(size_t size) override;
  // Keeps the buffer for reuse unless it is empty, above maxPoolBytes or the pool is full.
  void Put(base::PixelBuffer buffer) override;

  // Idle buffers held now.
  size_t Pooled() const;
  // Frees every idle buffer.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<base::PixelBuffer> idle_;  // guarded by mu_
};

// The process-wide pool (never destroyed, so images may outlive static destruction order).
RGBABufferPool& RGBAPool();
// Get and Put on the process-wide pool.
base::PixelBuffer GetRGBABuffer(size_t size);
void PutRGBABuffer(base::PixelBuffer buffer);
// Test seam: empties the process-wide pool.
void ResetRGBABufferPoolForTest();

}  // namespace ovel::capture

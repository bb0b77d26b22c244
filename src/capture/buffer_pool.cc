#include "capture/buffer_pool.h"

#include <utility>

namespace ovel::capture {

base::PixelBuffer RGBABufferPool::Get(size_t size) {
  if (size == 0) return {};
  if (size <= maxPoolBytes) {
    std::lock_guard lock(mu_);
    size_t best = idle_.size();
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i].capacity >= size && (best == idle_.size() || idle_[i].capacity < idle_[best].capacity)) {
        best = i;
      }
    }
    if (best != idle_.size()) {
      base::PixelBuffer out = std::move(idle_[best]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
      return out;
    }
    // Nothing fits (the frame grew): a pooled buffer that small would only sit there.
    if (!idle_.empty()) idle_.pop_back();
  }
  return base::PixelBuffer::Allocate(size);
}

void RGBABufferPool::Put(base::PixelBuffer buffer) {
  if (!buffer.data || buffer.capacity == 0 || buffer.capacity > maxPoolBytes) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxPooledBuffers) idle_.push_back(std::move(buffer));
}

size_t RGBABufferPool::Pooled() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void RGBABufferPool::Clear() {
  std::vector<base::PixelBuffer> drop;
  std::lock_guard lock(mu_);
  drop.swap(idle_);
}

RGBABufferPool& RGBAPool() {
  static RGBABufferPool* pool = new RGBABufferPool();
  return *pool;
}

base::PixelBuffer GetRGBABuffer(size_t size) { return RGBAPool().Get(size); }

void PutRGBABuffer(base::PixelBuffer buffer) { RGBAPool().Put(std::move(buffer)); }

void ResetRGBABufferPoolForTest() { RGBAPool().Clear(); }

}  // namespace ovel::capture

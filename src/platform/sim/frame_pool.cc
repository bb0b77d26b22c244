#include "platform/sim/frame_pool.h"

#include <algorithm>
#include <utility>

namespace ovel::platform::sim {
namespace {

// A few frames per stream at most are ever in flight (the queue depth); more idle ones would
// only hold memory.
constexpr size_t kMaxIdleFrames = 8;

}  // namespace

std::shared_ptr<FramePool> FramePool::Create() {
  return std::shared_ptr<FramePool>(new FramePool());
}

std::shared_ptr<PixelBuffer> FramePool::Get(size_t width, size_t height, size_t bytes_per_row) {
  std::shared_ptr<PixelBuffer> frame;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(), [&](const std::shared_ptr<PixelBuffer>& f) {
      return f->Width() == width && f->Height() == height && f->BytesPerRow() == bytes_per_row;
    });
    if (it != idle_.end()) {
      frame = std::move(*it);
      idle_.erase(it);
    }
  }
  if (!frame) frame = PixelBuffer::Create(width, height, bytes_per_row);
  // The holders share an outer reference whose release hands the frame back under the pool's
  // lock, so the last reader's accesses happen before the next painter's writes.
  PixelBuffer* pixels = frame.get();
  return std::shared_ptr<PixelBuffer>(
      pixels, [pool = weak_from_this(), frame = std::move(frame)](PixelBuffer*) mutable {
        if (auto p = pool.lock()) p->put(std::move(frame));
      });
}

size_t FramePool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void FramePool::put(std::shared_ptr<PixelBuffer> frame) {
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdleFrames) idle_.erase(idle_.begin());
  idle_.push_back(std::move(frame));
}

}  // namespace ovel::platform::sim

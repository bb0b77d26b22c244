#include "platform/sample_buffer.h"

#include <algorithm>

namespace ovel::platform {

std::shared_ptr<PixelBuffer> PixelBuffer::Create(size_t width, size_t height,
                                                 size_t bytes_per_row) {
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, std::max(bytes_per_row, width * 4)));
}

PixelBuffer::PixelBuffer(size_t width, size_t height, size_t bytes_per_row)
    : width_(width), height_(height), bytes_per_row_(bytes_per_row),
      data_(bytes_per_row * height) {}

PixelBuffer::~PixelBuffer() = default;

base::Error PixelBuffer::LockBaseAddress(uint32_t /*flags*/) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (lock_fails_) return base::Error::New("pixel buffer lock failed");
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  ++lock_count_;
  return {};
}

base::Error PixelBuffer::UnlockBaseAddress(uint32_t /*flags*/) {
  std::lock_guard lock(mu_);
  if (lock_count_ == 0) return base::Error::New("pixel buffer not locked");
  --lock_count_;
  return {};
}

const uint8_t* PixelBuffer::BaseAddress() const {
  std::lock_guard lock(mu_);
  return lock_count_ > 0 ? data_.data() : nullptr;
}

void PixelBuffer::SetLockFails(bool fails) {
  std::lock_guard lock(mu_);
  lock_fails_ = fails;
}

void PixelBuffer::SetLockHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::shared_ptr<const SampleBuffer> SampleBuffer::Create(Options options) {
  return std::shared_ptr<const SampleBuffer>(new SampleBuffer(std::move(options)));
}

}  // namespace ovel::platform

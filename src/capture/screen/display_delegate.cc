#include "capture/screen/display_delegate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "platform/sample_buffer.h"

namespace ovel::capture::screen {
namespace {

// Far beyond any desktop at one pixel per point; refusing more keeps a bogus rectangle from
// asking for terabytes.
constexpr size_t kMaxCanvasBytes = size_t{1} << 30;

// libyuv takes its strides as int; no canvas row comes near that.
bool fitsInt(size_t v) { return v <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

std::shared_ptr<Canvas> Canvas::Create(size_t width, size_t height) {
  if (width == 0 || height == 0) return nullptr;
  if (width > kMaxCanvasBytes / 4 / height) return nullptr;
  auto canvas = std::make_shared<Canvas>();
  canvas->Width = width;
  canvas->Height = height;
  canvas->BytesPerRow = 4 * width;
  const size_t size = canvas->BytesPerRow * height;
  canvas->Data.reset(new (std::nothrow) uint8_t[size]);
  if (!canvas->Data) return nullptr;
  // Opaque black: R, G, B 0 and A 255 in memory order, one 32-bit value per pixel.
  const uint8_t black[4] = {0, 0, 0, 255};
  uint32_t value;
  std::memcpy(&value, black, 4);
  libyuv::ARGBRect(canvas->Data.get(), static_cast<int>(canvas->BytesPerRow), 0, 0,
                   static_cast<int>(width), static_cast<int>(height), value);
  return canvas;
}

std::shared_ptr<OvelDisplayDelegate2> OvelDisplayDelegate2::Create(platform::Dispatch& dispatch,
                                                                   DelegatePlacement placement) {
  return std::shared_ptr<OvelDisplayDelegate2>(
      new OvelDisplayDelegate2(dispatch, std::move(placement)));
}

OvelDisplayDelegate2::OvelDisplayDelegate2(platform::Dispatch& dispatch,
                                           DelegatePlacement placement)
    : dispatch_(dispatch),
      processingQueue_(dispatch.CreateSerialQueue("run.ovel.pixelbuffer.processing")),
      lock_(placement.Lock ? placement.Lock : std::make_shared<std::mutex>()),
      placement_(std::move(placement)) {
  placement_.Lock = lock_;
}

// Every queued job holds its output, so when the last reference goes no copy is queued or
// running and there is nothing left to drain.
OvelDisplayDelegate2::~OvelDisplayDelegate2() = default;

bool OvelDisplayDelegate2::drain(base::Duration limit) {
  auto done = std::make_shared<platform::Semaphore>(dispatch_.Clock());
  processingQueue_->Async([done] { done->Signal(); });
  return done->Wait(limit);
}


void OvelDisplayDelegate2::streamEnded() {
  std::lock_guard guard(*lock_);
  accepting_ = false;
  if (placement_.FrameCopied) placement_.FrameCopied->notify_all();
}

void OvelDisplayDelegate2::DidOutputSampleBuffer(
    platform::Stream&, std::shared_ptr<const platform::SampleBuffer> sample,
    platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::kScreen || !sample || !sample->IsValid() ||
      !sample->DataIsReady() || sample->GetNumSamples() != 1 || !sample->GetImageBuffer()) {
    return;
  }
  uint64_t run;
  {
    std::lock_guard guard(*lock_);
    // A stopped stream's late frames could show what the screen held before a pause.
    if (!accepting_) return;
    run = run_;
    if (processing_) {
      // Latest frame wins: the one waiting so far is dropped uncopied.
      latestPending_ = std::move(sample);
      latestPendingRun_ = run;
      return;
    }
    processing_ = true;
  }
  processingQueue_->Async([self = shared_from_this(), sample = std::move(sample), run]() mutable {
    self->processAndDrain(std::move(sample), run);
  });
}

void OvelDisplayDelegate2::processAndDrain(std::shared_ptr<const platform::SampleBuffer> sample,
                                           uint64_t run) {
  while (sample) {
    processSampleBufferAsync(*sample, run);
    sample.reset();
    std::lock_guard guard(*lock_);
    sample = std::move(latestPending_);
    run = latestPendingRun_;
    latestPending_.reset();
    if (!sample) processing_ = false;
  }
}

void OvelDisplayDelegate2::processSampleBufferAsync(const platform::SampleBuffer& sample,
                                                    uint64_t run) {
  const std::shared_ptr<platform::PixelBuffer>& frame = sample.GetImageBuffer();
  if (!frame || frame->LockBaseAddress(platform::kPixelBufferLockReadOnly)) return;
  const uint8_t* base = frame->BaseAddress();
  const size_t w = frame->Width();
  const size_t h = frame->Height();
  const size_t s = frame->BytesPerRow();

  if (base) {
    // Waits for a snapshot or another output's copy instead of dropping the frame: the streams
    // send a frame only when the screen changes, so a dropped frame could leave its part of the
    // canvas stale or black for as long as the screen stays still.
    std::lock_guard guard(*lock_);
    const Canvas* canvas = run == run_ ? placement_.Context.get() : nullptr;
    if (canvas) {
      // Clipped to the frame and to the canvas: a placement from stale geometry may reach past
      // the canvas, and nothing may be written outside it.
      const uint64_t ox = placement_.OriginX;
      const uint64_t oy = placement_.OriginY;
      const uint64_t room_x = ox < canvas->Width ? canvas->Width - ox : 0;
      const uint64_t room_y = oy < canvas->Height ? canvas->Height - oy : 0;
      const size_t rows = static_cast<size_t>(std::min({placement_.CopyHeight, uint64_t{h}, room_y}));
      const size_t cols = static_cast<size_t>(std::min({placement_.CopyWidth, uint64_t{w}, room_x}));
      // libyuv's "ARGB" is B, G, R, A in memory and its "ABGR" is R, G, B, A: the swizzle the
      // canvas needs, with SIMD paths picked at run time whatever the build's optimisation.
      uint8_t* dst = canvas->Data.get() + oy * canvas->BytesPerRow + ox * 4;
      if (rows > 0 && cols > 0 && fitsInt(s) && fitsInt(canvas->BytesPerRow)) {
        libyuv::ARGBToABGR(base, static_cast<int>(s), dst, static_cast<int>(canvas->BytesPerRow),
                           static_cast<int>(cols), static_cast<int>(rows));
      }
      copiedSinceStart_ = true;
      if (placement_.FrameCopied) placement_.FrameCopied->notify_all();
    }
  }
  frame->UnlockBaseAddress(platform::kPixelBufferLockReadOnly);
}

}  // namespace ovel::capture::screen

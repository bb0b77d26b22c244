// The capture side's view of the screen capturer: the pipeline's only source of pixels.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rect.h"
#include "base/rgba_image.h"
#include "base/row_source.h"
#include "capture/capture_strategy.h"

namespace ovel::capture {

// A whole-desktop capture refused because the capture streams were built for another display
// arrangement than the one windows are placed in now; the next capture builds them anew.
inline const base::Error& ErrDisplayArrangementChanged() {
  static const base::Error err = base::Error::New("display arrangement changed");
  return err;
}

// Captures the foreground window or the whole virtual desktop as an RGBA image. Called from the
// capture loop and from restart workers; implementations serialise their captures, Pause and
// Close themselves.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // One frame as the request describes it, one pixel per point, bounds (0, 0)-(width, height).
  // The caller owns the image; its storage returns to the pool it came from when it dies.
  virtual base::Result<base::RgbaImage> CaptureScreen(const CaptureStrategyConfig& request) = 0;
  // Whether screen recording is allowed; never prompts.
  virtual base::Result<bool> CheckPermissions() = 0;
  // Stops the capture streams until the next capture (which resumes them); keeps what was seen.
  virtual void Pause() = 0;
  // Whether screen recording is allowed; prompts the user only when it is not yet.
  virtual base::Result<bool> RequestPermissions() = 0;
};

// Capability: the same capture under a cancellation context that is tested before and after the
// capture (never during it).
class ScreenCapturerWithContext {
 public:
  virtual ~ScreenCapturerWithContext() = default;
  // The context's error when it is done before or after the capture; an image captured for a
  // context that ended meanwhile goes back to its pool.
  virtual base::Result<base::RgbaImage> CaptureScreenCtx(const base::Context& ctx,
                                                         const CaptureStrategyConfig& request) = 0;
};

// What the samples after a captured frame tell about it (see ScreenCapturerWithProof).
enum class FrameProof {
  kProven,            // the screen still looked as the frame shows at the moment asked
  kChanged,           // the screen changed in between
  kChangedWhileBusy,  // the same, and the screen keeps changing (a video, a moving cursor)
  kNoSample,          // the capture service sent nothing in time to tell
  kStopped,           // nothing to prove: no frame, or its streams stopped, paused or were rebuilt
  kRearranged,        // the displays were reconfigured while the frame was proven
};

// Where, in a captured frame's pixels, changes between the reads before and after its snapshot
// do not count against its proof (the capture service tells where each new frame changed).
// Changes all inside one of the two areas do not count; changes in both, or anywhere else, do.
struct ProofAllowance {
  // Allowed and unmasked in both reads, where something was already changing just before the
  // first read: a playing video in an allowed window is no change, a window raised over an
  // allowed one is.
  std::vector<base::Rect> Animating;
  // Masked in both reads, whatever the addresses read later: a change there alone is never seen
  // in the saved frame.
  std::vector<base::Rect> Hidden;
};

// A captured frame whose pixels still lie in the capture service's buffers, held by reference:
// it is read only once its mask is known, so masked pixels are never read; an encoder reads its
// rows from those buffers, so the frame is never copied whole.
class HeldCapture {
 public:
  virtual ~HeldCapture() = default;
  // The frame's rectangle: (0, 0)-(width, height), one pixel per point.
  virtual base::Rect Bounds() const = 0;
  // The frame as an image, every pixel inside a rectangle of `masked` (frame pixels; they may
  // overlap and reach past the frame) opaque black. May be asked again with another mask. An
  // error when the service's buffers cannot be read or no storage is left: no image rather than
  // a partly wrong one.
  virtual base::Result<base::RgbaImage> Compose(std::span<const base::Rect> masked) const = 0;
  // The same image as rows for an encoder, read from the service's buffers as they are asked for
  // (masked pixels black, the byte order the source's). The capture's buffers stay held until the
  // source ends. An error as for Compose.
  virtual base::Result<std::unique_ptr<base::RowSource>> Rows(
      std::span<const base::Rect> masked) const = 0;
};

// Capability: frames proven to show the screen of a given moment.
class ScreenCapturerWithProof {
 public:
  virtual ~ScreenCapturerWithProof() = default;
  // As CaptureScreenCtx, but every part of the frame was delivered at or after `since` (the
  // moment of the reads the frame's mask comes from), and the frame is held, not yet composed;
  // the capturer's waits count from `asked`.
  virtual base::Result<std::unique_ptr<HeldCapture>> CaptureScreenSince(
      const base::Context& ctx, const CaptureStrategyConfig& request, base::TimePoint since,
      base::TimePoint asked) = 0;
  // Waits, within the time-outs of the last request counted from `asked`, until the capture
  // service has shown the screen at or after `moment`, and tells whether the last frame
  // CaptureScreenSince answered still showed it then. Changes inside `allowance` (may be null)
  // do not count where the service said where the screen changed.
  virtual FrameProof ProveLastCapture(base::TimePoint moment, base::TimePoint asked,
                                      const ProofAllowance* allowance) = 0;
};

// Capability: gives up the capture streams; the next capture builds them anew.
class ScreenCapturerClosable {
 public:
  virtual ~ScreenCapturerClosable() = default;
  // Waits for a capture in progress. Any thread.
  virtual void Close() = 0;
};

// The capturer the pipeline takes: every capability its guarantees rest on is part of the type,
// so a capturer that cannot prove its frames (and would have them saved unproven) or cannot give
// up its streams on a restart cannot be wired.
class ProvingScreenCapturer : public ScreenCapturer,
                              public ScreenCapturerWithProof,
                              public ScreenCapturerClosable {};

}  // namespace ovel::capture

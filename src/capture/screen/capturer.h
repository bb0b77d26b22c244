// The screen capturer: serves capture::ScreenCapturer with the persistent capture engine. It
// makes the engine anew when a request names another strategy, window or window rectangle,
// resumes an engine the pipeline paused, and replaces an engine whose canvas is gone.
#pragma once

#include <memory>
#include <string>

#include "base/rgba_image.h"
#include "capture/screen_capturer.h"
#include "platform/platform.h"

namespace ovel::capture::screen {

// What the screen capturer implements:
// - capture::ScreenCapturer: CaptureScreen, CheckPermissions, Pause, RequestPermissions;
// - capture::ScreenCapturerWithProof: CaptureScreenSince, ProveLastCapture;
// - capture::ScreenCapturerClosable: Close;
// - capture::ScreenCapturerWithContext: CaptureScreenCtx.
// The first three make it the pipeline's capture::ProvingScreenCapturer.
class Capturer : public capture::ProvingScreenCapturer, public capture::ScreenCapturerWithContext {};

// A capturer without an engine whose default strategy is `strategy` ("active_window" or
// "fullscreen"); the engine is built by the first capture. The platform's facilities and pool
// (the process's RGBA pool in the agent) must outlive it. Never fails.
std::unique_ptr<Capturer> NewScreenCapturer(const platform::Platform& platform,
                                            std::string strategy, base::PixelBufferPool* pool);

// The text of an engine result code.
const char* getCapturerErrorMessage(int code);

}  // namespace ovel::capture::screen

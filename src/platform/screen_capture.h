// Screen capture (ScreenCaptureKit and the screen-recording access check): shareable content,
// content filters, stream configurations and streams that deliver BGRA sample buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/dispatch.h"
#include "platform/geometry.h"
#include "platform/sample_buffer.h"

namespace ovel::platform {

using DisplayID = uint32_t;
using WindowID = uint32_t;

struct ShareableDisplay {
  DisplayID DisplayId = 0;
  RectD Frame;  // global points
  int Width = 0;   // points
  int Height = 0;  // points
};

struct ShareableWindow {
  WindowID WindowId = 0;
  RectD Frame;
  std::string Title;
  int OwnerPID = 0;
  int WindowLayer = 0;
  bool IsOnScreen = true;
};

// What may be captured right now: displays in the system's order, windows front to back.
struct ShareableContent {
  std::vector<ShareableDisplay> Displays;
  std::vector<ShareableWindow> Windows;
};

// What a stream shows: one display, minus some windows, or only the included windows on it.
struct ContentFilter {
  enum class Kind { kDisplayExcludingWindows, kDisplayIncludingWindows };
  Kind FilterKind = Kind::kDisplayExcludingWindows;
  ShareableDisplay Display;
  std::vector<ShareableWindow> Windows;  // excluded or included, by kind

  static ContentFilter DisplayExcludingWindows(ShareableDisplay display,
                                               std::vector<ShareableWindow> excluded = {});
  static ContentFilter DisplayIncludingWindows(ShareableDisplay display,
                                               std::vector<ShareableWindow> included);
};

struct StreamConfiguration {
  size_t Width = 0;   // output pixels
  size_t Height = 0;
  uint32_t PixelFormat = kPixelFormatBGRA;
  bool ShowsCursor = true;
  int QueueDepth = 3;
  base::Duration MinimumFrameInterval{0};
  // Part of the display to show, in the display's own points; may reach past the display (that
  // part is black). Absent: the whole display.
  std::optional<RectD> SourceRect;
};

enum class StreamOutputType { kScreen = 0, kAudio = 1 };

class Stream;

// Receives samples. Called on the queue given to AddStreamOutput, possibly on several threads at
// once when that queue is concurrent.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void DidOutputSampleBuffer(Stream& stream, std::shared_ptr<const SampleBuffer> sample,
                                     StreamOutputType type) = 0;
};

// Told when the system stops a stream on its own. Called on a platform thread.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void DidStopWithError(Stream& stream, const base::Error& error) = 0;
};

using CompletionHandler = std::function<void(const base::Error& error)>;

// One capture stream. Keeps its outputs alive; holds its delegate weakly. Thread-safe.
class Stream {
 public:
  virtual ~Stream() = default;

  // Adds an output for samples of type, delivered on queue. Fails when the system refuses.
  virtual base::Error AddStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                      std::shared_ptr<DispatchQueue> queue) = 0;
  // Starts capturing. The completion (may be empty) runs once on a platform thread with the
  // outcome, possibly late; the system may also never call it.
  virtual void StartCapture(CompletionHandler completion) = 0;
  // Stops capturing. Completion as for StartCapture.
  virtual void StopCapture(CompletionHandler completion) = 0;
};

using ShareableContentHandler =
    std::function<void(std::shared_ptr<const ShareableContent> content, const base::Error& error)>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Asks for the shareable content. The handler runs once on a platform thread (never the
  // caller's, never the main thread) with the content or an error; it may come late or never.
  virtual void GetShareableContent(ShareableContentHandler handler) = 0;
  // A stream for filter and configuration; never null (failures surface when outputs are added
  // or the stream starts). delegate may be null.
  virtual std::shared_ptr<Stream> CreateStream(const ContentFilter& filter,
                                               const StreamConfiguration& configuration,
                                               std::shared_ptr<StreamDelegate> delegate) = 0;
  // Whether the process may record the screen; never prompts.
  virtual bool PreflightScreenCaptureAccess() = 0;
  // Whether the process may record the screen; prompts the user when it may not yet.
  virtual bool RequestScreenCaptureAccess() = 0;
};

}  // namespace ovel::platform

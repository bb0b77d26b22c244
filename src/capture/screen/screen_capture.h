// The native capture engine as the screen capturer sees it: plain records, small integer result
// codes and free functions over an opaque handle. The engine keeps its capture streams running
// between captures and composes their frames into one RGBA canvas (persistent_capturer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/rgba_image.h"
#include "capture/screen_capturer.h"
#include "capture/screen/snapshot_compose.h"
#include "platform/platform.h"

namespace ovel::capture::screen {

// What to capture, passed by value.
struct OvelPCConfig {
  int strategy = 0;  // 1: the foreground window alone; any other value: the whole desktop
  int window_id = 0;
  double bounds_x = 0;  // target window rectangle in points (foreground window only)
  double bounds_y = 0;
  double bounds_w = 0;
  double bounds_h = 0;
  double start_timeout_ms = 0;        // wait for the shareable content; <= 0 means 2000
  double first_frame_timeout_ms = 0;  // longest wait for each stream's first frame; <= 0: 2000
  double group_wait_timeout_ms = 0;   // longest wait of a snapshot for all streams; <= 0: 2500
  int use_virtual_rect = 0;           // exactly 1: the rectangle below is the canvas
  double virtual_x = 0;
  double virtual_y = 0;
  double virtual_w = 0;
  double virtual_h = 0;
};

// The composed canvas: height x bytes_per_row bytes, rows top to bottom, bytes in the order
// R, G, B, A. All zero when there was nothing to copy. Free with freeRawImage.
struct RawImage {
  unsigned char* image = nullptr;
  int width = 0;
  int height = 0;
  int bytes_per_row = 0;
  // Where the storage came from and goes back to (base::PixelBuffer storage of `capacity`
  // bytes); null: the plain heap.
  base::PixelBufferPool* pool = nullptr;
  size_t capacity = 0;
};

// What the samples after a snapshot tell about it.
enum class SnapshotProof {
  kProven,            // every stream showed the snapshot's frame still at the moment
  kChanged,           // a stream sent a new frame in between
  kChangedWhileBusy,  // the same, and the screen keeps changing (no recent idle sample)
  kNoSample,          // a stream sent nothing displayed at or after the moment in time
  kStopped,           // no snapshot to prove, or its streams stopped, paused or were rebuilt
  kRearranged,        // the displays were reconfigured between the reads before it and the proof
};

// The display arrangement a canvas was composed for: the canvas rectangle (a window's engine: the
// window's) and each display's id and frame, in global points, displays ordered by id.
struct DisplayArrangement {
  platform::RectD Canvas;
  std::vector<std::pair<platform::DisplayID, platform::RectD>> Displays;
  // The displays were reconfigured after the engine was built for them: a rebuild is owed, and
  // until it comes no frame may be trusted to show what the windows' places say (either mode).
  bool Stale = false;
  friend bool operator==(const DisplayArrangement&, const DisplayArrangement&) = default;
};

// Result codes of starting an engine; texts in the capturer (getCapturerErrorMessage).
inline constexpr int kPCSuccess = 0;
inline constexpr int kPCAlreadyStarted = 1;
inline constexpr int kPCIncompleteState = 2;  // never produced
inline constexpr int kPCContentTimeout = 3;
inline constexpr int kPCNoDisplays = 4;
inline constexpr int kPCBadWindow = 5;
inline constexpr int kPCBitmapFailed = 6;
inline constexpr int kPCNoStreams = 7;

// An engine reference owned by whoever created it, given up only through ovel_pc_stop_release.
struct OvelPCEngine;
using OvelPCHandle = OvelPCEngine*;

// Creates and starts an engine on the platform's facilities (which must outlive it). On a start
// result of 2 or more writes it to *error_code and returns null; otherwise leaves *error_code
// untouched. Blocks up to the start time-out for the shareable content. Any thread but main.
OvelPCHandle ovel_pc_create_start_with_config(const platform::Platform& platform, int* error_code,
                                              OvelPCConfig config);
// The streams' latest frames composed into storage from pool (the plain heap when null), so a
// steady capture loop maps no fresh frame-sized block, once every stream has delivered a frame since the streams
// last started (creation, rebuild, resume), waiting for that within the engine's time-outs, the
// group wait counted from capture_start (now when absent). All zero for a null handle, an engine
// without canvas, streams or fresh frames in time, a paused engine, or a failed allocation.
// With `since`, every stream must also have delivered a sample displayed at or after it.
RawImage ovel_pc_snapshot(OvelPCHandle handle, base::PixelBufferPool* pool = nullptr,
                          std::optional<base::TimePoint> capture_start = std::nullopt,
                          std::optional<base::TimePoint> since = std::nullopt);
// The same snapshot with its frames held by reference, to be composed by ComposeSnapshot once
// its mask is known; empty where ovel_pc_snapshot answers all zero.
std::optional<HeldSnapshotFrames> ovel_pc_snapshot_hold(
    OvelPCHandle handle, std::optional<base::TimePoint> capture_start = std::nullopt,
    std::optional<base::TimePoint> since = std::nullopt);
// The arrangement the engine's last snapshot was composed for; empty for a null handle, before
// any snapshot, and for a window's engine.
DisplayArrangement ovel_pc_snapshot_arrangement(OvelPCHandle handle);
// Whether the engine's last snapshot still showed the screen at `moment`: waits until every
// stream delivered a sample displayed at or after it, within the group-wait time-out after
// capture_start. A SnapshotProof value; kStopped for a null handle. Changes inside `allowance`
// (may be null) do not count where the streams said where they changed.
int ovel_pc_prove_snapshot(OvelPCHandle handle, base::TimePoint moment,
                           base::TimePoint capture_start,
                           const capture::ProofAllowance* allowance = nullptr);
// False for a null handle.
bool ovel_pc_is_paused(OvelPCHandle handle);
// Restarts the streams of a paused engine; returns once they started or 2 s passed.
void ovel_pc_resume(OvelPCHandle handle);
// Stops the streams and keeps the canvas; returns once they stopped or 2 s passed.
void ovel_pc_pause(OvelPCHandle handle);
// Stops the engine and gives up the handle, which is invalid afterwards.
void ovel_pc_stop_release(OvelPCHandle handle);
// Gives the image of a snapshot, if any, back to its pool or frees it.
void freeRawImage(RawImage raw);

// The screen-recording access check (never prompts) and request (prompts when not granted).
bool checkScreenRecordingPermission(const platform::Platform& platform);
bool requestScreenRecordingPermission(const platform::Platform& platform);

}  // namespace ovel::capture::screen

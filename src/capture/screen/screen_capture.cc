#include "capture/screen/screen_capture.h"

#include <memory>
#include <utility>

#include "capture/screen/persistent_capturer.h"

namespace ovel::capture::screen {

// The caller's reference; scheduled rebuilds and observers may hold more until the engine stops.
struct OvelPCEngine {
  std::shared_ptr<OvelPersistentCapturer2> engine;
};

OvelPCHandle ovel_pc_create_start_with_config(const platform::Platform& platform, int* error_code,
                                              OvelPCConfig config) {
  if (!platform.screen_capture || !platform.dispatch) {
    if (error_code) *error_code = kPCContentTimeout;
    return nullptr;
  }
  auto engine = OvelPersistentCapturer2::Create(platform, config);
  const int code = engine->start();
  if (code >= kPCIncompleteState) {
    if (error_code) *error_code = code;
    return nullptr;  // the engine's teardown stops whatever it built
  }
  engine->registerObservers();
  return new OvelPCEngine{std::move(engine)};
}

RawImage ovel_pc_snapshot(OvelPCHandle handle, base::PixelBufferPool* pool,
                          std::optional<base::TimePoint> capture_start,
                          std::optional<base::TimePoint> since) {
  if (!handle) return RawImage{};
  return handle->engine->snapshotCopy(pool, capture_start, since);
}

std::optional<HeldSnapshotFrames> ovel_pc_snapshot_hold(
    OvelPCHandle handle, std::optional<base::TimePoint> capture_start,
    std::optional<base::TimePoint> since) {
  if (!handle) return std::nullopt;
  return handle->engine->snapshotHold(capture_start, since);
}

DisplayArrangement ovel_pc_snapshot_arrangement(OvelPCHandle handle) {
  if (!handle) return {};
  return handle->engine->snapshotArrangement();
}

int ovel_pc_prove_snapshot(OvelPCHandle handle, base::TimePoint moment,
                           base::TimePoint capture_start,
                           const capture::ProofAllowance* allowance) {
  if (!handle) return static_cast<int>(SnapshotProof::kStopped);
  return static_cast<int>(handle->engine->proveSnapshot(moment, capture_start, allowance));
}

bool ovel_pc_is_paused(OvelPCHandle handle) { return handle && handle->engine->isPaused(); }

void ovel_pc_resume(OvelPCHandle handle) {
  if (handle) handle->engine->resume();
}

void ovel_pc_pause(OvelPCHandle handle) {
  if (handle) handle->engine->pause();
}

void ovel_pc_stop_release(OvelPCHandle handle) {
  if (!handle) return;
  std::shared_ptr<OvelPersistentCapturer2> engine = std::move(handle->engine);
  delete handle;
  engine->stop();
}

void freeRawImage(RawImage raw) {
  if (!raw.image) return;
  base::PixelBuffer buffer{std::unique_ptr<uint8_t[]>(raw.image), raw.capacity};
  if (raw.pool) raw.pool->Put(std::move(buffer));
}

bool checkScreenRecordingPermission(const platform::Platform& platform) {
  return platform.screen_capture && platform.screen_capture->PreflightScreenCaptureAccess();
}

bool requestScreenRecordingPermission(const platform::Platform& platform) {
  return platform.screen_capture && platform.screen_capture->RequestScreenCaptureAccess();
}

}  // namespace ovel::capture::screen

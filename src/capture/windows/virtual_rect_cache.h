// The native cache of the virtual-desktop rectangle (the union of every display's frame, global
// points). A serial queue "run.ovel.virtualrect" owns it: every read and write of the cached state
// runs as a task on that queue, and the platform's answers are handed back to it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/geometry.h"
#include "platform/screen_capture.h"

namespace ovel::capture::windows {

// A cached rectangle older than this is refreshed in the background at the next read.
inline constexpr base::Duration kVirtualRectMaxAge = std::chrono::seconds(5);
// The first read waits at most this long for the platform.
inline constexpr base::Duration kVirtualRectFirstReadTimeout = std::chrono::seconds(2);
// An update whose answer has not come after this long is given up, so a lost completion cannot
// freeze the geometry; a late answer of it is ignored.
inline constexpr base::Duration kVirtualRectUpdateGiveUp = std::chrono::seconds(10);

class VirtualRectCache {
 public:
  // Creates the queue. screenCapture may be null (every request then fails at once).
  VirtualRectCache(platform::ScreenCapture* screenCapture, platform::Dispatch& dispatch);
  // Stops queued work from touching the platform and waits for the running task; answers that
  // arrive later are dropped.
  ~VirtualRectCache();
  VirtualRectCache(const VirtualRectCache&) = delete;
  VirtualRectCache& operator=(const VirtualRectCache&) = delete;

  // The cached rectangle, at once; queues a background update when it is stale. Before the first
  // stored rectangle it asks the platform itself and waits up to 2 s; on failure it answers the
  // zero rectangle and stores nothing. Any thread but the queue's own.
  platform::RectD Get();
  // Marks the cache stale and queues an update; returns at once. Any thread.
  void ForceRefreshAsync();
  // Age of the stored rectangle in seconds; -1 before the first one. Any thread but the queue's.
  double CacheAgeSeconds();

 private:
  struct State;
  platform::RectD readFirstSync();
  std::shared_ptr<State> state_;
};

}  // namespace ovel::capture::windows

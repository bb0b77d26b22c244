#include "capture/windows/virtual_rect_cache.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace ovel::capture::windows {
namespace {

using platform::RectD;

// The union of every display's frame in the content's order; the zero rectangle without content
// or displays.
RectD unionOfDisplays(const platform::ShareableContent* content) {
  if (content == nullptr) return RectD::Zero();
  RectD acc = RectD::Null();
  for (const platform::ShareableDisplay& d : content->Displays) acc = platform::RectUnion(acc, d.Frame);
  return platform::RectIsNull(acc) ? RectD::Zero() : acc;
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

struct VirtualRectCache::State : std::enable_shared_from_this<State> {
  State(platform::ScreenCapture* sc, platform::Dispatch& dispatch)
      : screenCapture(sc),
        clock(dispatch.Clock()),
        queue(dispatch.CreateSerialQueue("run.ovel.virtualrect")) {}

  // Starts a platform request unless one is outstanding. Runs on queue.
  void updateAsync();
  // Stores the answer of request `generation`. Runs on queue.
  void storeUpdate(uint64_t generation, RectD rect);
  bool staleAt(base::TimePoint now) const {
    return !initialized || platform::RectIsEmpty(cachedRect) || !lastUpdate || forcedStale ||
           now - *lastUpdate > kVirtualRectMaxAge;
  }
  bool updateOutstandingAt(base::TimePoint now) const {
    return updateInProgress && now - updateStarted <= kVirtualRectUpdateGiveUp;
  }

  std::mutex platformMu;
  platform::ScreenCapture* screenCapture;  // guarded by platformMu; null once retired
  base::Clock& clock;
  const std::shared_ptr<platform::DispatchQueue> queue;

  // Owned by queue: read and written only by tasks running on it.
  RectD cachedRect;
  std::optional<base::TimePoint> lastUpdate;
  bool forcedStale = false;  // a forced refresh made the stored rectangle stale
  bool initialized = false;
  bool updateInProgress = false;
  base::TimePoint updateStarted{};
  uint64_t generation = 0;  // of the latest request; older answers are ignored
};

void VirtualRectCache::State::updateAsync() {
  const base::TimePoint now = clock.Now();
  if (updateOutstandingAt(now)) return;
  updateInProgress = true;
  updateStarted = now;
  const uint64_t gen = ++generation;
  std::weak_ptr<State> weak = weak_from_this();
  auto deliver = [weak, gen](RectD rect) {
    if (auto self = weak.lock()) {
      self->queue->Async([self, gen, rect] { self->storeUpdate(gen, rect); });
    }
  };
  std::lock_guard lock(platformMu);
  if (screenCapture == nullptr) {
    // No platform to ask: the request fails at once, like a platform error.
    queue->Async([self = shared_from_this(), gen] { self->storeUpdate(gen, RectD::Zero()); });
    return;
  }
  screenCapture->GetShareableContent(
      [deliver](std::shared_ptr<const platform::ShareableContent> content, const base::Error& err) {
        deliver(err ? RectD::Zero() : unionOfDisplays(content.get()));
      });
}

void VirtualRectCache::State::storeUpdate(uint64_t gen, RectD rect) {
  if (gen != generation) return;
  cachedRect = rect;
  lastUpdate = clock.Now();
  forcedStale = false;
  updateInProgress = false;
  initialized = true;
}

VirtualRectCache::VirtualRectCache(platform::ScreenCapture* screenCapture,
                                   platform::Dispatch& dispatch)
    : state_(std::make_shared<State>(screenCapture, dispatch)) {}

VirtualRectCache::~VirtualRectCache() {
  std::lock_guard lock(state_->platformMu);
  state_->screenCapture = nullptr;
}

RectD VirtualRectCache::Get() {
  struct {
    RectD rect;
    bool initialized = false;
    bool stale = false;
    bool outstanding = false;
  } snap;
  State& s = *state_;
  s.queue->Sync([&] {
    const base::TimePoint now = s.clock.Now();
    snap.rect = s.cachedRect;
    snap.initialized = s.initialized;
    snap.stale = s.staleAt(now);
    snap.outstanding = s.updateOutstandingAt(now);
  });
  if (!snap.initialized) return readFirstSync();
  if (snap.stale && !snap.outstanding) {
    s.queue->Async([self = state_] { self->updateAsync(); });
  }
  return snap.rect;
}

RectD VirtualRectCache::readFirstSync() {
  struct answerBox {
    std::mutex mu;
    std::shared_ptr<const platform::ShareableContent> content;  // guarded by mu
  };
  auto box = std::make_shared<answerBox>();
  // Shared with the handler: the answer may come after this read has given up.
  auto answered = std::make_shared<platform::Semaphore>(state_->clock);
  {
    std::lock_guard lock(state_->platformMu);
    if (state_->screenCapture == nullptr) return RectD::Zero();
    state_->screenCapture->GetShareableContent(
        [box, answered](std::shared_ptr<const platform::ShareableContent> content,
                        const base::Error& err) {
          {
            std::lock_guard l(box->mu);
            if (!err) box->content = std::move(content);
          }
          answered->Signal();
        });
  }
  answered->Wait(kVirtualRectFirstReadTimeout);
  std::shared_ptr<const platform::ShareableContent> content;
  {
    std::lock_guard l(box->mu);
    content = box->content;
  }
  if (!content || content->Displays.empty()) return RectD::Zero();

  const RectD rect = unionOfDisplays(content.get());
  State& s = *state_;
  s.queue->Sync([&] {
    s.cachedRect = rect;
    s.lastUpdate = s.clock.Now();
    s.forcedStale = false;
    s.initialized = true;
  });
  return rect;
}

void VirtualRectCache::ForceRefreshAsync() {
  state_->queue->Async([self = state_] { self->forcedStale = true; });
  state_->queue->Async([self = state_] { self->updateAsync(); });
}

double VirtualRectCache::CacheAgeSeconds() {
  double age = -1.0;
  State& s = *state_;
  s.queue->Sync([&] {
    if (!s.initialized || !s.lastUpdate) return;
    // A forced refresh dates the rectangle back to the start of the calendar.
    age = s.forcedStale ? seconds(s.clock.WallNow().time_since_epoch())
                        : seconds(s.clock.Now() - *s.lastUpdate);
  });
  return age;
}

}  // namespace ovel::capture::windows

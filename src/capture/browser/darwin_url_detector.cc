#include "capture/browser/darwin_url_detector.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "capture/browser/url_detector.h"

namespace ovel::capture::browser {
namespace {

class darwinURLDetector final : public ResettableWindowURLDetector {
 public:
  darwinURLDetector(platform::Accessibility* ax, const base::Clock* clock)
      : ax_(*ax), clock_(*clock) {}

  base::Result<bool> CheckPermissions() override { return ovel_checkAccessibilityPermission(ax_); }

  base::Result<bool> RequestPermissions() override {
    if (ovel_checkAccessibilityPermission(ax_)) return true;
    return ovel_requestAccessibilityPermission(ax_);
  }

  base::Result<std::string> GetURL(int pid, const std::string& /*bundle_id*/) override {
    if (std::optional<std::string> url = cachedURL(pid)) return std::move(*url);

    AXElementRef field = ovel_findURLFieldForPID(ax_, clock_, pid);
    if (!field) return std::string();
    std::optional<std::string> url = ovel_copyCStringValueForElement(ax_, field);
    if (!url) return std::string();

    std::unique_lock lock(mu_);
    // The replaced element is released here; lookups still reading it hold their own reference.
    cache_[pid] = std::move(field);
    ts_[pid] = clock_.Now();
    return std::move(*url);
  }

  base::Result<std::string> GetURLForWindow(int pid, const std::string& /*bundle_id*/,
                                            const std::string& title,
                                            const base::Rect& bounds) override {
    const AXElementRef field = ovel_findURLFieldForPIDTitleAndBounds(
        ax_, clock_, pid, title, bounds.Left, bounds.Top, double(bounds.Right) - bounds.Left,
        double(bounds.Bottom) - bounds.Top, kWindowBoundsTolerance);
    if (!field) return std::string();
    return ovel_copyCStringValueForElement(ax_, field).value_or(std::string());
  }

  void Reset() override {
    std::unique_lock lock(mu_);
    cache_.clear();
    ts_.clear();
  }

 private:
  // The value of the field cached for pid while that entry is fresh and still valid; nullopt
  // sends the caller to a fresh search. A stale or invalid entry stays until a search replaces it.
  std::optional<std::string> cachedURL(int pid) {
    AXElementRef field;  // our own reference: Reset or another lookup may drop the cache's
    base::TimePoint stored;
    {
      std::shared_lock lock(mu_);
      auto it = cache_.find(pid);
      if (it == cache_.end()) return std::nullopt;
      field = it->second;
      stored = ts_.at(pid);
    }
    if (clock_.Now() - stored >= kFieldCacheLifetime) return std::nullopt;
    if (!ovel_isElementValid(ax_, field)) return std::nullopt;
    return ovel_copyCStringValueForElement(ax_, field);
  }

  platform::Accessibility& ax_;
  const base::Clock& clock_;

  std::shared_mutex mu_;
  std::map<int, AXElementRef> cache_;  // guarded by mu_: address field per process
  std::map<int, base::TimePoint> ts_;  // guarded by mu_: when each field was stored
};

}  // namespace

std::shared_ptr<ResettableWindowURLDetector> NewURLDetector(platform::Accessibility* ax,
                                                            const base::Clock* clock) {
  return std::make_shared<darwinURLDetector>(ax, clock);
}

}  // namespace ovel::capture::browser

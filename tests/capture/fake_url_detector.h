// URL detectors for URL-manager tests: answers come from a script (or a default), every call is
// recorded, and calls may be held until the test releases them.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/rect.h"
#include "capture/url_detector.h"

namespace ovel::capture::testing {

struct URLCall {
  int pid;
  std::string bundle;
  std::string title;  // empty for GetURL
  base::Rect bounds;  // empty for GetURL
};

// Every capability the URL manager takes; GetURL and GetURLForWindow answer from one script.
class ScriptedWindowURLDetector final : public ResettableWindowURLDetector {
 public:
  base::Result<bool> CheckPermissions() override { return true; }
  base::Result<bool> RequestPermissions() override { return true; }
  base::Result<std::string> GetURL(int pid, const std::string& bundle_id) override {
    return answer(URLCall{pid, bundle_id, ""});
  }
  base::Result<std::string> GetURLForWindow(int pid, const std::string& bundle_id,
                                            const std::string& title,
                                            const base::Rect& bounds) override {
    return answer(URLCall{pid, bundle_id, title, bounds});
  }
  void Reset() override { ++resets; }
  int resets = 0;

  // The next answers, in order; then the default.
  void Push(base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void SetDefault(base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    default_ = std::move(r);
  }
  // Answers for the window of this title (GetURLForWindow only), in order; the last one stays.
  // They take the place of the script and the default for that window.
  void PushFor(const std::string& title, base::Result<std::string> r) {
    std::lock_guard lock(mu_);
    byTitle_[title].push_back(std::move(r));
  }
  // Calls wait in the detector until Release().
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<URLCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  base::Result<std::string> answer(URLCall call) {
    std::unique_lock lock(mu_);
    calls_.push_back(std::move(call));
    cv_.wait(lock, [&] { return !held_; });
    ++finished_;
    if (auto it = byTitle_.find(calls_.back().title); it != byTitle_.end() && !it->second.empty()) {
      base::Result<std::string> r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    }
    if (script_.empty()) return default_;
    base::Result<std::string> r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<std::string>> script_;
  std::map<std::string, std::deque<base::Result<std::string>>> byTitle_;
  base::Result<std::string> default_ = std::string();
  std::vector<URLCall> calls_;
  bool held_ = false;
  int finished_ = 0;
};

}  // namespace ovel::capture::testing

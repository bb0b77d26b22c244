// Fakes around a Coordinator: a loop pipeline whose captures can be held, input hooks fed by the
// test, a recording CSV sink, permission fakes, and a harness that wires them with a manual clock
// and a real restart handler.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "capture/coordinator.h"
#include "capture/fake_display_geometry.h"
#include "capture/log_recorder.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ovel::capture::testing {

using ::ovel::testing::TempDir;

// Polls pred in real time until it holds or the limit passes.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return ::ovel::testing::Eventually(pred, limit);
}

// Records every call; Perform can be held at its start until Release(). Answers the results
// queued with Answer, in order, then saved frames.
class FakeLoopPipeline final : public LoopPipeline {
 public:
  PerformResult PerformCtx(const base::Context& ctx, std::string_view trigger,
                           int attempt) override {
    {
      std::lock_guard lock(mu_);
      lastContext_ = ctx;
      attempts_.push_back(attempt);
    }
    return Perform(trigger);
  }
  PerformResult Perform(std::string_view trigger) override {
    const int inside = ++inside_;
    maxInside = std::max(maxInside.load(), inside);
    PerformResult out(true);
    {
      std::unique_lock lock(mu_);
      journal_.push_back("perform:" + std::string(trigger));
      triggers_.emplace_back(trigger);
      if (onPerform) onPerform();
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      journal_.push_back("performed");
      if (!results_.empty()) {
        out = results_.front();
        results_.pop_front();
      }
    }
    --inside_;
    return out;
  }
  // The answers of the next captures, in order.
  void Answer(std::vector<PerformResult> results) {
    std::lock_guard lock(mu_);
    results_.insert(results_.end(), results.begin(), results.end());
  }
  // The attempt number of every capture started through PerformCtx.
  std::vector<int> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  void UpdateSaveChannel(std::shared_ptr<SaveChan> ch) override {
    std::lock_guard lock(mu_);
    journal_.push_back("save_channel");
    channels_.push_back(std::move(ch));
  }
  void UpdateGeometry() override {
    std::lock_guard lock(mu_);
    journal_.push_back("update_geometry");
  }
  GeometryChange CheckForDisplayChanges(int64_t& lastEpoch) override {
    std::lock_guard lock(mu_);
    epochsSeen_.push_back(lastEpoch);
    if (pendingChanges_.empty()) return {};
    GeometryChange c{true, pendingChanges_.front()};
    pendingChanges_.pop_front();
    return c;
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    journal_.push_back("reset");
  }
  void Close() override {
    std::lock_guard lock(mu_);
    journal_.push_back("close");
  }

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
  // Waits (real time) until n captures have started.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void QueueDisplayChange(std::string reason) {
    std::lock_guard lock(mu_);
    pendingChanges_.push_back(std::move(reason));
  }

  std::vector<std::string> Triggers() {
    std::lock_guard lock(mu_);
    return triggers_;
  }
  int Count(std::string_view trigger) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(triggers_.begin(), triggers_.end(), trigger));
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  int JournalCount(std::string_view entry) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(journal_.begin(), journal_.end(), entry));
  }
  std::vector<std::shared_ptr<SaveChan>> Channels() {
    std::lock_guard lock(mu_);
    return channels_;
  }
  // The context of the last capture started through PerformCtx.
  base::Context LastContext() {
    std::lock_guard lock(mu_);
    return lastContext_;
  }
  std::vector<int64_t> EpochsSeen() {
    std::lock_guard lock(mu_);
    return epochsSeen_;
  }

  // Runs inside Perform on the loop worker, under the fake's lock (set before Start).
  std::function<void()> onPerform;
  std::atomic<int> maxInside{0};

 private:
  std::atomic<int> inside_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;                             // guarded by mu_
  base::Context lastContext_ = base::Context::Background();  // guarded by mu_
  int entered_ = 0;                               // guarded by mu_
  std::vector<std::string> triggers_;             // guarded by mu_
  std::vector<int> attempts_;                     // guarded by mu_
  std::deque<PerformResult> results_;             // guarded by mu_
  std::vector<std::string> journal_;              // guarded by mu_
  std::vector<std::shared_ptr<SaveChan>> channels_;  // guarded by mu_
  std::vector<int64_t> epochsSeen_;               // guarded by mu_
  std::deque<std::string> pendingChanges_;        // guarded by mu_
};

class FakeHooks final : public hooks::Hooks {
 public:
  base::Result<bool> CheckPermissions() override { return permission; }
  base::Chan<hooks::Event>& Events() override { return events; }
  base::Error Start() override {
    ++starts;
    return startError;
  }
  base::Error Stop() override {
    ++stops;
    if (onStop) onStop();
    return stopError;
  }

  base::Chan<hooks::Event> events{hooks::kEventQueueSlots};
  // Runs inside Stop, on the stopping thread: the tap's last events arrive here.
  std::function<void()> onStop;
  base::Result<bool> permission = true;
  base::Error startError;
  base::Error stopError;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

struct recordedRow {
  base::WallTime when;
  std::string line;
};

class RecordingAggregator final : public CsvAggregator {
 public:
  void AppendScreenshotMetadata(base::WallTime, std::string) override {}
  void AppendUserAction(base::WallTime when, std::string line) override {
    std::lock_guard lock(mu_);
    rows_.push_back({when, std::move(line)});
  }
  void Flush() override { ++flushes; }
  void Start() override { ++starts; }
  void Stop() override { ++stops; }

  std::vector<recordedRow> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  size_t RowCount() {
    std::lock_guard lock(mu_);
    return rows_.size();
  }
  // How many rows there were up to and including the first that holds text; 0 when none does.
  size_t RowsUpTo(std::string_view text) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].line.find(text) != std::string::npos) return i + 1;
    }
    return 0;
  }
  bool HasRowContaining(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const recordedRow& r) { return r.line.find(text) != std::string::npos; });
  }

  std::atomic<int> flushes{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::mutex mu_;
  std::vector<recordedRow> rows_;  // guarded by mu_
};

// Permission answers only.
class PermissionCapturer final : public ScreenCapturer {
 public:
  base::Result<base::RgbaImage> CaptureScreen(const CaptureStrategyConfig&) override {
    return base::Error::New("not used");
  }
  base::Result<bool> CheckPermissions() override { return check; }
  void Pause() override {}
  base::Result<bool> RequestPermissions() override { return request; }
  base::Result<bool> check = true;
  base::Result<bool> request = true;
};

class PermissionDetector final : public URLDetector {
 public:
  base::Result<bool> CheckPermissions() override { return check; }
  base::Result<std::string> GetURL(int, const std::string&) override { return std::string(); }
  base::Result<bool> RequestPermissions() override { return request; }
  base::Result<bool> check = true;
  base::Result<bool> request = true;
};

class RecordingEnumerator final : public windows::Enumerator {
 public:
  base::Result<std::vector<windows::Window>> EnumerateWindows() override {
    return std::vector<windows::Window>{};
  }
  base::Result<windows::Window> GetForegroundWindow() override {
    return windows::ErrNoForegroundWindow();
  }
  void RegisterDisplayCallback() override { ++registers; }
  void UnregisterDisplayCallback() override { ++unregisters; }
  std::atomic<int> registers{0};
  std::atomic<int> unregisters{0};
};

inline hooks::Event mouseUp(int x, int y, std::string button = "Left") {
  hooks::Event e;
  e.Type = std::string(hooks::kEventTypeMouseUp);
  e.TimeUTC = base::WallTime{} + std::chrono::seconds(1709630102);
  e.Button = std::move(button);
  e.X = x;
  e.Y = y;
  return e;
}

// A coordinator over the fakes above; settings may be changed before Build().
class CoordinatorHarness {
 public:
  CoordinatorHarness() {
    cfg.BaseDir = dir.Path();
    cfg.CaptureInterval = std::chrono::seconds(1);
    cfg.CaptureTimeout = std::chrono::seconds(5);  // the restart's quiesce
    cfg.RestartDebounceMin = std::chrono::milliseconds(300);
    cfg.RestartBackoffMax = std::chrono::milliseconds(0);
    display->epoch = 7;
  }
  ~CoordinatorHarness() {
    pipeline->Release();
    Release();
    if (coordinator) coordinator->Stop();
  }

  Coordinator& Build(bool withHooks = true) {
    CoordinatorParts parts;
    parts.logger = logger ? *logger : log.Logger();
    parts.cfg = cfg;
    if (withHooks) parts.hooks = hooks;
    restartHandler = std::make_shared<RestartHandler>(
        RestartOptions{cfg.CaptureTimeout, cfg.RestartDebounceMin, cfg.RestartBackoffMax},
        log.Logger(), *display, clock);
    parts.restartHandler = restartHandler;
    parts.pipeline = pipeline;
    parts.enumerator = enumerator;
    parts.geoTracker = std::make_shared<GeometryTracker>(log.Logger(), *display, clock);
    parts.display = display;
    parts.restartRequestCh = restarts;
    parts.aggregator = csv;
    parts.save = [this](saveJob job) { saveOne(std::move(job)); };
    parts.clock = &clock;
    parts.onIdle = [this] {
      std::lock_guard lock(idleMu_);
      rowsAtIdle_ = csv->RowCount();
      idleCv_.notify_all();
    };
    coordinator = std::make_unique<Coordinator>(std::move(parts));
    return *coordinator;
  }

  // Starts the coordinator and waits until its ticker is armed.
  void StartAndWaitForLoop() {
    ASSERT_FALSE(coordinator->Start(base::Context::Background()));
    ASSERT_TRUE(clock.WaitForTimers(1)) << "the loop never armed its ticker";
    ASSERT_TRUE(waitFor([&] { return !log.WithMessage("Starting capture loop...").empty(); }));
  }

  // Returns once the loop has handled everything queued for it before this call: a row-only
  // input event wakes it, and the barrier holds once the loop found nothing left to do after
  // that event's row.
  void Barrier() {
    const std::string tag = "barrier-" + std::to_string(++barriers_);
    hooks::Event e;
    e.Type = "ForegroundWindow";
    e.ProcessName = tag;
    ASSERT_TRUE(waitFor([&] { return hooks->events.TrySend(e); })) << "the hooks queue stays full";
    size_t upTo = 0;
    ASSERT_TRUE(waitFor([&] { return (upTo = csv->RowsUpTo(tag)) > 0; }))
        << "loop did not get " << tag;
    std::unique_lock lock(idleMu_);
    ASSERT_TRUE(idleCv_.wait_for(lock, std::chrono::seconds(10), [&] { return rowsAtIdle_ >= upTo; }))
        << "loop did not settle after " << tag;
  }

  // Saves block until Release() while held.
  void HoldSaves() {
    std::lock_guard lock(saveMu_);
    savesHeld_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(saveMu_);
      savesHeld_ = false;
    }
    saveCv_.notify_all();
  }
  int Saved() {
    std::lock_guard lock(saveMu_);
    return saved_;
  }
  int SavingNow() {
    std::lock_guard lock(saveMu_);
    return saving_;
  }

  size_t LogCount(std::string_view message) { return log.WithMessage(message).size(); }

  base::ManualClock clock;
  LogRecorder log{&clock};
  TempDir dir;
  config::AppConfig cfg;
  std::optional<base::Logger> logger;  // the recorder's when absent
  std::shared_ptr<FakeDisplayGeometry> display = std::make_shared<FakeDisplayGeometry>();
  std::shared_ptr<FakeLoopPipeline> pipeline = std::make_shared<FakeLoopPipeline>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<RecordingEnumerator> enumerator = std::make_shared<RecordingEnumerator>();
  std::shared_ptr<RecordingAggregator> csv = std::make_shared<RecordingAggregator>();
  std::shared_ptr<RestartChan> restarts = std::make_shared<RestartChan>(kRestartQueueSlots);
  std::shared_ptr<RestartHandler> restartHandler;
  std::unique_ptr<Coordinator> coordinator;

 private:
  void saveOne(saveJob) {
    std::unique_lock lock(saveMu_);
    ++saving_;
    saveCv_.notify_all();
    saveCv_.wait(lock, [&] { return !savesHeld_; });
    --saving_;
    ++saved_;
  }

  int barriers_ = 0;
  std::mutex idleMu_;
  std::condition_variable idleCv_;
  size_t rowsAtIdle_ = 0;  // guarded by idleMu_: the rows there were when the loop last idled
  std::mutex saveMu_;
  std::condition_variable saveCv_;
  bool savesHeld_ = false;  // guarded by saveMu_
  int saving_ = 0;          // guarded by saveMu_
  int saved_ = 0;           // guarded by saveMu_
};

}  // namespace ovel::capture::testing

// The capture coordinator: the one object through which the agent drives capture. It builds the
// capture-side components, owns the single capture-loop worker that runs every capture, turns
// input events into user-action rows and rate-limited event triggers, runs each restart of the
// capture stack on a worker of its own and keeps the saver workers behind the bounded save queue.
// Between two captures the loop first takes every input that queued up, so however long
// captures take, each input gets its row (also during a restart, which only holds back triggers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/ticker.h"
#include "capture/apps_manager.h"
#include "capture/capture_pipeline.h"
#include "capture/csv_aggregator.h"
#include "capture/display_geometry.h"
#include "capture/geometry_tracker.h"
#include "capture/hooks/hooks.h"
#include "capture/restart_handler.h"
#include "capture/saver.h"
#include "capture/screen_capturer.h"
#include "capture/url_detector.h"
#include "capture/windows/enumerator.h"
#include "config/app_config.h"

namespace ovel::capture {

// What the capture loop and the restarts need of the capture pipeline.
class LoopPipeline {
 public:
  virtual ~LoopPipeline() = default;
  // One frame for trigger "timer" or "event": saved, dropped, or dropped with the moment a retry
  // may pass. Loop worker.
  virtual PerformResult Perform(std::string_view trigger) = 0;
  // The same, given up once ctx (the loop's) is cancelled, so a slow frame never holds up a
  // stop; attempt counts the captures for one trigger (1, then each retry). Without an override
  // the frame runs to its end.
  virtual PerformResult PerformCtx(const base::Context& ctx, std::string_view trigger,
                                   int attempt) {
    (void)ctx;
    (void)attempt;
    return Perform(trigger);
  }
  // Installs the save queue of the current capture stack. Restart re-initialisation.
  virtual void UpdateSaveChannel(std::shared_ptr<SaveChan> ch) = 0;
  // Lets the geometry tracker re-read the display geometry. Restart re-initialisation.
  virtual void UpdateGeometry() = 0;
  // The first display change since lastEpoch (updated in place). Loop worker.
  virtual GeometryChange CheckForDisplayChanges(int64_t& lastEpoch) = 0;
  // Forgets the remembered foreground state. Teardown.
  virtual void Reset() = 0;
  // Releases the screen capturer's engine. Teardown.
  virtual void Close() = 0;
};

// The real pipeline behind the loop's view of it.
std::unique_ptr<LoopPipeline> LoopPipelineOf(std::unique_ptr<CapturePipeline> pipeline);

// The counter the saver workers of one save queue are kept in.
class waitGroupLike {
 public:
  virtual ~waitGroupLike() = default;
  virtual void Add(int n) = 0;
  virtual void Done() = 0;
  // Blocks until every Add has been matched by a Done.
  virtual void Wait() = 0;
};

class waitGroup final : public waitGroupLike {
 public:
  void Add(int n) override;
  void Done() override;
  void Wait() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// The components the six permission probes ask; each may be absent, which answers (false, none).
// Every probe passes the component's answer and error through unchanged. Any thread.
class PermissionChecker {
 public:
  PermissionChecker(std::shared_ptr<ScreenCapturer> screenCapturer,
                    std::shared_ptr<URLDetector> urlDetector, std::shared_ptr<hooks::Hooks> hooks);

  base::Result<bool> CheckScreenRecording() const;
  base::Result<bool> RequestScreenRecording() const;
  base::Result<bool> CheckAccessibility() const;
  base::Result<bool> RequestAccessibility() const;
  base::Result<bool> CheckInput() const;
  // The hooks have no request operation: the same check as CheckInput.
  base::Result<bool> RequestInput() const;

 private:
  std::shared_ptr<ScreenCapturer> screenCapturer_;
  std::shared_ptr<URLDetector> urlDetector_;
  std::shared_ptr<hooks::Hooks> hooks_;
};

PermissionChecker NewPermissionChecker(std::shared_ptr<ScreenCapturer> screenCapturer,
                                       std::shared_ptr<URLDetector> urlDetector,
                                       std::shared_ptr<hooks::Hooks> hooks);

// Everything a coordinator works with, already built. NewCoordinator fills it with the real
// components; tests hand in fakes. Only `pipeline` and `save` are required.
struct CoordinatorParts {
  base::Logger logger;
  config::AppConfig cfg;
  std::shared_ptr<hooks::Hooks> hooks;
  std::shared_ptr<RestartHandler> restartHandler;
  std::shared_ptr<PermissionChecker> permissionChecker;
  std::shared_ptr<LoopPipeline> pipeline;
  std::shared_ptr<windows::Enumerator> enumerator;
  std::shared_ptr<GeometryTracker> geoTracker;
  std::shared_ptr<DisplayGeometry> display;
  std::shared_ptr<RestartChan> restartRequestCh;  // made with 3 slots when absent
  std::shared_ptr<CsvAggregator> aggregator;
  // Saves one job: the screenshot saver's handleSave. Called by several saver workers at once.
  std::function<void(saveJob)> save;
  base::Clock* clock = &base::SystemClock();
  // Keeps alive what the parts above refer to without owning (the rules view, the encoder, ...).
  std::vector<std::shared_ptr<void>> keepAlive;
  // Runs on the loop worker each time it has served everything that was ready and is about to
  // wait (tests use it to know the loop caught up); may be empty.
  std::function<void()> onIdle;
};

// Capacity of the restart queue.
inline constexpr size_t kRestartQueueSlots = 3;
// Inputs taken in one turn of the loop before it serves a capture source: one hooks queue's
// worth, so every input that queued up during a capture is handled before the next capture.
inline constexpr size_t kMaxInputsPerTurn = hooks::kEventQueueSlots;
using config::kMaxSaverWorkers;
// Used in place of settings that cannot drive the loop (a non-positive interval, a negative queue).
inline constexpr base::Duration kDefaultCaptureInterval = std::chrono::milliseconds(3000);
inline constexpr int64_t kDefaultSaveQueue = 5;
// Captures one tick may make: its own and the retries of frames dropped for a check that passes
// later (a page's switch debounce, another front window). Bounds a page that never settles.
inline constexpr int kMaxTickAttempts = 5;

class Coordinator {
 public:
  // Builds nothing and starts nothing; parts.pipeline and parts.save must be set.
  explicit Coordinator(CoordinatorParts parts);
  // Stops a running coordinator and joins every worker.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the input hooks, then the capture loop under a child of ctx; returns without waiting
  // for the loop. "failed to start hooks: <cause>" (or, when no thread can be made, "failed to
  // start capture loop: <cause>") leaves the coordinator stopped. Any thread.
  base::Error Start(const base::Context& ctx);
  // Cancels the loop, stops the hooks, waits for the capture and any restart in progress, adds
  // the rows of inputs still queued, tears the capture stack down and stops the CSV aggregator.
  // Always answers no error. Any thread but the coordinator's own workers.
  base::Error Stop();

  // The permission probes; each answers (granted, error) of the component asked. Any thread.
  base::Result<bool> CheckScreenRecordingPermissions() const;
  base::Result<bool> RequestScreenRecordingPermissions() const;
  base::Result<bool> CheckAccessibilityPermissions() const;
  base::Result<bool> RequestAccessibilityPermissions() const;
  base::Result<bool> CheckInputPermissions() const;
  base::Result<bool> RequestInputPermissions() const;

  // Offers a restart request for reason when the restart handler's debounce and back-off allow
  // it; never blocks (a full queue drops it). Any thread.
  void ScheduleRestart(std::string_view reason);
  // Offers one event-capture trigger; never blocks, pending triggers collapse. Any thread.
  void TriggerEventCapture();

 private:
  struct restartWorker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void Run(base::Context ctx);
  bool prepareLoop(const base::Context& ctx);
  bool waitAndServe(const base::Context& ctx, base::Ticker& ticker, int64_t& lastEpoch);
  void takePendingInputs(bool mayTrigger);
  // tickAt: when the tick came; the next one comes an interval later.
  void handleTick(const base::Context& ctx, int64_t& lastEpoch, base::TimePoint tickAt);
  // The tick's capture number `attempt`; a drop that may pass later arms the tick's retry, unless
  // it would still run when the next tick comes (nextTick).
  void captureForTick(const base::Context& ctx, base::TimePoint nextTick, int attempt);
  // ctx: the loop's; a frame under way ends with it.
  PerformResult attemptCapture(const base::Context& ctx, std::string_view trigger, int attempt);
  // Adds the event's user-action row; with mayTrigger, also an event capture trigger (spaced by
  // EventCaptureMin, none while a restart runs).
  void handleHookEvent(const hooks::Event& event, bool mayTrigger);
  void startRestartWorker(const base::Context& ctx, std::string reason);
  void joinRestartWorkers(bool finishedOnly);
  void checkPermissions();
  bool restartInProgress() const;
  base::Chan<hooks::Event>& getHooksEvents();

  void initForRestart();
  void teardownForRestart();
  void startSaverLocked(int64_t workers);

  const base::Logger logger_;
  const config::AppConfig cfg_;
  const std::shared_ptr<hooks::Hooks> hooks_;
  const std::shared_ptr<RestartHandler> restartHandler_;
  const std::shared_ptr<PermissionChecker> permissionChecker_;
  const std::shared_ptr<LoopPipeline> pipeline_;
  const std::shared_ptr<windows::Enumerator> enumerator_;
  const std::shared_ptr<GeometryTracker> geoTracker_;
  const std::shared_ptr<DisplayGeometry> display_;
  const std::shared_ptr<RestartChan> restartRequestCh_;
  const std::shared_ptr<CsvAggregator> aggregator_;
  const std::function<void(saveJob)> save_;
  base::Clock& clock_;
  const std::vector<std::shared_ptr<void>> keepAlive_;
  const std::function<void()> onIdle_;

  const int64_t saverWorkers_;
  const base::Duration eventMinInterval_;
  base::Signal eventCh_;
  base::Chan<hooks::Event> noHookEvents_{0};  // stands in for the hooks' queue without hooks

  // Serialises Start and Stop, which own the loop worker's lifetime.
  std::mutex lifecycleMu_;
  std::jthread loop_;           // guarded by lifecycleMu_
  base::CancelFunc cancelFunc_; // guarded by lifecycleMu_

  mutable std::mutex mu_;
  bool isRunning_ = false;  // guarded by mu_

  // Held by a capture and by each teardown and re-initialisation, so the stack is never torn
  // down under a capture that slipped past the restart check.
  std::mutex stackMu_;
  std::shared_ptr<SaveChan> saveCh_;         // guarded by stackMu_
  std::shared_ptr<waitGroupLike> saverWG_;   // guarded by stackMu_
  std::vector<std::jthread> savers_;         // guarded by stackMu_

  // A tick's capture to try again: its frame was dropped for a check that may pass by `at`.
  struct tickRetry {
    base::TimePoint at;
    base::TimePoint nextTick;  // the retries of a tick end where the next tick begins
    int attempt = 2;           // the tick's capture the retry makes
  };

  // Loop worker only (Stop touches them after joining the loop).
  base::Duration interval_{};
  std::optional<tickRetry> retry_;
  std::optional<base::TimePoint> lastEventCapture_;
  bool hooksQueueClosed_ = false;
  std::vector<restartWorker> restartWorkers_;
};

// Time and geometry seams of NewCoordinator; the defaults are the real ones.
struct CoordinatorEnv {
  base::Clock* clock = &base::SystemClock();
  std::shared_ptr<DisplayGeometry> display;  // DefaultDisplayGeometry when absent
  std::optional<OverlayFunctions> overlays;  // DefaultOverlayFunctions() when absent
};

// Builds every capture-side component over the given platform components; starts nothing, logs
// nothing, cannot fail. screenCapturer and enumerator must be set; the URL detector, the apps
// manager (then nothing is allowed) and the hooks may be absent.
std::unique_ptr<Coordinator> NewCoordinator(base::Logger logger, config::AppConfig cfg,
                                            std::shared_ptr<ProvingScreenCapturer> screenCapturer,
                                            std::shared_ptr<windows::Enumerator> enumerator,
                                            std::shared_ptr<ResettableWindowURLDetector> urlDetector,
                                            std::shared_ptr<AppsManager> appsManager,
                                            std::shared_ptr<hooks::Hooks> hooks,
                                            CoordinatorEnv env = {});

// One "UserActions" row for an input event; empty for an event type that has no row.
std::string userActionRow(const hooks::Event& event);

// Creates "Screenshots", "UserActions" and "ScreenshotMetadata" (mode 0700) under baseDir.
base::Error setupDirectories(const std::string& baseDir);

}  // namespace ovel::capture

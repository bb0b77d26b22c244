#include "capture/coordinator.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "base/time_format.h"
#include "capture/output/csv_aggregator.h"
#include "capture/output/csv_format.h"
#include "capture/redact/apps_manager.h"
#include "capture/redact/redactor.h"
#include "capture/url_manager.h"

namespace ovel::capture {

namespace {

constexpr mode_t kOutputDirMode = 0700;

class capturePipelineLoop final : public LoopPipeline {
 public:
  explicit capturePipelineLoop(std::unique_ptr<CapturePipeline> p) : p_(std::move(p)) {}
  PerformResult Perform(std::string_view trigger) override { return p_->Perform(trigger); }
  PerformResult PerformCtx(const base::Context& ctx, std::string_view trigger,
                           int attempt) override {
    return p_->PerformCtx(ctx, trigger, attempt);
  }
  void UpdateSaveChannel(std::shared_ptr<SaveChan> ch) override {
    p_->UpdateSaveChannel(std::move(ch));
  }
  void UpdateGeometry() override { p_->UpdateGeometry(); }
  GeometryChange CheckForDisplayChanges(int64_t& lastEpoch) override {
    return p_->CheckForDisplayChanges(lastEpoch);
  }
  void Reset() override { p_->Reset(); }
  void Close() override { p_->Close(); }

 private:
  std::unique_ptr<CapturePipeline> p_;
};

// Stands in for an absent URL detector: no URL, no permission.
class noURLDetector final : public ResettableWindowURLDetector {
 public:
  base::Result<bool> CheckPermissions() override { return false; }
  base::Result<std::string> GetURL(int, const std::string&) override { return std::string(); }
  base::Result<std::string> GetURLForWindow(int, const std::string&, const std::string&,
                                            const base::Rect&) override {
    return std::string();
  }
  base::Result<bool> RequestPermissions() override { return false; }
  void Reset() override {}
};

// A one-slot queue can hold one extra item while a Select is armed on it; whatever is still
// queued when a capture starts is served by that capture.
template <typename T>
void drain(base::Chan<T>& ch) {
  while (ch.TryRecv()) {
  }
}

base::Duration truncateToMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

std::unique_ptr<LoopPipeline> LoopPipelineOf(std::unique_ptr<CapturePipeline> pipeline) {
  return std::make_unique<capturePipelineLoop>(std::move(pipeline));
}

// --- waitGroup ---------------------------------------------------------------------------------

void waitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void waitGroup::Done() {
  bool zero;
  {
    std::lock_guard lock(mu_);
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void waitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

// --- PermissionChecker -------------------------------------------------------------------------

PermissionChecker::PermissionChecker(std::shared_ptr<ScreenCapturer> screenCapturer,
                                     std::shared_ptr<URLDetector> urlDetector,
                                     std::shared_ptr<hooks::Hooks> hooks)
    : screenCapturer_(std::move(screenCapturer)),
      urlDetector_(std::move(urlDetector)),
      hooks_(std::move(hooks)) {}

base::Result<bool> PermissionChecker::CheckScreenRecording() const {
  return screenCapturer_ ? screenCapturer_->CheckPermissions() : base::Result<bool>(false);
}
base::Result<bool> PermissionChecker::RequestScreenRecording() const {
  return screenCapturer_ ? screenCapturer_->RequestPermissions() : base::Result<bool>(false);
}
base::Result<bool> PermissionChecker::CheckAccessibility() const {
  return urlDetector_ ? urlDetector_->CheckPermissions() : base::Result<bool>(false);
}
base::Result<bool> PermissionChecker::RequestAccessibility() const {
  return urlDetector_ ? urlDetector_->RequestPermissions() : base::Result<bool>(false);
}
base::Result<bool> PermissionChecker::CheckInput() const {
  return hooks_ ? hooks_->CheckPermissions() : base::Result<bool>(false);
}
base::Result<bool> PermissionChecker::RequestInput() const { return CheckInput(); }

PermissionChecker NewPermissionChecker(std::shared_ptr<ScreenCapturer> screenCapturer,
                                       std::shared_ptr<URLDetector> urlDetector,
                                       std::shared_ptr<hooks::Hooks> hooks) {
  return PermissionChecker(std::move(screenCapturer), std::move(urlDetector), std::move(hooks));
}

// --- rows and directories ----------------------------------------------------------------------

std::string userActionRow(const hooks::Event& event) {
  using output::CSVField;
  std::string target;
  std::string x = "0";
  std::string y = "0";
  if (event.Type == hooks::kEventTypeMouseUp) {
    target = "Left";
    x = std::to_string(event.X);
    y = std::to_string(event.Y);
  } else if (event.Type == hooks::kEventTypeCommandKey) {
    target = CSVField(event.Combo.empty() ? event.Key : event.Combo);
  } else if (event.Type == "ForegroundWindow") {
    target = CSVField(event.ProcessName);
  } else {
    return "";
  }
  std::string row = event.Type;
  row += ',' + base::Timestamp(event.TimeUTC);
  row += ',' + target;
  row += ',' + x;
  row += ',' + y;
  row += ",\"\"";
  row += ',' + CSVField(event.ProcessName);
  return row;
}

base::Error setupDirectories(const std::string& baseDir) {
  struct step {
    const char* name;
    const char* phrase;
  };
  static constexpr step kSteps[] = {
      {"Screenshots", "failed to create output directory"},
      {"UserActions", "failed to create user actions directory"},
      {"ScreenshotMetadata", "failed to create screenshot metadata directory"},
  };
  for (const step& s : kSteps) {
    const std::string dir = base::JoinPath(baseDir, s.name);
    if (base::Error err = base::MakeDirs(dir, kOutputDirMode)) return err.Wrap(s.phrase);
  }
  return {};
}

// --- Coordinator -------------------------------------------------------------------------------

Coordinator::Coordinator(CoordinatorParts parts)
    : logger_(std::move(parts.logger)),
      cfg_(std::move(parts.cfg)),
      hooks_(std::move(parts.hooks)),
      restartHandler_(std::move(parts.restartHandler)),
      permissionChecker_(parts.permissionChecker
                             ? std::move(parts.permissionChecker)
                             : std::make_shared<PermissionChecker>(nullptr, nullptr, hooks_)),
      pipeline_(std::move(parts.pipeline)),
      enumerator_(std::move(parts.enumerator)),
      geoTracker_(std::move(parts.geoTracker)),
      display_(std::move(parts.display)),
      restartRequestCh_(parts.restartRequestCh ? std::move(parts.restartRequestCh)
                                               : std::make_shared<RestartChan>(kRestartQueueSlots)),
      aggregator_(std::move(parts.aggregator)),
      save_(std::move(parts.save)),
      clock_(*parts.clock),
      keepAlive_(std::move(parts.keepAlive)),
      onIdle_(std::move(parts.onIdle)),
      saverWorkers_(cfg_.SaverWorkers),
      eventMinInterval_(truncateToMillis(cfg_.EventCaptureMin)) {}

Coordinator::~Coordinator() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = isRunning_;
  }
  if (running) Stop();
}

base::Error Coordinator::Start(const base::Context& ctx) {
  std::lock_guard life(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    if (isRunning_) {
      logger_.Info("Coordinator already running");
      return {};
    }
    isRunning_ = true;
  }
  if (hooks_) {
    if (base::Error err = hooks_->Start()) {
      std::lock_guard lock(mu_);
      isRunning_ = false;
      return err.Wrap("failed to start hooks");
    }
  }
  auto [loopCtx, cancel] = base::Context::WithCancel(ctx);
  try {
    loop_ = std::jthread([this, loopCtx = loopCtx] { Run(loopCtx); });
  } catch (const std::system_error& e) {
    cancel();
    if (hooks_) (void)hooks_->Stop();
    std::lock_guard lock(mu_);
    isRunning_ = false;
    return base::Error::New(std::string("failed to start capture loop: ") + e.what());
  }
  cancelFunc_ = std::move(cancel);
  return {};
}

base::Error Coordinator::Stop() {
  std::lock_guard life(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) {
      logger_.Info("Coordinator not running");
      return {};
    }
    isRunning_ = false;
  }
  logger_.Info("Stopping capture coordinator...");
  if (enumerator_) enumerator_->UnregisterDisplayCallback();
  if (cancelFunc_) {
    cancelFunc_();
    cancelFunc_ = nullptr;
  }
  if (hooks_) {
    if (base::Error err = hooks_->Stop()) logger_.Error("Failed to stop hooks", {{"error", err}});
  }
  // The loop ends after its current capture, and cancelled restarts end before their teardown
  // (one already tearing down completes); only then may this teardown take the stack away.
  if (loop_.joinable()) loop_.join();
  // Inputs that came before the hooks stopped still get their rows; no capture follows them.
  takePendingInputs(/*mayTrigger=*/false);
  joinRestartWorkers(/*finishedOnly=*/false);
  teardownForRestart();
  if (aggregator_) aggregator_->Stop();
  return {};
}

base::Result<bool> Coordinator::CheckScreenRecordingPermissions() const {
  return permissionChecker_->CheckScreenRecording();
}
base::Result<bool> Coordinator::RequestScreenRecordingPermissions() const {
  return permissionChecker_->RequestScreenRecording();
}
base::Result<bool> Coordinator::CheckAccessibilityPermissions() const {
  return permissionChecker_->CheckAccessibility();
}
base::Result<bool> Coordinator::RequestAccessibilityPermissions() const {
  return permissionChecker_->RequestAccessibility();
}
base::Result<bool> Coordinator::CheckInputPermissions() const {
  return permissionChecker_->CheckInput();
}
base::Result<bool> Coordinator::RequestInputPermissions() const {
  return permissionChecker_->RequestInput();
}

void Coordinator::ScheduleRestart(std::string_view reason) {
  if (!restartHandler_ || !restartHandler_->ShouldAllowRestart(reason)) return;
  restartRequestCh_->TrySend(RestartRequest{std::string(reason)});
}

void Coordinator::TriggerEventCapture() { eventCh_.Notify(); }

// --- the loop ----------------------------------------------------------------------------------

void Coordinator::Run(base::Context ctx) {
  logger_.Info("Starting capture coordinator...");
  if (!prepareLoop(ctx)) return;

  int64_t lastEpoch = display_ ? display_->GetDisplayEpoch() : 0;
  base::Duration interval = cfg_.CaptureInterval;
  if (interval <= base::Duration::zero()) {
    logger_.Warn("Capture interval must be positive; using the default",
                 {{"interval", interval}, {"default", kDefaultCaptureInterval}});
    interval = kDefaultCaptureInterval;
  }
  interval_ = interval;
  base::Ticker ticker(clock_, interval);
  logger_.Info("Starting capture loop...", {{"interval", interval}});

  for (bool stopping = false; !stopping;) {
    takePendingInputs(/*mayTrigger=*/true);
    stopping = waitAndServe(ctx, ticker, lastEpoch);
    joinRestartWorkers(/*finishedOnly=*/true);
  }
  ticker.Stop();
  retry_.reset();
}

// Takes what the hooks queued so far, at most one queue's worth, so a capture never waits
// behind inputs for long and inputs never wait behind more than the capture that just ended.
void Coordinator::takePendingInputs(bool mayTrigger) {
  if (!hooks_ || hooksQueueClosed_) return;
  for (size_t i = 0; i < kMaxInputsPerTurn; ++i) {
    std::optional<hooks::Event> ev = hooks_->Events().TryRecv();
    if (!ev) return;
    handleHookEvent(*ev, mayTrigger);
  }
}

// Serves one ready source, waiting for one when none is ready; true once the loop must end.
bool Coordinator::waitAndServe(const base::Context& ctx, base::Ticker& ticker,
                               int64_t& lastEpoch) {
  bool stopping = false;
  auto sources = [&](base::Select& s) -> base::Select& {
    s.Done(ctx, [&] { stopping = true; })
        .Recv<base::TimePoint>(ticker.C(), [&](std::optional<base::TimePoint> at) {
          drain(ticker.C());
          handleTick(ctx, lastEpoch, at.value_or(clock_.Now()));
        });
    // A one-shot timer, after the ticker: a tick that is due as well takes the retry's place.
    if (retry_) {
      s.After(clock_, std::max(base::Duration::zero(), retry_->at - clock_.Now()), [&] {
        const tickRetry due = *retry_;
        logger_.Debug("Capture retry", {{"attempt", due.attempt}});
        captureForTick(ctx, due.nextTick, due.attempt);
      });
    }
    return s
        .Recv<base::Unit>(eventCh_.C(),
                          [&](std::optional<base::Unit>) {
                            drain(eventCh_.C());
                            logger_.Debug("Event trigger received");
                            // Any frame saved serves the tick whose retry waits.
                            if (attemptCapture(ctx, "event", 1).Saved()) retry_.reset();
                          })
        .Recv<RestartRequest>(*restartRequestCh_,
                              [&](std::optional<RestartRequest> req) {
                                if (req) startRestartWorker(ctx, std::move(req->Reason));
                              })
        .Recv<hooks::Event>(getHooksEvents(), [&](std::optional<hooks::Event> ev) {
          if (ev) {
            handleHookEvent(*ev, /*mayTrigger=*/true);
          } else {
            hooksQueueClosed_ = true;  // would be ready forever: a busy loop
          }
        });
  };
  bool idle = false;
  base::Select ready;
  sources(ready).Default([&] { idle = true; }).Wait();
  if (!idle) return stopping;
  if (onIdle_) onIdle_();
  base::Select next;
  sources(next).Wait();
  return stopping;
}

void Coordinator::handleTick(const base::Context& ctx, int64_t& lastEpoch,
                             base::TimePoint tickAt) {
  logger_.Debug("Capture trigger received", {{"tick", clock_.WallNow()}});
  if (cfg_.RestartOnTopology) {
    GeometryChange change = pipeline_->CheckForDisplayChanges(lastEpoch);
    if (change.Changed) {
      ScheduleRestart(change.Reason);
    } else if (std::optional<std::string> due =
                   restartHandler_ ? restartHandler_->TakeDeferredRestart() : std::nullopt) {
      restartRequestCh_->TrySend(RestartRequest{std::move(*due)});  // its back-off has ended
    }
  }
  // The tick's own frame is still attempted; the restart refuses it only once it has begun.
  captureForTick(ctx, tickAt + interval_, 1);
}

void Coordinator::captureForTick(const base::Context& ctx, base::TimePoint nextTick,
                                 int attempt) {
  retry_.reset();
  const base::TimePoint start = clock_.Now();
  const PerformResult got = attemptCapture(ctx, "timer", attempt);
  if (ctx.Done()) return;
  base::TimePoint at = clock_.Now();
  switch (got.outcome) {
    case PerformResult::Outcome::kRetryNow:
      break;
    case PerformResult::Outcome::kRetryAt:
      at = std::max(at, got.retryAt);
      break;
    case PerformResult::Outcome::kSaved:
    case PerformResult::Outcome::kDropped:
      return;
  }
  if (attempt >= kMaxTickAttempts) {
    logger_.Info("Capture not retried: the tick made all its captures",
                 {{"attempts", attempt}});
    return;
  }
  // A capture takes about as long as the last one: one that would still run when the next tick
  // comes is left to that tick, so retries never add captures to a tick's share.
  if (at + (clock_.Now() - start) >= nextTick) {
    logger_.Debug("Capture retry left to the next tick", {{"attempts", attempt}});
    return;
  }
  retry_ = tickRetry{at, nextTick, attempt + 1};
}

// Start-up steps of the loop worker before its first wait; false when it must not loop.
bool Coordinator::prepareLoop(const base::Context& ctx) {
  checkPermissions();
  if (base::Error err = setupDirectories(cfg_.BaseDir)) {
    logger_.Fatal("Failed to create output directories", {{"error", err}});
  }
  logger_.Info("Saving outputs to base directory", {{"path", cfg_.BaseDir}});

  {
    // Registered only while still running, so a Stop that already unregistered is not undone.
    std::lock_guard lock(mu_);
    if (!isRunning_ || ctx.Done()) return false;
    if (enumerator_) enumerator_->RegisterDisplayCallback();
  }
  if (geoTracker_) geoTracker_->Initialize();
  initForRestart();
  if (aggregator_) aggregator_->Start();
  return true;
}

void Coordinator::checkPermissions() {
  base::Result<bool> ax = permissionChecker_->CheckAccessibility();
  if (ax.ok() && *ax) {
    logger_.Info("Accessibility permission granted.");
  } else {
    logger_.Warn("Accessibility permission may not be granted. Trying anyway.");
  }
  base::Result<bool> screen = permissionChecker_->CheckScreenRecording();
  if (screen.ok() && *screen) {
    logger_.Info("Screen recording permission granted.");
  } else {
    logger_.Warn("Screen recording permission may not be granted. Trying anyway.");
  }
}

bool Coordinator::restartInProgress() const {
  return restartHandler_ && restartHandler_->InProgress();
}

PerformResult Coordinator::attemptCapture(const base::Context& ctx, std::string_view trigger,
                                          int attempt) {
  std::lock_guard stack(stackMu_);
  if (restartInProgress()) {
    logger_.Info("Dropped capture: restart in progress", {{"trigger", trigger}});
    return false;
  }
  return pipeline_->PerformCtx(ctx, trigger, attempt);
}

void Coordinator::handleHookEvent(const hooks::Event& event, bool mayTrigger) {
  const base::TimePoint now = clock_.Now();
  if (aggregator_) {
    // A row-less event would put a blank line into the CSV segment. The row does not depend on
    // the capture stack, so a restart does not cost the user's action its row.
    std::string row = userActionRow(event);
    if (!row.empty()) aggregator_->AppendUserAction(event.TimeUTC, std::move(row));
  }
  if (!mayTrigger || restartInProgress()) return;
  if (event.Type != hooks::kEventTypeMouseUp && event.Type != hooks::kEventTypeCommandKey) return;
  if (lastEventCapture_ && now - *lastEventCapture_ < eventMinInterval_) return;
  // Counted before the offer: an offer that finds the slot full still spaces the next trigger.
  lastEventCapture_ = now;
  TriggerEventCapture();
}

base::Chan<hooks::Event>& Coordinator::getHooksEvents() {
  return hooks_ && !hooksQueueClosed_ ? hooks_->Events() : noHookEvents_;
}

void Coordinator::startRestartWorker(const base::Context& ctx, std::string reason) {
  if (!restartHandler_) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread worker([this, ctx, reason = std::move(reason), finished] {
      restartHandler_->PerformRestart(
          reason, [this] { teardownForRestart(); }, [this] { initForRestart(); }, ctx);
      finished->store(true);
    });
    restartWorkers_.push_back(restartWorker{std::move(worker), std::move(finished)});
  } catch (const std::system_error& e) {
    logger_.Error("Failed to start restart worker", {{"error", std::string(e.what())}});
  }
}

void Coordinator::joinRestartWorkers(bool finishedOnly) {
  std::erase_if(restartWorkers_, [finishedOnly](restartWorker& w) {
    if (finishedOnly && !w.finished->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

// --- the capture stack -------------------------------------------------------------------------

void Coordinator::initForRestart() {
  std::lock_guard stack(stackMu_);
  int64_t slots = cfg_.SaveQueue;
  if (slots < 0) {
    logger_.Warn("Save queue size must not be negative; using the default",
                 {{"save_queue", slots}, {"default", kDefaultSaveQueue}});
    slots = kDefaultSaveQueue;
  }
  saveCh_ = std::make_shared<SaveChan>(static_cast<size_t>(slots));
  saverWG_ = std::make_shared<waitGroup>();
  startSaverLocked(saverWorkers_);
  pipeline_->UpdateSaveChannel(saveCh_);
  pipeline_->UpdateGeometry();
}

void Coordinator::startSaverLocked(int64_t workers) {
  if (!saveCh_ || !saverWG_) return;
  const int64_t n = std::clamp<int64_t>(workers, 1, kMaxSaverWorkers);
  for (int64_t i = 0; i < n; ++i) {
    saverWG_->Add(1);
    try {
      savers_.emplace_back([ch = saveCh_, wg = saverWG_, save = save_] {
        while (std::optional<saveJob> job = ch->Recv()) save(std::move(*job));
        wg->Done();
      });
    } catch (const std::system_error& e) {
      saverWG_->Done();
      logger_.Error("Failed to start saver worker", {{"error", std::string(e.what())}});
    }
  }
}

void Coordinator::teardownForRestart() {
  {
    std::lock_guard stack(stackMu_);
    if (saveCh_) {
      saveCh_->Close();
      saveCh_.reset();
    }
    if (saverWG_) {
      saverWG_->Wait();
      saverWG_.reset();
    }
    savers_.clear();  // every worker has finished; this only joins them
    if (aggregator_) aggregator_->Flush();
    pipeline_->Reset();
    pipeline_->Close();
  }
}

// --- construction ------------------------------------------------------------------------------

std::unique_ptr<Coordinator> NewCoordinator(base::Logger logger, config::AppConfig cfg,
                                            std::shared_ptr<ProvingScreenCapturer> screenCapturer,
                                            std::shared_ptr<windows::Enumerator> enumerator,
                                            std::shared_ptr<ResettableWindowURLDetector> urlDetector,
                                            std::shared_ptr<AppsManager> appsManager,
                                            std::shared_ptr<hooks::Hooks> hooks,
                                            CoordinatorEnv env) {
  base::Clock& clock = *env.clock;
  std::shared_ptr<DisplayGeometry> display =
      env.display ? env.display : std::make_shared<DefaultDisplayGeometry>();

  auto redactor =
      std::make_shared<const redact::Redactor>(redact::NewRedactor(redact::AppsManagerOf(appsManager)));

  std::shared_ptr<ResettableWindowURLDetector> detector = urlDetector;
  if (!detector) detector = std::make_shared<noURLDetector>();
  URLManagerSettings urlSettings;
  urlSettings.URLTimeout = cfg.URLTimeout;
  urlSettings.URLBackoffThreshold = static_cast<int>(
      std::clamp<int64_t>(cfg.URLBackoffThreshold, 0, std::numeric_limits<int>::max()));
  urlSettings.URLBackoffMin = cfg.URLBackoffMin;
  urlSettings.URLContextFreshTTL = cfg.URLContextFreshTTL;
  urlSettings.VirtualOrigin = [display] { return display->GetVirtualOrigin(); };
  std::shared_ptr<URLManager> urlManager = NewURLManager(detector, urlSettings, logger, &clock);

  auto geoTracker = std::make_shared<GeometryTracker>(logger, *display, clock);
  auto restartHandler = std::make_shared<RestartHandler>(
      RestartOptions{cfg.CaptureTimeout, cfg.RestartDebounceMin, cfg.RestartBackoffMax}, logger,
      *display, clock);
  auto permissionChecker = std::make_shared<PermissionChecker>(
      NewPermissionChecker(screenCapturer, urlDetector, hooks));
  auto restartCh = std::make_shared<RestartChan>(kRestartQueueSlots);

  output::CsvAggregatorOptions csvOptions;
  csvOptions.BaseDir = cfg.BaseDir;
  csvOptions.FlushEvery = cfg.CSVFlushEvery;
  csvOptions.Logger = logger;
  csvOptions.Clock = &clock;
  auto aggregator = std::make_shared<OutputCsvAggregator>(std::move(csvOptions));

  PipelineOptions pipelineOptions;
  pipelineOptions.CaptureStrategy = cfg.CaptureStrategy;
  pipelineOptions.UrlSearchTimeout = cfg.UrlSearchTimeout;
  pipelineOptions.CaptureTimeout = cfg.CaptureTimeout;
  pipelineOptions.RedactionTimeout = cfg.RedactionTimeout;
  pipelineOptions.GeomTolerancePx = static_cast<int>(
      std::clamp<int64_t>(cfg.GeomTolerancePx, 0, std::numeric_limits<int>::max()));
  pipelineOptions.EnableRawAlongsideRedacted = cfg.EnableRawAlongsideRedacted;
  const int quality = static_cast<int>(
      std::clamp<int64_t>(cfg.JPEGQuality, config::kMinJPEGQuality, config::kMaxJPEGQuality));
  pipelineOptions.JPEGQuality = quality;
  auto encoder = std::make_shared<TurboJPEGFrameEncoder>();

  PipelineDeps deps;
  deps.display = display;
  deps.screenCapturer = screenCapturer;
  deps.windowEnumerator = enumerator;
  deps.redactor = redactor;
  deps.urlManager = urlManager;
  deps.geoTracker = geoTracker;
  deps.aggregator = aggregator;
  deps.restartRequestCh = restartCh;
  deps.overlays = env.overlays ? *env.overlays : DefaultOverlayFunctions();
  deps.clock = &clock;
  deps.encoder = encoder;

  SaverOptions saverOptions;
  saverOptions.BaseDir = cfg.BaseDir;
  saverOptions.JPEGQuality = quality;
  saverOptions.Clock = &clock;
  auto saver = std::make_shared<ScreenshotSaver>(std::move(saverOptions), logger, *encoder,
                                                 aggregator.get());

  CoordinatorParts parts;
  parts.logger = logger;
  parts.cfg = cfg;
  parts.hooks = std::move(hooks);
  parts.restartHandler = std::move(restartHandler);
  parts.permissionChecker = std::move(permissionChecker);
  parts.pipeline = LoopPipelineOf(NewCapturePipeline(logger, pipelineOptions, std::move(deps)));
  parts.enumerator = std::move(enumerator);
  parts.geoTracker = std::move(geoTracker);
  parts.display = std::move(display);
  parts.restartRequestCh = std::move(restartCh);
  parts.aggregator = aggregator;
  parts.save = [saver](saveJob job) { saver->handleSave(std::move(job)); };
  parts.clock = &clock;
  parts.keepAlive = {encoder, saver};
  return std::make_unique<Coordinator>(std::move(parts));
}

}  // namespace ovel::capture

/*
 * Simulates the update framework for tests: the factory, every controller, every updater and every
 * queued check share one Shared block, so the tests' setters, the counters and the delegate
 * callbacks all see the same injected failures and outcome. A controller is created only if the
 * injected controller failure allows it, and it may own an updater. A background check copies the
 * outcome under the lock, then posts one block to the serial queue, where the delegate hears
 * will-check, then either a failure or a found update, then did-check. Flush waits on that queue,
 * so a test reads State only after the callbacks have run.
 */
#include "platform/sim/sim_updates.h"

namespace ovel::platform::sim {

// Held by SimUpdates, by each controller and updater, and by each queued check, so it lives as
// long as any of them.
struct SimUpdates::Shared {
  std::shared_ptr<DispatchQueue> queue;  // delegate messages
  mutable std::mutex mu;
  ControllerFailure controller_failure = ControllerFailure::kNone;  // guarded by mu
  std::optional<std::string> start_error;                            // guarded by mu
  std::optional<std::string> check_error;                            // guarded by mu
  SimUpdateOutcome outcome;                                          // guarded by mu
  SimUpdatesState state;                                             // guarded by mu
};

namespace {

class SimUpdater final : public SoftwareUpdater {
 public:
  SimUpdater(std::shared_ptr<SimUpdates::Shared> shared, std::weak_ptr<UpdaterDelegate> delegate)
      : shared_(std::move(shared)), delegate_(std::move(delegate)) {}

  base::Error SetAutomaticallyDownloadsUpdates(bool on) override {
    std::lock_guard lock(shared_->mu);
    shared_->state.AutomaticDownloads = on;
    return {};
  }

  base::Error CheckForUpdatesInBackground() override {
    SimUpdateOutcome outcome;
    {
      std::lock_guard lock(shared_->mu);
      // An injected check error returns before anything is counted, so ChecksRequested counts only
      // the checks that reach the queue, including those that fail through FailWith.
      if (shared_->check_error) return base::Error::New(*shared_->check_error);
      ++shared_->state.ChecksRequested;
      // The outcome is copied here, so a later SetOutcome does not change a check that is already
      // queued.
      outcome = shared_->outcome;
    }
    // The delegate is held weakly: if it is gone when the block runs, nothing is delivered, not
    // even will-check.
    shared_->queue->Async([shared = shared_, weak = delegate_, outcome] {
      auto d = weak.lock();
      if (!d) return;
      d->UpdaterWillCheckForUpdates();
      if (outcome.FailWith) {
        d->DidFailToCheckForUpdates(base::Error::New(*outcome.FailWith));
      } else if (outcome.FoundVersion) {
        UpdateItem item{*outcome.FoundVersion};
        d->DidFindValidUpdate(item);
        // Left empty unless the outcome offers an immediate install; when called, it only counts
        // one immediate install.
        std::function<void()> install_now;
        if (outcome.OfferImmediateInstall) {
          install_now = [shared] {
            std::lock_guard lock(shared->mu);
            ++shared->state.ImmediateInstalls;
          };
        }
        bool took = d->WillInstallUpdateOnQuit(item, install_now);
        // Relaunch is asked only when the delegate took the install. Both answers are counted
        // after the delegate returns, so no lock is held while it runs.
        bool relaunch = took && d->ShouldRelaunchApplication();
        std::lock_guard lock(shared->mu);
        ++(took ? shared->state.WillInstallAnsweredYes : shared->state.WillInstallAnsweredNo);
        if (relaunch) ++shared->state.Relaunches;
      }
      d->UpdaterDidCheckForUpdates();
    });
    return {};
  }

 private:
  std::shared_ptr<SimUpdates::Shared> shared_;
  std::weak_ptr<UpdaterDelegate> delegate_;
};

class SimController final : public UpdaterController {
 public:
  SimController(std::shared_ptr<SimUpdates::Shared> shared,
                std::shared_ptr<UpdaterDelegate> delegate, bool with_updater)
      : shared_(std::move(shared)), delegate_(std::move(delegate)) {
    // With kNoUpdater no updater is made, and Updater() returns null.
    if (with_updater) updater_ = std::make_shared<SimUpdater>(shared_, delegate_);
  }

  std::shared_ptr<SoftwareUpdater> Updater() override { return updater_; }

  // Fails with the injected start error and counts nothing; otherwise it counts one more started
  // updater.
  base::Error StartUpdater() override {
    std::lock_guard lock(shared_->mu);
    if (shared_->start_error) return base::Error::New(*shared_->start_error);
    ++shared_->state.UpdatersStarted;
    return {};
  }

 private:
  std::shared_ptr<SimUpdates::Shared> shared_;
  std::shared_ptr<UpdaterDelegate> delegate_;  // the controller keeps its delegate alive
  std::shared_ptr<SoftwareUpdater> updater_;
};

}  // namespace

SimUpdates::SimUpdates(SimDispatch& dispatch) : shared_(std::make_shared<Shared>()) {
  shared_->queue = dispatch.CreateSerialQueue("sim.updates");
}

base::Result<std::shared_ptr<UpdaterController>> SimUpdates::CreateStandardUpdaterController(
    bool starting_updater, std::shared_ptr<UpdaterDelegate> delegate) {
  std::lock_guard lock(shared_->mu);
  switch (shared_->controller_failure) {
    // kNull returns a success that holds a null controller, and kError returns an error; neither
    // counts a controller.
    case ControllerFailure::kNull:
      return std::shared_ptr<UpdaterController>();
    case ControllerFailure::kError:
      return base::Error::New("updater controller could not be created");
    case ControllerFailure::kNone:
    case ControllerFailure::kNoUpdater:
      break;
  }
  ++shared_->state.ControllersCreated;
  bool with_updater = shared_->controller_failure != ControllerFailure::kNoUpdater;
  // Starting at creation counts as a started updater only when an updater exists and no start
  // error is injected.
  if (starting_updater && with_updater && !shared_->start_error) ++shared_->state.UpdatersStarted;
  return std::shared_ptr<UpdaterController>(
      std::make_shared<SimController>(shared_, std::move(delegate), with_updater));
}

void SimUpdates::SetControllerFailure(ControllerFailure failure) {
  std::lock_guard lock(shared_->mu);
  shared_->controller_failure = failure;
}

void SimUpdates::SetStartError(std::optional<std::string> message) {
  std::lock_guard lock(shared_->mu);
  shared_->start_error = std::move(message);
}

void SimUpdates::SetCheckError(std::optional<std::string> message) {
  std::lock_guard lock(shared_->mu);
  shared_->check_error = std::move(message);
}

void SimUpdates::SetOutcome(SimUpdateOutcome outcome) {
  std::lock_guard lock(shared_->mu);
  shared_->outcome = std::move(outcome);
}

SimUpdatesState SimUpdates::State() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

// The empty block returns only after every block posted earlier on the serial queue has run.
void SimUpdates::Flush() { shared_->queue->Sync([] {}); }

}  // namespace ovel::platform::sim

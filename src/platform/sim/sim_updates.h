// The simulated update framework: controllers and updaters that record what the product asked,
// failures injected by tests, and update checks whose outcome reaches the delegate on a serial
// framework queue ("sim.updates").
//
// Threads: any thread; delegates hear outcomes on the framework queue. Its own lock (in Shared)
// guards the injected failures and what was asked; no lock is held while a delegate runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sim/sim_dispatch.h"
#include "platform/updates.h"

namespace ovel::platform::sim {

// What a background check finds.
struct SimUpdateOutcome {
  std::optional<std::string> FailWith;      // the check fails with this message
  std::optional<std::string> FoundVersion;  // a valid update of this version is found
  bool OfferImmediateInstall = false;       // the found update waits with an install-now block
};

struct SimUpdatesState {
  int ControllersCreated = 0;
  int UpdatersStarted = 0;
  bool AutomaticDownloads = false;
  int ChecksRequested = 0;  // background checks asked for, failed ones included
  int Relaunches = 0;       // relaunch questions answered yes
  int ImmediateInstalls = 0;  // install-now blocks that ran
  int WillInstallAnsweredYes = 0;
  int WillInstallAnsweredNo = 0;
};

class SimUpdates final : public Updates {
 public:
  explicit SimUpdates(SimDispatch& dispatch);
  SimUpdates(const SimUpdates&) = delete;
  SimUpdates& operator=(const SimUpdates&) = delete;

  base::Result<std::shared_ptr<UpdaterController>> CreateStandardUpdaterController(
      bool starting_updater, std::shared_ptr<UpdaterDelegate> delegate) override;

  // ----- For tests (any thread)
  enum class ControllerFailure { kNone, kNull, kError, kNoUpdater };
  void SetControllerFailure(ControllerFailure failure);
  // The error every later StartUpdater, or CheckForUpdatesInBackground, answers (empty: none).
  void SetStartError(std::optional<std::string> message);
  void SetCheckError(std::optional<std::string> message);
  void SetOutcome(SimUpdateOutcome outcome);
  SimUpdatesState State() const;
  // Waits until every delegate message sent so far has been delivered.
  void Flush();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovel::platform::sim

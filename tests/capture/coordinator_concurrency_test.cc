#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "capture/coordinator.h"
#include "capture/coordinator_fakes.h"
#include "capture/pipeline_fakes.h"

namespace ovel::capture {
namespace {

using namespace std::chrono_literals;
using testing::CoordinatorHarness;
using testing::mouseUp;
using testing::waitFor;

// The lines with this message whose "trigger" field is trigger.
size_t dropsFor(CoordinatorHarness& h, std::string_view trigger) {
  size_t n = 0;
  for (auto& l : h.log.WithMessage("Dropped capture: restart in progress")) {
    if (l.value("trigger", "") == trigger) ++n;
  }
  return n;
}

TEST(CoordinatorLoopTest, StartsTheStackAndCapturesFirstOneIntervalLater) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();

  for (const char* name : {"Screenshots", "UserActions", "ScreenshotMetadata"}) {
    struct stat st {};
    ASSERT_EQ(::stat((h.dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  auto saving = h.log.WithMessage("Saving outputs to base directory");
  ASSERT_EQ(saving.size(), 1u);
  EXPECT_EQ(saving[0]["path"], h.dir.Path());
  EXPECT_EQ(h.enumerator->registers, 1);
  EXPECT_EQ(h.csv->starts, 1);
  ASSERT_EQ(h.pipeline->Channels().size(), 1u);
  EXPECT_EQ(h.pipeline->Channels()[0]->Capacity(), 5u);
  // Without a detector or a capturer both checks warn and capture goes on.
  EXPECT_EQ(h.LogCount("Accessibility permission may not be granted. Trying anyway."), 1u);
  EXPECT_EQ(h.LogCount("Screen recording permission may not be granted. Trying anyway."), 1u);

  h.clock.Advance(999ms);
  h.Barrier();
  EXPECT_TRUE(h.pipeline->Triggers().empty()) << "no capture before the first interval";

  h.clock.Advance(1ms);
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 1; }));
  EXPECT_EQ(h.pipeline->EpochsSeen(), std::vector<int64_t>{7});
}

TEST(CoordinatorLoopTest, TicksDuringACaptureCollapseIntoOneAndNeverOverlap) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));

  for (int i = 0; i < 3; ++i) h.clock.Advance(1s);
  h.coordinator->TriggerEventCapture();
  h.coordinator->TriggerEventCapture();
  h.pipeline->Release();
  h.Barrier();

  EXPECT_EQ(h.pipeline->Count("timer"), 2);
  EXPECT_EQ(h.pipeline->Count("event"), 1);
  EXPECT_EQ(h.pipeline->maxInside, 1);
}

TEST(CoordinatorLoopTest, InputEventsTriggerCapturesAtMostOncePerEventCaptureMin) {
  CoordinatorHarness h;
  h.cfg.EventCaptureMin = 50ms;
  h.Build();
  h.StartAndWaitForLoop();

  ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(10, 20)));
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("event") == 1; }));
  h.clock.Advance(30ms);
  ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(11, 21)));
  h.Barrier();
  EXPECT_EQ(h.pipeline->Count("event"), 1) << "30 ms after a trigger is too soon";
  EXPECT_TRUE(h.csv->HasRowContaining(",Left,11,21,")) << "the row is written all the same";

  h.clock.Advance(30ms);
  hooks::Event key;
  key.Type = "CommandKey";
  key.Combo = "Cmd+S";
  ASSERT_TRUE(h.hooks->events.TrySend(key));
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("event") == 2; }));
  EXPECT_TRUE(h.csv->HasRowContaining("CommandKey,"));
  EXPECT_TRUE(h.csv->HasRowContaining(",Left,10,20,"));
}

TEST(CoordinatorLoopTest, EventCaptureMinBelowOneMillisecondLetsEveryEventTrigger) {
  CoordinatorHarness h;
  h.cfg.EventCaptureMin = 900us;
  h.Build();
  h.StartAndWaitForLoop();
  // No time passes between the events: each still triggers its capture.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(i, i)));
    ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("event") == i; })) << i;
  }
}

TEST(CoordinatorLoopTest, RestartWaitsForTheCaptureThenRunsBesideTheLoop) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));

  ASSERT_TRUE(h.restarts->TrySend(RestartRequest{"capture_error"}));
  EXPECT_EQ(h.restarts->Size(), 1u) << "taken only after the capture ends";
  EXPECT_FALSE(h.restartHandler->InProgress());
  h.pipeline->Release();

  // The restart worker quiesces on the clock (timer 2 besides the ticker).
  ASSERT_TRUE(waitFor([&] { return h.restartHandler->InProgress(); }));
  ASSERT_TRUE(h.clock.WaitForTimers(2));

  // While it runs, the loop still serves its sources but refuses captures; input still gets its
  // row, without an event capture that could only be refused.
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return dropsFor(h, "timer") >= 1; }));
  ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(1, 2)));
  h.Barrier();
  EXPECT_TRUE(h.csv->HasRowContaining(",Left,1,2,")) << "input during a restart keeps its row";
  EXPECT_EQ(dropsFor(h, "event"), 0u) << "input during a restart triggers no capture";
  h.coordinator->TriggerEventCapture();
  ASSERT_TRUE(waitFor([&] { return dropsFor(h, "event") == 1; }));
  EXPECT_EQ(h.pipeline->Count("timer"), 1);

  h.clock.Advance(4s);  // the quiesce ends; teardown and re-initialisation follow
  ASSERT_TRUE(waitFor([&] { return h.LogCount("Restart end") == 1; }));
  auto channels = h.pipeline->Channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_TRUE(channels[0]->Closed());
  EXPECT_FALSE(channels[1]->Closed());
  EXPECT_EQ(h.csv->flushes, 1);
  EXPECT_EQ(h.pipeline->JournalCount("reset"), 1);
  EXPECT_EQ(h.pipeline->JournalCount("close"), 1);

  // Captures stay refused 300 ms after the re-initialisation, then resume.
  h.clock.Advance(1s);
  // A tick still queued from the restart may be served after the refusal ends as well.
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") >= 2; }));
  EXPECT_EQ(h.pipeline->maxInside, 1);
}

// Inputs that queue up while a slow capture runs are all served before the next capture, also
// when a tick and an event trigger wait as well and the hooks queue is full.
TEST(CoordinatorLoopTest, InputsQueuedDuringACaptureComeBeforeTheNextCapture) {
  CoordinatorHarness h;
  std::vector<size_t> rowsAtCapture;
  h.pipeline->onPerform = [&] { rowsAtCapture.push_back(h.csv->RowCount()); };
  h.Build();
  h.StartAndWaitForLoop();
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));

  h.clock.Advance(1s);
  h.coordinator->TriggerEventCapture();
  for (size_t i = 0; i < hooks::kEventQueueSlots; ++i) {
    ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(static_cast<int>(i), 7)));
  }
  h.pipeline->Release();
  h.Barrier();

  ASSERT_EQ(rowsAtCapture.size(), 3u) << "the held capture, then the tick and the trigger";
  EXPECT_EQ(rowsAtCapture[0], 0u);
  EXPECT_EQ(rowsAtCapture[1], hooks::kEventQueueSlots) << "every queued input before the tick";
  EXPECT_EQ(h.csv->RowCount(), hooks::kEventQueueSlots + 1);  // and the barrier's row
}

// Inputs still queued when the coordinator stops get their rows, and no capture.
TEST(CoordinatorStopTest, InputsQueuedAtStopStillGetTheirRows) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.hooks->events.TrySend(mouseUp(i, 9)));

  std::jthread stopper([&] { EXPECT_FALSE(h.coordinator->Stop()); });
  ASSERT_TRUE(waitFor([&] { return h.hooks->stops == 1; }));
  h.pipeline->Release();
  stopper.join();

  EXPECT_EQ(h.csv->RowCount(), 5u);
  EXPECT_EQ(h.pipeline->Triggers(), std::vector<std::string>{"timer"});
}

// Inputs the hooks deliver while they stop, after the loop has ended, still get their rows: only
// the stop itself is left to take them.
TEST(CoordinatorStopTest, InputsDeliveredAsTheHooksStopGetTheirRows) {
  CoordinatorHarness h;
  bool loopEnded = false;
  h.hooks->onStop = [&] {
    // The loop stops its ticker on its way out.
    loopEnded = waitFor([&] { return h.clock.PendingTimers() == 0; });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.hooks->events.TrySend(mouseUp(i, 8)));
  };
  h.Build();
  h.StartAndWaitForLoop();

  EXPECT_FALSE(h.coordinator->Stop());
  ASSERT_TRUE(loopEnded) << "the loop still ran while the hooks stopped";
  EXPECT_EQ(h.csv->RowCount(), 3u);
  EXPECT_TRUE(h.pipeline->Triggers().empty()) << "no capture follows a stop";
}

struct TopologyCase {
  const char* name;
  bool restartOnTopology;
  bool wantRestart;
};

class TopologyTest : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(TopologyTest, ATickThatFindsADisplayChangeOffersARestartAndStillCaptures) {
  CoordinatorHarness h;
  h.cfg.RestartOnTopology = GetParam().restartOnTopology;
  std::vector<size_t> queuedAtCapture;
  h.pipeline->onPerform = [&] { queuedAtCapture.push_back(h.restarts->Size()); };
  h.pipeline->QueueDisplayChange("display_change");
  h.Build();
  h.StartAndWaitForLoop();

  h.clock.Advance(1s);
  // The display check precedes the capture on the same tick, so both are seen by now.
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 1; }));
  ASSERT_EQ(queuedAtCapture.size(), 1u);
  EXPECT_EQ(queuedAtCapture[0], GetParam().wantRestart ? 1u : 0u);
  EXPECT_EQ(h.pipeline->EpochsSeen().size(), GetParam().wantRestart ? 1u : 0u);
  if (GetParam().wantRestart) {
    // The request was taken: its worker waits out the debounce.
    ASSERT_TRUE(waitFor([&] { return h.restartHandler->InProgress(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Topology, TopologyTest,
                         ::testing::Values(TopologyCase{"Watched", true, true},
                                           TopologyCase{"Ignored", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoordinatorStopTest, WaitsForTheCaptureAndDrainsQueuedSavesBeforeReturning) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  auto ch = h.pipeline->Channels().at(0);
  h.HoldSaves();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->TrySend(saveJob{}));
  h.pipeline->Hold();
  h.clock.Advance(1s);
  ASSERT_TRUE(h.pipeline->WaitEntered(1));

  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    EXPECT_FALSE(h.coordinator->Stop());
    stopped = true;
  });
  ASSERT_TRUE(waitFor([&] { return h.hooks->stops == 1; }));
  EXPECT_EQ(h.pipeline->JournalCount("reset"), 0) << "no teardown under a running capture";
  h.pipeline->Release();

  ASSERT_TRUE(waitFor([&] { return ch->Closed(); }));
  EXPECT_FALSE(stopped) << "Stop must wait for the queued saves";
  h.Release();
  stopper.join();

  EXPECT_EQ(h.Saved(), 3);
  auto journal = h.pipeline->Journal();
  auto performed = std::find(journal.begin(), journal.end(), "performed");
  auto reset = std::find(journal.begin(), journal.end(), "reset");
  EXPECT_LT(performed - journal.begin(), reset - journal.begin());
  EXPECT_EQ(h.csv->stops, 1);
  EXPECT_EQ(h.enumerator->unregisters, 1);
  EXPECT_EQ(h.LogCount("Stopping capture coordinator..."), 1u);

  EXPECT_FALSE(h.coordinator->Stop());
  EXPECT_EQ(h.LogCount("Coordinator not running"), 1u);
}

TEST(CoordinatorStopTest, CancelsAWaitingRestartSoOnlyStopTearsDown) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  ASSERT_TRUE(h.restarts->TrySend(RestartRequest{"capture_timeout"}));
  ASSERT_TRUE(waitFor([&] { return h.restartHandler->InProgress(); }));
  ASSERT_TRUE(h.clock.WaitForTimers(2));

  EXPECT_FALSE(h.coordinator->Stop());
  EXPECT_EQ(h.LogCount("Restart cancelled"), 1u);
  EXPECT_EQ(h.pipeline->JournalCount("reset"), 1);
  EXPECT_EQ(h.pipeline->Channels().size(), 1u) << "the cancelled restart re-initialised nothing";
}

TEST(CoordinatorStopTest, HooksThatFailToStopAreLoggedAndStopGoesOn) {
  CoordinatorHarness h;
  h.hooks->stopError = base::Error::New("tap stuck");
  h.Build();
  h.StartAndWaitForLoop();
  EXPECT_FALSE(h.coordinator->Stop());
  auto lines = h.log.WithMessage("Failed to stop hooks");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "tap stuck");
  EXPECT_EQ(h.csv->stops, 1);
}

TEST(CoordinatorLifecycleTest, StartStopStartStopRunsTheWholeStartUpAgain) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 1; }));
  ASSERT_FALSE(h.coordinator->Stop());
  EXPECT_EQ(h.clock.PendingTimers(), 0u) << "the ticker stopped with the loop";

  h.StartAndWaitForLoop();
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 2; }));
  EXPECT_EQ(h.hooks->starts, 2);
  EXPECT_EQ(h.csv->starts, 2);
  auto channels = h.pipeline->Channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_TRUE(channels[0]->Closed());
  ASSERT_FALSE(h.coordinator->Stop());
  EXPECT_TRUE(channels[1]->Closed());
  EXPECT_EQ(h.hooks->stops, 2);
}

TEST(CoordinatorLifecycleTest, ASecondStartWhileRunningStartsNothing) {
  CoordinatorHarness h;
  h.Build();
  h.StartAndWaitForLoop();
  EXPECT_FALSE(h.coordinator->Start(base::Context::Background()));
  EXPECT_EQ(h.LogCount("Coordinator already running"), 1u);
  EXPECT_EQ(h.hooks->starts, 1);
  h.Barrier();
  EXPECT_EQ(h.LogCount("Starting capture coordinator..."), 1u);
}

TEST(CoordinatorLifecycleTest, CancellingTheProcessContextEndsTheLoop) {
  CoordinatorHarness h;
  h.Build();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_FALSE(h.coordinator->Start(ctx));
  ASSERT_TRUE(h.clock.WaitForTimers(1));
  cancel();
  ASSERT_TRUE(waitFor([&] { return h.clock.PendingTimers() == 0; })) << "ticker not stopped";
  ASSERT_FALSE(h.coordinator->Stop());
  EXPECT_EQ(h.pipeline->JournalCount("reset"), 1);
}

TEST(CoordinatorLifecycleTest, RunsWithoutInputHooks) {
  CoordinatorHarness h;
  h.Build(/*withHooks=*/false);
  h.StartAndWaitForLoop();
  h.clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 1; }));
  base::Result<bool> input = h.coordinator->CheckInputPermissions();
  ASSERT_TRUE(input.ok());
  EXPECT_FALSE(*input);
  EXPECT_FALSE(h.coordinator->Stop());
  EXPECT_EQ(h.hooks->starts, 0);
}

struct SaverCase {
  const char* name;
  int64_t setting;
  int want;
};

class SaverWorkersTest : public ::testing::TestWithParam<SaverCase> {};

TEST_P(SaverWorkersTest, StartsAtLeastOneSaverWorker) {
  CoordinatorHarness h;
  h.cfg.SaverWorkers = GetParam().setting;
  h.Build();
  h.StartAndWaitForLoop();
  h.HoldSaves();
  auto ch = h.pipeline->Channels().at(0);
  for (int i = 0; i < GetParam().want + 1; ++i) ASSERT_TRUE(ch->TrySend(saveJob{}));
  ASSERT_TRUE(waitFor([&] { return h.SavingNow() == GetParam().want; }));
  EXPECT_EQ(ch->Size(), 1u) << "one job more than workers stays queued";
  h.Release();
  ASSERT_TRUE(waitFor([&] { return h.Saved() == GetParam().want + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Savers, SaverWorkersTest,
                         ::testing::Values(SaverCase{"Zero", 0, 1}, SaverCase{"Negative", -3, 1},
                                           SaverCase{"Three", 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QueueCase {
  const char* name;
  int64_t setting;
  size_t wantCapacity;
  bool wantWarning;
};

class SaveQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(SaveQueueTest, SizesEachSaveQueueFromTheSetting) {
  CoordinatorHarness h;
  h.cfg.SaveQueue = GetParam().setting;
  h.Build();
  h.StartAndWaitForLoop();
  ASSERT_EQ(h.pipeline->Channels().size(), 1u);
  EXPECT_EQ(h.pipeline->Channels()[0]->Capacity(), GetParam().wantCapacity);
  EXPECT_EQ(h.LogCount("Save queue size must not be negative; using the default"),
            GetParam().wantWarning ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Queues, SaveQueueTest,
                         ::testing::Values(QueueCase{"Zero", 0, 0, false},
                                           QueueCase{"Seven", 7, 7, false},
                                           QueueCase{"Negative", -1, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoordinatorLoopTest, ZeroSaveQueueHandsAJobOverOnlyToAWaitingSaver) {
  CoordinatorHarness h;
  h.cfg.SaveQueue = 0;
  h.Build();
  h.StartAndWaitForLoop();
  h.HoldSaves();
  auto ch = h.pipeline->Channels().at(0);
  ASSERT_TRUE(waitFor([&] { return ch->TrySend(saveJob{}); }));  // the idle saver takes it
  ASSERT_TRUE(waitFor([&] { return h.SavingNow() == 1; }));
  EXPECT_FALSE(ch->TrySend(saveJob{})) << "the only saver is busy";
  h.Release();
}

TEST(CoordinatorLoopTest, ZeroCaptureIntervalFallsBackToTheDefault) {
  CoordinatorHarness h;
  h.cfg.CaptureInterval = base::Duration::zero();
  h.Build();
  h.StartAndWaitForLoop();
  EXPECT_EQ(h.LogCount("Capture interval must be positive; using the default"), 1u);
  h.clock.Advance(kDefaultCaptureInterval - 1ms);
  h.Barrier();
  EXPECT_TRUE(h.pipeline->Triggers().empty());
  h.clock.Advance(1ms);
  ASSERT_TRUE(waitFor([&] { return h.pipeline->Count("timer") == 1; }));
}

// The real pipeline, saver and CSV aggregator as NewCoordinator wires them, over fake platform
// components: a kept frame becomes a JPEG file, and input rows reach a CSV segment on Stop.
TEST(NewCoordinatorTest, WiresThePipelineSaverAndCsvOutput) {
  base::ManualClock clock;
  testing::LogRecorder log{&clock};
  testing::TempDir dir;
  config::AppConfig cfg;
  cfg.BaseDir = dir.Path();
  cfg.CaptureInterval = 1s;
  auto display = std::make_shared<testing::FakeDisplayGeometry>();
  auto capturer = std::make_shared<testing::ContextCapturer>(clock);
  auto enumerator = std::make_shared<testing::FakeEnumerator>();
  enumerator->list = {
      testing::makeWindow(7, 70, "com.example.editor", base::Rect{100, 100, 500, 400})};
  auto rules = std::make_shared<testing::AllowRules>();
  rules->bundles["com.example.editor"] = 11;
  testing::OverlayScript overlays;
  overlays.title = "Doc";
  auto hooks = std::make_shared<testing::FakeHooks>();

  std::unique_ptr<Coordinator> coord =
      NewCoordinator(log.Logger(), cfg, capturer, enumerator, nullptr, capture::AppsManagerOf(rules),
                     hooks, CoordinatorEnv{&clock, display, overlays.Functions()});
  ASSERT_FALSE(coord->Start(base::Context::Background()));
  ASSERT_TRUE(waitFor([&] { return !log.WithMessage("Starting capture loop...").empty(); }));
  ASSERT_TRUE(clock.WaitForTimers(1));

  // The first matching frame only settles the geometry; the next one is kept.
  clock.Advance(1s);
  ASSERT_TRUE(waitFor(
      [&] { return !log.WithMessage("Waiting for geometry stabilization (1/2)").empty(); }));
  clock.Advance(1s);
  ASSERT_TRUE(waitFor([&] { return !log.WithMessage("Screenshot saved").empty(); }));
  std::vector<std::string> shots = dir.List("Screenshots");
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_THAT(shots[0], ::testing::MatchesRegex("RedactedScreenshot_[0-9T]+Z\\.jpeg"));

  ASSERT_TRUE(hooks->events.TrySend(mouseUp(-1440, 300)));
  ASSERT_TRUE(waitFor([&] { return hooks->events.Size() == 0; }));
  ASSERT_FALSE(coord->Stop());  // the loop handles the event before it ends

  std::vector<std::string> actions = dir.List("UserActions");
  ASSERT_EQ(actions.size(), 1u);
  base::Result<std::string> csv = base::ReadFile(dir / ("UserActions/" + actions[0]));
  ASSERT_TRUE(csv.ok());
  EXPECT_THAT(*csv, ::testing::HasSubstr("MouseUp,"));
  EXPECT_THAT(*csv, ::testing::HasSubstr(",Left,-1440,300,\"\",\"\""));
  EXPECT_EQ(dir.List("ScreenshotMetadata").size(), 1u);
}

}  // namespace
}  // namespace ovel::capture

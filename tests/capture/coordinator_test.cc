#include "capture/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/time_format.h"
#include "capture/output/csv_aggregator.h"
#include "capture/coordinator_fakes.h"

namespace ovel::capture {
namespace {

using testing::CoordinatorHarness;
using testing::FakeHooks;
using testing::PermissionCapturer;
using testing::PermissionDetector;
using testing::TempDir;

const base::WallTime kEventTime = base::WallTime{} + std::chrono::milliseconds(1709630102042);

hooks::Event event(std::string type) {
  hooks::Event e;
  e.Type = std::move(type);
  e.TimeUTC = kEventTime;
  return e;
}

struct RowCase {
  const char* name;
  hooks::Event event;
  std::string want;
};

class UserActionRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(UserActionRowTest, BuildsTheRowOfEachEventKind) {
  EXPECT_EQ(userActionRow(GetParam().event), GetParam().want);
}

const std::string kStamp = "20240305T091502042Z";

RowCase mouse(const char* name, int x, int y, std::string button, std::string process,
              std::string want) {
  hooks::Event e = event("MouseUp");
  e.X = x;
  e.Y = y;
  e.Button = std::move(button);
  e.ProcessName = std::move(process);
  return {name, e, std::move(want)};
}

RowCase key(const char* name, std::string combo, std::string k, std::string want) {
  hooks::Event e = event("CommandKey");
  e.Combo = std::move(combo);
  e.Key = std::move(k);
  return {name, e, std::move(want)};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UserActionRowTest,
    ::testing::Values(
        // Positions keep their sign and get no apostrophe; the button is always "Left".
        mouse("NegativeX", -1440, 300, "Left", "",
              "MouseUp," + kStamp + ",Left,-1440,300,\"\",\"\""),
        mouse("RightButton", 5, 6, "Right", "", "MouseUp," + kStamp + ",Left,5,6,\"\",\"\""),
        mouse("ProcessEscaped", 1, 2, "Left", "a,b",
              "MouseUp," + kStamp + ",Left,1,2,\"\",\"a,b\""),
        key("Combo", "Cmd+C", "C", "CommandKey," + kStamp + ",Cmd+C,0,0,\"\",\"\""),
        key("KeyWhenNoCombo", "", "Return", "CommandKey," + kStamp + ",Return,0,0,\"\",\"\""),
        // A key text that a spreadsheet would evaluate is defused.
        key("FormulaKey", "", "=1", "CommandKey," + kStamp + ",'=1,0,0,\"\",\"\""),
        key("CommaCombo", "Cmd+,", ",", "CommandKey," + kStamp + ",\"Cmd+,\",0,0,\"\",\"\""),
        RowCase{"ForegroundWindow",
                [] {
                  hooks::Event e = event("ForegroundWindow");
                  e.ProcessName = "Safari";
                  return e;
                }(),
                "ForegroundWindow," + kStamp + ",Safari,0,0,\"\",Safari"},
        RowCase{"UnknownType", event("KeyDown"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- permission probes -------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  std::function<base::Result<bool>(const Coordinator&)> probe;
  // Which component answers: 's' screen capturer, 'a' URL detector, 'i' input hooks.
  char component;
  bool isRequest;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

std::unique_ptr<Coordinator> coordinatorWith(std::shared_ptr<ScreenCapturer> screen,
                                             std::shared_ptr<URLDetector> detector,
                                             std::shared_ptr<hooks::Hooks> hooks) {
  CoordinatorParts parts;
  parts.hooks = hooks;
  parts.permissionChecker = std::make_shared<PermissionChecker>(
      NewPermissionChecker(std::move(screen), std::move(detector), std::move(hooks)));
  parts.pipeline = std::make_shared<testing::FakeLoopPipeline>();
  parts.display = std::make_shared<testing::FakeDisplayGeometry>();
  parts.save = [](saveJob) {};
  return std::make_unique<Coordinator>(std::move(parts));
}

TEST_P(ProbeTest, ForwardsTheComponentsAnswerAndError) {
  const ProbeCase& c = GetParam();
  auto screen = std::make_shared<PermissionCapturer>();
  auto detector = std::make_shared<PermissionDetector>();
  auto hooks = std::make_shared<FakeHooks>();
  const base::Error denied = base::Error::New("denied by the system");
  // Every component answers differently, so a probe asking the wrong one is caught.
  screen->check = screen->request = false;
  detector->check = detector->request = false;
  hooks->permission = false;
  switch (c.component) {
    case 's':
      (c.isRequest ? screen->request : screen->check) = true;
      break;
    case 'a':
      (c.isRequest ? detector->request : detector->check) = true;
      break;
    case 'i':
      hooks->permission = true;
      break;
  }
  auto coord = coordinatorWith(screen, detector, hooks);
  base::Result<bool> got = c.probe(*coord);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);

  switch (c.component) {
    case 's':
      (c.isRequest ? screen->request : screen->check) = denied;
      break;
    case 'a':
      (c.isRequest ? detector->request : detector->check) = denied;
      break;
    case 'i':
      hooks->permission = denied;
      break;
  }
  got = c.probe(*coord);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(denied));

  // Without any component every probe answers (false, none).
  auto bare = coordinatorWith(nullptr, nullptr, nullptr);
  got = c.probe(*bare);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeTest,
    ::testing::Values(
        ProbeCase{"CheckScreen", [](auto& c) { return c.CheckScreenRecordingPermissions(); }, 's',
                  false},
        ProbeCase{"RequestScreen", [](auto& c) { return c.RequestScreenRecordingPermissions(); },
                  's', true},
        ProbeCase{"CheckAccessibility", [](auto& c) { return c.CheckAccessibilityPermissions(); },
                  'a', false},
        ProbeCase{"RequestAccessibility",
                  [](auto& c) { return c.RequestAccessibilityPermissions(); }, 'a', true},
        ProbeCase{"CheckInput", [](auto& c) { return c.CheckInputPermissions(); }, 'i', false},
        ProbeCase{"RequestInput", [](auto& c) { return c.RequestInputPermissions(); }, 'i',
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- output directories ------------------------------------------------------------------------

TEST(SetupDirectoriesTest, CreatesTheThreeFoldersOwnerOnlyWithMissingParents) {
  TempDir dir;
  const std::string base = dir / "a/b";
  ASSERT_FALSE(setupDirectories(base));
  for (const char* name : {"Screenshots", "UserActions", "ScreenshotMetadata"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
}

struct DirFailureCase {
  const char* name;
  const char* blockedBy;  // a plain file where this entry must go
  const char* wantPrefix;
};

class SetupDirectoriesFailureTest : public ::testing::TestWithParam<DirFailureCase> {};

TEST_P(SetupDirectoriesFailureTest, NamesTheFolderThatFailed) {
  TempDir dir;
  std::ofstream(dir / GetParam().blockedBy) << "x";
  base::Error err = setupDirectories(dir.Path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith(GetParam().wantPrefix));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetupDirectoriesFailureTest,
    ::testing::Values(
        DirFailureCase{"Screenshots", "Screenshots", "failed to create output directory: "},
        DirFailureCase{"UserActions", "UserActions", "failed to create user actions directory: "},
        DirFailureCase{"Metadata", "ScreenshotMetadata",
                       "failed to create screenshot metadata directory: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rows kept while CSV segments cannot be written -----------------------------------------

// Rows in the CSV segments of one kind under base, headers left out.
size_t rowsWritten(const TempDir& base, const std::string& kind) {
  size_t rows = 0;
  for (const std::string& name : base.List(kind)) {
    base::Result<std::string> text = base::ReadFile(base / (kind + "/" + name));
    EXPECT_TRUE(text.ok()) << name;
    if (text.ok()) rows += static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) - 1;
  }
  return rows;
}

// The aggregator the coordinator builds (default bound) keeps every row of an hour in which no
// segment can be written, at the fastest capture the default settings allow: a timer frame every
// interval and an event frame, with its input's row, every EventCaptureMin. Once writing works
// again, all of them reach the files.
TEST(CsvMemoryBoundTest, HoldsAnHourOfRowsAtTheDefaultRates) {
  const config::AppConfig defaults;
  TempDir dir;
  ASSERT_FALSE(setupDirectories(dir.Path()));
  bool writable = false;
  output::CsvAggregatorOptions options;
  options.BaseDir = dir.Path();
  options.WriteFile = [&](output::TempFile& f, std::string_view bytes) {
    return writable ? f.Write(bytes) : base::Error::FromErrno(ENOSPC, "write");
  };
  output::CsvAggregator agg(std::move(options));

  const base::WallTime start = base::WallTime{} + std::chrono::hours(475'000);
  size_t metadataRows = 0;
  size_t actionRows = 0;
  auto flushesFailingWithin = [&](base::Duration from, base::Duration to) {
    return (to / defaults.CSVFlushEvery) - (from / defaults.CSVFlushEvery);
  };
  base::Duration lastFlush{0};
  auto append = [&](base::Duration at, bool event) {
    agg.AppendScreenshotMetadata(start + at, "frame " + std::to_string(metadataRows++));
    if (event) agg.AppendUserAction(start + at, "MouseUp " + std::to_string(actionRows++));
    // The flusher's attempts during the hour, each failing.
    for (auto n = flushesFailingWithin(lastFlush, at); n > 0; --n) agg.Flush();
    lastFlush = at;
  };
  const base::Duration hour = std::chrono::hours(1);
  base::Duration nextTimer = defaults.CaptureInterval;
  for (base::Duration at = defaults.EventCaptureMin; at <= hour; at += defaults.EventCaptureMin) {
    for (; nextTimer <= at; nextTimer += defaults.CaptureInterval) append(nextTimer, false);
    append(at, true);
  }
  ASSERT_EQ(metadataRows, static_cast<size_t>(hour / defaults.CaptureInterval +
                                              hour / defaults.EventCaptureMin));
  EXPECT_TRUE(dir.List("ScreenshotMetadata").empty()) << "a segment was written meanwhile";

  writable = true;
  agg.Flush();
  EXPECT_EQ(rowsWritten(dir, "ScreenshotMetadata"), metadataRows);
  EXPECT_EQ(rowsWritten(dir, "UserActions"), actionRows);
}

// --- start and stop without a loop -------------------------------------------------------------

TEST(CoordinatorTest, HooksThatFailToStartLeaveItStopped) {
  CoordinatorHarness h;
  h.hooks->startError = base::Error::New("tap refused");
  Coordinator& c = h.Build();

  base::Error err = c.Start(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to start hooks: tap refused");
  EXPECT_EQ(h.clock.PendingTimers(), 0u) << "no loop may run";

  EXPECT_FALSE(c.Stop());
  EXPECT_EQ(h.LogCount("Coordinator not running"), 1u);
  EXPECT_EQ(h.hooks->stops, 0);
  EXPECT_EQ(h.csv->stops, 0);
  EXPECT_EQ(h.LogCount("Starting capture coordinator..."), 0u);
}

TEST(CoordinatorTest, StopBeforeStartOnlyLogs) {
  CoordinatorHarness h;
  Coordinator& c = h.Build();
  EXPECT_FALSE(c.Stop());
  EXPECT_EQ(h.LogCount("Coordinator not running"), 1u);
  EXPECT_EQ(h.hooks->stops, 0);
  EXPECT_EQ(h.pipeline->JournalCount("reset"), 0);
  EXPECT_EQ(h.enumerator->unregisters, 0);
}

TEST(CoordinatorDeathTest, UnusableBaseDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CoordinatorHarness h;
        std::ofstream(h.dir / "file") << "x";
        h.cfg.BaseDir = h.dir / "file";
        h.logger = base::Logger();  // JSON lines on standard error
        Coordinator& c = h.Build();
        (void)c.Start(base::Context::Background());
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "Failed to create output directories");
}

}  // namespace
}  // namespace ovel::capture

#include "logs/log_rotator.h"

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "support/last_archive_records.h"
#include "support/text_log_writer.h"

namespace ovel::logs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using ConsoleCapture = ::ovel::testing::TextLogWriter;

std::vector<json> jsonLines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::vector<std::string> messages(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.at("message"));
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class LogRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::Log();
    savedLevel_ = base::GlobalLevel();
    base::SetLog(base::Logger(std::vector<base::LogOutput>{}));  // quiet until the rotator installs its outputs
    base::SetGlobalLevel(base::Level::kInfo);
    char tmpl[] = "/tmp/log_rotator_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    rotator_.reset();
    base::SetLog(saved_);
    base::SetGlobalLevel(savedLevel_);
    fs::remove_all(base_);
  }

  void makeRotator() {
    LogRotatorOptions o;
    o.clock = &clock_;
    o.console = console_;
    o.afterRotation = [this](const base::Error& err) { rotations_.TrySend(err); };
    o.afterMoveAside = afterMoveAside_;
    rotator_ = NewLogRotator(base_, "v1.2.3", std::move(o));
  }

  // Polls cond for up to 10 s of real time (the rotation worker writes some lines on its own).
  static bool waitFor(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  // The outcome of the next rotation; fails the test when none comes within seconds.
  base::Error nextRotation() {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), base::SystemClock(),
                                   std::chrono::seconds(10));
    auto got = rotations_.Recv(ctx);
    cancel();
    if (!got) {
      ADD_FAILURE() << "no rotation";
      return base::Error::New("no rotation");
    }
    return *got;
  }

  // Lets the worker reach its wait, then moves time to the next rotation.
  base::Error rotateAgain() {
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kRotationInterval);
    return nextRotation();
  }

  std::string current() const { return base_ + "/Logs/AppLog_Current.txt"; }
  std::string archive(const std::string& stamp) const {
    return base_ + "/Logs/Archive/AppLog_" + stamp + ".txt";
  }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    if (!fs::exists(base_ + "/Logs/Archive")) return out;
    for (const auto& e : fs::directory_iterator(base_ + "/Logs/Archive")) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  base::Logger saved_;
  base::Level savedLevel_{};
  std::string base_;
  base::ManualClock clock_;  // wall time starts at 2024-03-05T09:15:02Z
  std::shared_ptr<ConsoleCapture> console_ = std::make_shared<ConsoleCapture>();
  base::Chan<base::Error> rotations_{16};
  std::unique_ptr<LogRotator> rotator_;
  std::function<void()> afterMoveAside_;
};

// The test clock's wall time in seconds: 2024-03-05T09:15:02Z.
constexpr int64_t kClockSecond = 1709630102;
// How long a removed log file or folder may go unnoticed.
constexpr base::Duration kRemovalNoticed = std::chrono::seconds(1);
constexpr const char* kRemovedWarning = "Log file or folder was removed; created them again";

TEST_F(LogRotatorTest, FirstStartArchivesTheFileAndOpensOneWithTheHeader) {
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());

  EXPECT_EQ(archives(), std::vector<std::string>{"AppLog_20240305T091502Z.txt"});
  const auto archived = messages(jsonLines(archive("20240305T091502Z")));
  ASSERT_FALSE(archived.empty());
  // Lines written while the file is archived still reach it.
  EXPECT_EQ(archived.back(), "Log file rotated");

  const auto lines = jsonLines(current());
  ASSERT_GE(lines.size(), 9u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> header = {
      {"Log rotation complete", {"path"}},
      {"Running application with version", {"version"}},
      {"OS description", {"os_description", "architecture"}},
      {"Machine", {"machine", "user", "domain"}},
      {"Storage", {"storage_available", "total_storage"}},
      {"Screen resolution", {"screen_resolution"}},
      {"System uptime", {"system_uptime"}},
      {"Processor count", {"processor_count"}},
      {"Process memory usage", {"process_memory_usage"}},
  };
  for (size_t i = 0; i < header.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : lines[i].items()) keys.push_back(k);
    std::vector<std::string> want = {"level"};
    want.insert(want.end(), header[i].second.begin(), header[i].second.end());
    want.insert(want.end(), {"time", "message"});
    EXPECT_EQ(lines[i].at("message"), header[i].first);
    EXPECT_EQ(keys, want) << header[i].first;
    EXPECT_EQ(lines[i].at("level"), "info");
  }
  EXPECT_EQ(lines[0].at("path"), current());
  EXPECT_EQ(lines[1].at("version"), "v1.2.3");
  EXPECT_TRUE(lines[7].at("processor_count").is_number_integer());
  EXPECT_EQ(lines[5].at("screen_resolution"), "");

  // The console got the same lines in readable form.
  EXPECT_NE(console_->text().find("Log rotation complete"), std::string::npos);
  EXPECT_FALSE(rotator_->Stop());
}

// The log names windows, addresses and the signed-in user: owner only, folders and files, also
// when an earlier run left them wider.
TEST_F(LogRotatorTest, LogFoldersAndFilesAreOwnerOnly) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs", 0755));
  ASSERT_EQ(::chmod((base_ + "/Logs").c_str(), 0755), 0);
  ASSERT_FALSE(base::WriteFileAtomic(current(), "{\"message\":\"from last run\"}\n"));
  ASSERT_EQ(::chmod(current().c_str(), 0644), 0);
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  auto mode = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(base_ + "/Logs"), 0700u);
  EXPECT_EQ(mode(base_ + "/Logs/Archive"), 0700u);
  EXPECT_EQ(mode(current()), 0600u);
  EXPECT_EQ(mode(archive("20240305T091502Z")), 0600u);
  EXPECT_FALSE(rotator_->Stop());
}

TEST_F(LogRotatorTest, LinesOfAPreviousRunEndUpInTheFirstArchive) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(current(), "{\"message\":\"from last run\"}\n"));
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  const auto archived = messages(jsonLines(archive("20240305T091502Z")));
  ASSERT_GE(archived.size(), 2u);
  EXPECT_EQ(archived.front(), "from last run");
  // Lines written while the file is archived still reach it.
  EXPECT_EQ(archived.back(), "Log file rotated");
}

TEST_F(LogRotatorTest, ArchiveOfTheSameSecondIsNotOverwritten) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs/Archive", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(archive("20240305T091502Z"), "older\n"));
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  EXPECT_EQ(*base::ReadFile(archive("20240305T091502Z")), "older\n");
  EXPECT_EQ(archives(), (std::vector<std::string>{"AppLog_20240305T091502Z.txt",
                                                  "AppLog_20240305T091503Z.txt"}));
}

TEST_F(LogRotatorTest, RotatesEveryTenMinutesAndLoggersFollowTheNewFile) {
  makeRotator();
  rotator_->Start();
  const base::Logger component = base::Log().With("component", "sync");
  ASSERT_FALSE(nextRotation());
  ASSERT_FALSE(rotateAgain());

  EXPECT_EQ(archives(), (std::vector<std::string>{"AppLog_20240305T091502Z.txt",
                                                  "AppLog_20240305T092502Z.txt"}));
  component.Info("After two rotations");
  const auto lines = jsonLines(current());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().at("message"), "Log rotation complete");
  EXPECT_EQ(lines.back().at("message"), "After two rotations");
  EXPECT_EQ(lines.back().at("component"), "sync");
  EXPECT_FALSE(rotator_->Stop());
}

TEST_F(LogRotatorTest, AfterStopLinesReachOnlyTheConsole) {
  makeRotator();
  rotator_->Start();
  const base::Logger component = base::Log().With("component", "auth");
  ASSERT_FALSE(nextRotation());
  ASSERT_FALSE(rotator_->Stop());
  const std::string before = *base::ReadFile(current());

  base::Log().Info("Written after stop");
  component.Info("Component after stop");
  EXPECT_EQ(*base::ReadFile(current()), before);
  EXPECT_NE(console_->text().find("Written after stop"), std::string::npos);
  EXPECT_NE(console_->text().find("Component after stop"), std::string::npos);

  // No rotation after Stop, however far time moves.
  clock_.Advance(3 * kRotationInterval);
  EXPECT_FALSE(rotations_.TryRecv());
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_FALSE(rotator_->Stop());  // idempotent
}

TEST_F(LogRotatorTest, FailedStartLogsToConsoleOnlyAndStopAnswersNoError) {
  ASSERT_FALSE(base::WriteFileAtomic(base_ + "/Logs", "a file where the folder should be"));
  makeRotator();
  base::SetLog(base::Logger({{base::LogFormat::kJson, console_}}));  // the facility's default
  rotator_->Start();
  const std::string text = console_->text();
  EXPECT_NE(text.find("Failed to create log directory"), std::string::npos);
  EXPECT_NE(text.find("Failed to setup logging"), std::string::npos);
  EXPECT_FALSE(rotator_->Stop());
  EXPECT_FALSE(rotations_.TryRecv());  // no rotation worker ran
}

// The current file is deleted between two rotations: the first line a second or more later makes
// it again, a warning says so, and the next rotation archives what it holds.
TEST_F(LogRotatorTest, DeletedCurrentFileIsMadeAgainWithinASecond) {
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  base::Log().Info("Before the removal");
  fs::remove(current());
  clock_.Advance(kRemovalNoticed);
  base::Log().Info("Still logging to file");
  ASSERT_TRUE(waitFor([&] { return contains(messages(jsonLines(current())), kRemovedWarning); }));
  EXPECT_TRUE(contains(messages(jsonLines(current())), "Still logging to file"));
  EXPECT_FALSE(contains(messages(jsonLines(current())), "Before the removal"));
  EXPECT_NE(console_->text().find(kRemovedWarning), std::string::npos);

  ASSERT_FALSE(rotateAgain());
  ASSERT_EQ(archives().size(), 2u);
  EXPECT_TRUE(contains(messages(jsonLines(base_ + "/Logs/Archive/" + archives()[1])),
                       "Still logging to file"));
  EXPECT_FALSE(rotator_->Stop());
}

// The whole "Logs" folder goes: it is not looked for more than once a second, and a line a second
// after the last look makes the folder (owner only) and the file again; every logger writes to the
// new file, and the next rotation archives it into a new archive folder.
TEST_F(LogRotatorTest, RemovedLogsFolderIsMadeAgainWithinASecond) {
  makeRotator();
  rotator_->Start();
  const base::Logger component = base::Log().With("component", "coordinator");
  ASSERT_FALSE(nextRotation());
  base::Log().Info("Looked at now");
  fs::remove_all(base_ + "/Logs");
  clock_.Advance(kRemovalNoticed / 2);
  base::Log().Info("Half a second later");
  EXPECT_FALSE(fs::exists(base_ + "/Logs")) << "looked for more than once a second";

  clock_.Advance(kRemovalNoticed / 2);
  base::Log().Info("Process logger on the new file");
  component.Info("Component on the new file");
  auto got = messages(jsonLines(current()));
  EXPECT_TRUE(contains(got, "Process logger on the new file"));
  EXPECT_TRUE(contains(got, "Component on the new file"));
  struct stat st{};
  ASSERT_EQ(::stat((base_ + "/Logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(waitFor([&] { return contains(messages(jsonLines(current())), kRemovedWarning); }));

  ASSERT_FALSE(rotateAgain());
  EXPECT_EQ(console_->text().find("Failed to open new log file after rotation"), std::string::npos);
  ASSERT_EQ(archives().size(), 1u) << "the new file is archived into a new archive folder";
  EXPECT_TRUE(contains(messages(jsonLines(base_ + "/Logs/Archive/" + archives()[0])),
                       "Component on the new file"));
  EXPECT_EQ(messages(jsonLines(current())).front(), "Log rotation complete");
  EXPECT_FALSE(rotator_->Stop());
}

// An archive takes its final name only once no line reaches it any more: while the file is moved
// aside, no final name exists yet and lines still reach it; then it is published whole, and no
// unfinished name is left.
TEST_F(LogRotatorTest, AnArchiveTakesItsFinalNameOnlyOnceComplete) {
  std::vector<std::string> seenWhileAside;
  afterMoveAside_ = [&] {
    seenWhileAside = archives();
    base::Log().Info("Written while the file is moved aside");
  };
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  ASSERT_EQ(seenWhileAside.size(), 1u);
  EXPECT_EQ(seenWhileAside[0], "AppLog_20240305T091502Z.txt.tmp")
      << "the final name is taken before the file is complete";
  EXPECT_EQ(archives(), std::vector<std::string>{"AppLog_20240305T091502Z.txt"});
  const auto archived = messages(jsonLines(archive("20240305T091502Z")));
  EXPECT_TRUE(contains(archived, "Written while the file is moved aside"));
  EXPECT_FALSE(contains(messages(jsonLines(current())), "Written while the file is moved aside"));
  EXPECT_FALSE(rotator_->Stop());
}

// What a crash left: an archive moved aside but not published is synced and published at start
// (and its second never given again); temporaries of the archive name record are removed.
TEST_F(LogRotatorTest, AnEarlierRunsUnfinishedArchiveIsPublishedAndItsTemporariesRemoved) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs/Archive", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(archive("20240305T091502Z") + ".tmp",
                                     "{\"message\":\"left by a crash\"}\n"));
  ASSERT_FALSE(base::WriteFileAtomic(base_ + "/Logs/.last_archive.Ab12Cd.tmp", "1709630102\n"));
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  EXPECT_EQ(archives(), (std::vector<std::string>{"AppLog_20240305T091502Z.txt",
                                                  "AppLog_20240305T091503Z.txt"}));
  EXPECT_EQ(*base::ReadFile(archive("20240305T091502Z")), "{\"message\":\"left by a crash\"}\n");
  EXPECT_FALSE(fs::exists(base_ + "/Logs/.last_archive.Ab12Cd.tmp"));
  EXPECT_FALSE(rotator_->Stop());
}

// A full disk cuts a line short: the part that got in is taken back, so the file holds whole lines
// only, and the next line, once there is room, is whole too. A file size limit stands in for the
// full disk: a write past it stores what fits, then fails.
TEST_F(LogRotatorTest, ALineCutShortByAFullDiskIsTakenBack) {
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  base::Log().Info("Before the disk fills");
  const auto size = static_cast<rlim_t>(fs::file_size(current()));
  auto* const oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit full = old;
  full.rlim_cur = size + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  base::Log().Info("A line longer than the room left", {{"padding", std::string(200, 'x')}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(fs::file_size(current()), size) << "the part that got in stays";
  base::Log().Info("After the disk has room again");

  const std::string text = *base::ReadFile(current());
  std::istringstream in(text);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) {
    const json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object()) << "a torn line: " << line;
    got.push_back(parsed.at("message"));
  }
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "Before the disk fills");
  EXPECT_EQ(got.back(), "After the disk has room again");
  EXPECT_NE(console_->text().find("A line longer than the room left"), std::string::npos);
  EXPECT_FALSE(rotator_->Stop());
}

// Whatever lies at "Logs/.last_archive" (a FIFO, a link to an endless device or to another file,
// a number past the end of time or a year ahead, a large file, words), the rotation comes at once,
// names its archive after the clock and warns that the record was ignored.
class LastArchiveRecordTest
    : public LogRotatorTest,
      public ::testing::WithParamInterface<::ovel::testing::LastArchiveRecord> {};

TEST_P(LastArchiveRecordTest, IsIgnoredWithAWarningAndNeverBlocksTheRotation) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs", 0700));
  const std::string record = base_ + "/Logs/.last_archive";
  GetParam().plant(record, kClockSecond);
  makeRotator();
  rotator_->Start();
  const base::Error err = nextRotation();
  struct stat st{};
  if (::lstat(record.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A rotation stuck on the FIFO would hold Stop for good: release it, so a failure ends.
    const int fd = ::open(record.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_FALSE(err);
  EXPECT_EQ(archives(), std::vector<std::string>{"AppLog_20240305T091502Z.txt"});
  EXPECT_NE(console_->text().find("Ignored the archive name record"), std::string::npos);
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*base::ReadFile(record), "1709630102\n");
  EXPECT_FALSE(rotator_->Stop());
}

INSTANTIATE_TEST_SUITE_P(Records, LastArchiveRecordTest,
                         ::testing::ValuesIn(::ovel::testing::HostileLastArchiveRecords()),
                         [](const auto& info) { return std::string(info.param.name); });

// A record a little ahead of the clock (a restart within the same second, a clock set back a
// little) is followed, so no name is given twice.
TEST_F(LogRotatorTest, ARecordALittleAheadIsFollowed) {
  ASSERT_FALSE(base::MakeDirs(base_ + "/Logs", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(base_ + "/Logs/.last_archive", "1709630110\n"));
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());
  EXPECT_EQ(archives(), std::vector<std::string>{"AppLog_20240305T091511Z.txt"});
  EXPECT_EQ(console_->text().find("Ignored the archive name record"), std::string::npos);
  EXPECT_FALSE(rotator_->Stop());
}

TEST_F(LogRotatorTest, AFileThatCannotBeArchivedStaysCurrentAndTheNextRotationArchivesIt) {
  makeRotator();
  rotator_->Start();
  const base::Logger component = base::Log().With("component", "coordinator");
  ASSERT_FALSE(nextRotation());

  // A file in the archive folder's place makes the next rotation fail.
  fs::remove_all(base_ + "/Logs/Archive");
  ASSERT_FALSE(base::WriteFileAtomic(base_ + "/Logs/Archive", "blocker"));
  ASSERT_TRUE(rotateAgain());
  EXPECT_NE(console_->text().find("Failed to create archive directory"), std::string::npos);
  EXPECT_NE(console_->text().find("Failed to perform log rotation"), std::string::npos);

  base::Log().Info("While the archive is blocked");
  component.Info("Component while the archive is blocked");
  EXPECT_NE(console_->text().find("While the archive is blocked"), std::string::npos);
  EXPECT_TRUE(contains(messages(jsonLines(current())), "While the archive is blocked"));

  fs::remove(base_ + "/Logs/Archive");
  ASSERT_FALSE(rotateAgain());
  base::Log().Info("Process logger on the new file");
  component.Info("Component on the new file");

  const auto got = messages(jsonLines(current()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "Log rotation complete");
  EXPECT_TRUE(contains(got, "Process logger on the new file"));
  EXPECT_TRUE(contains(got, "Component on the new file"));
  // Nothing written while the archive was blocked is lost: it went into the archive.
  ASSERT_EQ(archives().size(), 1u);
  const auto archived = messages(jsonLines(base_ + "/Logs/Archive/" + archives()[0]));
  EXPECT_TRUE(contains(archived, "While the archive is blocked"));
  EXPECT_TRUE(contains(archived, "Component while the archive is blocked"));
}

TEST_F(LogRotatorTest, LinesWrittenDuringRotationsAreWholeAndNeverLost) {
  makeRotator();
  rotator_->Start();
  ASSERT_FALSE(nextRotation());

  constexpr int kWriters = 4;
  constexpr int kLinesEach = 300;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      const base::Logger log = base::Log().With("component", "w" + std::to_string(w));
      for (int i = 0; i < kLinesEach; ++i) log.Info("Line", {{"i", i}});
    });
  }
  for (int r = 0; r < 5; ++r) ASSERT_FALSE(rotateAgain());
  writers.clear();  // joins
  ASSERT_FALSE(rotator_->Stop());

  // Every file line is one whole JSON object; what missed the file during a swap reached the
  // console, which holds every line.
  int inFiles = 0;
  std::vector<std::string> files = {current()};
  for (const auto& name : archives()) files.push_back(base_ + "/Logs/Archive/" + name);
  for (const auto& f : files) {
    for (const auto& l : jsonLines(f)) inFiles += l.at("message") == "Line";
  }
  EXPECT_GT(inFiles, 0);
  const std::string console = console_->text();
  int onConsole = 0;
  for (size_t at = 0; (at = console.find(" Line ", at)) != std::string::npos; ++at) ++onConsole;
  EXPECT_EQ(onConsole, kWriters * kLinesEach);
}

}  // namespace
}  // namespace ovel::logs

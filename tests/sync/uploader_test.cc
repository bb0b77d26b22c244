/*
 * Tests the cloud uploader's pass and its helpers: extractTimestamp for names, getMatchingFiles
 * for folder listing and FileStats for content digests. Most tests lay out files under a temporary
 * root, run performUpload over the fakes, and then read what the fake client received, which files
 * remain and which log lines appeared. A pass puts set-aside files back, checks health, refreshes
 * app rules and sends archived logs. It then sends the newest output files across screenshots,
 * metadata and user actions, deleting each file once sent. The last tests put the real client and
 * a loopback HTTPS server underneath to check the wire request and that redirects are not
 * followed.
 */
#include "sync/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "base/context.h"
#include "loopback_https_server.h"
#include "ovel/build_config.h"
#include "support/https_client_fixture.h"
#include "sync/http_client.h"
#include "sync/upload_client.h"
#include "sync_test_support.h"
#include "uploader_fakes.h"

namespace ovel::sync {
namespace {

using testing::At;
using testing::Put;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::ovel::testing::ReadAll;

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

struct TimestampCase {
  std::string name;
  bool ok;
  int offset_ms;  // expected time, when ok
};

TEST(ExtractTimestamp, ReadsTheFirstTimeOfEveryKindAndRefusesImpossibleDates) {
  const TimestampCase cases[] = {
      {testing::ShotName(42), true, 42},
      {"/x/y/" + testing::ShotName(7), true, 7},
      {testing::MetaName(1500), true, 1500},
      {testing::ActionName(999), true, 999},
      {"RedactedScreenshot_20240230T091502042Z.jpeg", false, 0},  // 30 February
      {"RedactedScreenshot_20241305T091502042Z.jpeg", false, 0},  // month 13
      {"RedactedScreenshot_20240305T241502042Z.jpeg", false, 0},  // hour 24
      {"RedactedScreenshot_20240305T096002042Z.png", false, 0},   // minute 60
      {"AppLog_20240305T091502Z.txt", false, 0},
      {"notes.txt", false, 0},
  };
  // The png case fails for its minute of 60, not for its extension; a leading folder path is
  // ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::WallTime> t = extractTimestamp(c.name);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, At(c.offset_ms));
    } else {
      EXPECT_EQ(t.error().Message(), "failed to extract timestamp from file: " + c.name);
    }
  }
}

TEST(GetMatchingFiles, LeavesFilesInProgressRawShotsAndFoldersAlone) {
  testing::TempDir dir;
  const std::string shot = testing::ShotName(0);
  for (const std::string& name : std::vector<std::string>{
           shot, shot + ".tmp", "Raw_" + shot.substr(std::string("RedactedScreenshot_").size()),
        testing::ShotName(5), "RedactedScreenshot_20240305T091502042Z.png",
        "RedactedScreenshot_20240305T091502042Z.gif"}) {
    Put(dir.Path(), "Screenshots", name, "x");
  }
  std::filesystem::create_directories(dir.Path() + "/Screenshots/" + testing::ShotName(9));
  Put(dir.Path(), "Logs/Archive", "AppLog_Current.txt", "x");
  Put(dir.Path(), "Logs/Archive", testing::LogName(1), "x");
  Put(dir.Path(), "Logs/Archive", testing::LogName(1) + ".tmp", "x");
  Put(dir.Path(), "ScreenshotMetadata", "old_" + testing::MetaName(0), "x");  // anchored at ^
  Put(dir.Path(), "ScreenshotMetadata", testing::MetaName(0), "x");

  // Expects, in this exact order, only regular files whose names begin with the kind. Left out are
  // .tmp files, the Raw_ shot, the gif, a folder named like a shot, AppLog_Current and a name with
  // another word in front; the .png shot is kept.
  auto shots = getMatchingFiles(dir.Path() + "/Screenshots", "Screenshot");
  ASSERT_TRUE(shots.ok());
  EXPECT_THAT(*shots, ElementsAre(dir.Path() + "/Screenshots/" + shot,
                                  dir.Path() + "/Screenshots/" + testing::ShotName(5),
                                  dir.Path() + "/Screenshots/RedactedScreenshot_20240305T091502042Z.png"));
  auto logs = getMatchingFiles(dir.Path() + "/Logs/Archive", "AppLog");
  ASSERT_TRUE(logs.ok());
  EXPECT_THAT(*logs, ElementsAre(dir.Path() + "/Logs/Archive/" + testing::LogName(1)));
  auto meta = getMatchingFiles(dir.Path() + "/ScreenshotMetadata", "ScreenshotMetadata");
  ASSERT_TRUE(meta.ok());
  EXPECT_THAT(*meta, ElementsAre(dir.Path() + "/ScreenshotMetadata/" + testing::MetaName(0)));
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(getMatchingFiles(dir.Path() + "/Missing", "Screenshot").ok());
}

TEST(FileStats, DigestIsLowercaseSha256AndTheEmptyValueNeverMatches) {
  FileStats abc = NewFileStats("abc");
  EXPECT_EQ(abc.Hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.Size, 3);
  EXPECT_TRUE(abc.Equals(NewFileStats("abc")));
  // Two default stats have equal empty hashes yet do not match, so a file whose digest was never
  // taken is never treated as a duplicate.
  EXPECT_FALSE(FileStats{}.Equals(FileStats{}));
  // 1536 bytes / 1024 = 1.5 KB.
  EXPECT_DOUBLE_EQ(NewFileStats(std::string(1536, 'x')).GetSizeKb(), 1.5);
}

class UploaderPass : public ::testing::Test {
 protected:
  // Each call builds a new uploader, so Pass() keeps no memory of earlier passes; tests that need
  // failures or skips remembered hold one instance. An empty domain makes the uploader fall back
  // to the default.
  std::shared_ptr<cloudSync> Make(std::string domain = "") {
    CloudSyncOptions o;
    o.Clock = &clock_;
    return NewCloudSync(log_.Logger(), std::make_shared<testing::fakeDomain>(domain), apps_,
                        client_, dir_.Path(), std::chrono::seconds(60), o);
  }
  std::string Shot(int ms, const std::string& content) {
    return Put(dir_.Path(), "Screenshots", testing::ShotName(ms), content);
  }
  std::string Meta(int ms, const std::string& content) {
    return Put(dir_.Path(), "ScreenshotMetadata", testing::MetaName(ms), content);
  }
  std::string Action(int ms, const std::string& content) {
    return Put(dir_.Path(), "UserActions", testing::ActionName(ms), content);
  }
  std::string Log(int s, const std::string& content) {
    return Put(dir_.Path(), "Logs/Archive", testing::LogName(s), content);
  }
  void Pass() { Make()->performUpload(base::Context::Background()); }

  base::ManualClock clock_;
  testing::TempDir dir_;
  testing::LogLines log_;
  std::shared_ptr<testing::fakeClient> client_ = std::make_shared<testing::fakeClient>();
  std::shared_ptr<testing::fakeApps> apps_ = std::make_shared<testing::fakeApps>();
};

TEST_F(UploaderPass, SendsLogsThenNewestOutputFirstAndDeletesEachSentFile) {
  std::vector<std::string> paths = {Log(2, "log b"), Log(1, "log a"), Shot(100, "s1"),
                                    Meta(300, "m"), Action(200, "a"), Shot(400, "s2")};
  Pass();
  // Logs go first, oldest first (1 before 2). The outputs then go newest first across all three
  // folders by the time in their names: 400, 300, 200, 100.
  EXPECT_THAT(client_->Uploaded(),
              ElementsAre(testing::LogName(1), testing::LogName(2), testing::ShotName(400),
                          testing::MetaName(300), testing::ActionName(200),
                          testing::ShotName(100)));
  for (const auto& p : paths) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_EQ(log_.Count("\"File deleted successfully\""), 6);
  EXPECT_EQ(log_.Count("\"Found files to upload\""), 1);
  EXPECT_EQ(log_.Count("\"screenshots\":2,\"metadata\":1,\"user_actions\":1"), 1);
}

struct DuplicateCase {
  std::string title;
  // Newest first: kind ('s' screenshot, 'm' metadata) and content; "!" in content makes it fail.
  std::vector<std::pair<char, std::string>> files;
  std::vector<int> sent;  // indexes (newest first) that reach the service
  std::vector<int> kept;  // indexes whose files remain
};

TEST_F(UploaderPass, DeletesAContentDuplicateOfTheLastHandledFileUnsent) {
  // The uploader deletes, unsent, a file whose content equals the last file it handled. In
  // "segment between", B is handled between the two A's, so the second A is sent. In "failure
  // between", B fails and is kept but the last handled file is still the first A, so the third A
  // is a duplicate.
  const DuplicateCase cases[] = {
      {"neighbours", {{'s', "A"}, {'s', "A"}}, {0}, {}},
      {"segment between", {{'s', "A"}, {'m', "B"}, {'s', "A"}}, {0, 1, 2}, {}},
      {"run of three", {{'s', "A"}, {'s', "A"}, {'s', "A"}}, {0}, {}},
      {"failure between", {{'s', "A"}, {'s', "B!"}, {'s', "A"}}, {0}, {1}},
      // The digest of a file of another size is taken while it is sent; it still counts.
      {"after a size change", {{'s', "A"}, {'s', "BB"}, {'s', "BB"}, {'s', "BB"}}, {0, 1}, {}},
      // Same size and same ends: only the digest tells them apart.
      {"differs only inside",
       {{'s', std::string(5000, 'x') + "1" + std::string(5000, 'y')},
        {'s', std::string(5000, 'x') + "2" + std::string(5000, 'y')},
        {'s', std::string(5000, 'x') + "2" + std::string(5000, 'y')}},
       {0, 1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Make reads client_ when Pass runs, so each case gets a fresh fake with empty records.
    client_ = std::make_shared<testing::fakeClient>();
    std::vector<std::string> names, paths;
    for (size_t i = 0; i < c.files.size(); ++i) {
      // Index 0 gets the largest offset, 1000 ms, so it is the newest file and goes first.
      int ms = 1000 - static_cast<int>(i) * 10;
      const auto& [kind, content] = c.files[i];
      paths.push_back(kind == 's' ? Shot(ms, content) : Meta(ms, content));
      names.push_back(std::filesystem::path(paths.back()).filename().string());
      if (content.back() == '!') client_->Fail(names.back());
    }
    Pass();
    std::vector<std::string> want_sent, got_kept, want_kept;
    for (int i : c.sent) want_sent.push_back(names[i]);
    for (int i : c.kept) want_kept.push_back(paths[i]);
    for (const auto& p : paths) {
      if (Exists(p)) got_kept.push_back(p);
    }
    EXPECT_THAT(client_->Uploaded(), ElementsAreArray(want_sent));
    EXPECT_THAT(got_kept, ElementsAreArray(want_kept));
    // Removes kept files so the next case starts from empty folders, since names repeat across
    // cases.
    for (const auto& p : got_kept) std::filesystem::remove(p);
  }
}

TEST_F(UploaderPass, IdenticalArchivedLogsAreAllSent) {
  Log(1, "same");
  Log(2, "same");
  Pass();
  // Duplicate deletion does not apply to archived logs: both identical logs are sent.
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::LogName(1), testing::LogName(2)));
}

TEST_F(UploaderPass, HandlesTheNewestFilesUpToTheLimitAndLeavesTheOldest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(i % 2 ? Shot(i * 10, "s" + std::to_string(i))
                          : Action(i * 10, "a" + std::to_string(i)));
  }
  Pass();
  EXPECT_EQ(client_->Uploaded().size(), 250u);
  // Actions and screenshots share one limit of 250: the newest, i from 50 to 299, go, and the 50
  // oldest stay for a later pass.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(Exists(paths[i]), i < 50) << i;
}

TEST_F(UploaderPass, ThirdFailureEndsOnlyThePartItHappensIn) {
  for (int s = 1; s <= 4; ++s) {
    Log(s, "log" + std::to_string(s));
    if (s <= 3) client_->Fail(testing::LogName(s));
  }
  Shot(10, "s");
  Pass();
  // Logs 1 to 3 fail, and the third failure ends the log part before log 4 is tried; the output
  // part still runs and sends the shot.
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(10)));
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 3);
  EXPECT_EQ(log_.Count("\"uploaded\":0,\"failed\":3"), 1);
  EXPECT_EQ(log_.Count("Failure threshold reached. Exiting upload process"), 1);
  EXPECT_TRUE(Exists(dir_.Path() + "/Logs/Archive/" + testing::LogName(4)));
}

TEST_F(UploaderPass, FailedHealthCheckMovesNothing) {
  for (base::Error err : {base::Error(), base::Error::New("status 503")}) {
    // Both an unhealthy answer and a check error stop the pass before team apps are asked for or
    // any file moves; Shot(1) is rewritten on each round.
    client_->SetHealthy(false, err);
    std::string shot = Shot(1, "s");
    Pass();
    EXPECT_TRUE(Exists(shot));
    EXPECT_THAT(client_->Uploaded(), IsEmpty());
    EXPECT_EQ(client_->AppsCalls(), 0);
    EXPECT_EQ(log_.Count("Retrieving team apps content"), 0);
  }
  EXPECT_EQ(log_.Count("\"Connection health check failed, stopping upload process\""), 2);
}

TEST_F(UploaderPass, RefreshesRulesAndCarriesOnWhenTheyCannotBeHad) {
  client_->SetApps({testing::App(1, 7)});
  Shot(1, "a");
  Pass();
  ASSERT_EQ(apps_->Lists().size(), 1u);
  EXPECT_THAT(apps_->Lists()[0], ElementsAre(testing::App(1, 7)));

  apps_->FailWith(base::Error::New("failed to write apps file"));
  Shot(2, "b");
  Pass();
  EXPECT_EQ(log_.Count("\"Failed to refresh apps manager\""), 1);

  client_->SetApps({}, base::Error::New("status 500"));
  Shot(3, "c");
  Pass();
  // A failure from the manager is logged and the pass goes on. A failure from the client means the
  // manager is not called, leaving two lists rather than three. Every pass still sends its shot.
  EXPECT_EQ(apps_->Lists().size(), 2u);
  EXPECT_EQ(log_.Count("\"Failed to get team apps content\""), 2);
  EXPECT_EQ(client_->Uploaded().size(), 3u);
}

TEST_F(UploaderPass, MissingArchiveFolderStillLetsScreenshotsGo) {
  Shot(1, "a");
  Pass();
  // Only the Screenshots folder exists; exactly one failure line names the archive path, and the
  // shot still goes.
  EXPECT_EQ(log_.Count("\"Failed to list local files\""), 3);  // Archive, metadata, actions
  EXPECT_EQ(log_.Count(dir_.Path() + "/Logs/Archive"), 1);
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(1)));
}

TEST_F(UploaderPass, UnreadableNameTimeIsNeverSentNorDeleted) {
  // 30 February cannot be read as a time, so the file is neither sent nor deleted and is logged
  // again on each pass.
  std::string bad = Put(dir_.Path(), "Screenshots", "RedactedScreenshot_20240230T091502042Z.jpeg", "x");
  Pass();
  Pass();
  EXPECT_TRUE(Exists(bad));
  EXPECT_THAT(client_->Uploaded(), IsEmpty());
  EXPECT_EQ(log_.Count("\"Failed to extract timestamp\""), 2);
}

TEST_F(UploaderPass, UsesTheProvidersDomainElseTheDefault) {
  Make("team.example.org")->performUpload(base::Context::Background());
  Make("")->performUpload(base::Context::Background());
  // An empty domain from the provider falls back to the build's default domain.
  EXPECT_THAT(client_->Domains(), ElementsAre("team.example.org", build::kDefaultDomain));
}

TEST_F(UploaderPass, CancelledContextStopsBeforeTheNextFile) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::string first = Shot(20, "a"), second = Shot(10, "b");
  // The cancel comes from inside the first upload. That upload still completes and its file is
  // deleted, then the pass stops before the older file.
  client_->OnUpload([c = cancel](const base::Context&) { c(); });
  Make()->performUpload(ctx);
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(20)));
  EXPECT_FALSE(Exists(first));
  EXPECT_TRUE(Exists(second));
  EXPECT_EQ(log_.Count("\"Upload canceled\""), 1);
}

TEST_F(UploaderPass, ReportsUploadTimeFromTheClock) {
  Shot(1, std::string(2048, 'z'));
  client_->OnUpload([this](const base::Context&) { clock_.Advance(std::chrono::milliseconds(500)); });
  Pass();
  // 2048 bytes is 2 KB and the hook moves the clock 500 ms during the send, so the rate is 2 / 0.5
  // = 4 KB/s.
  EXPECT_EQ(log_.Count("\"size_kb\":2,\"upload_ms\":500,\"kbps\":4,"), 1);
}

TEST_F(UploaderPass, LeavesLinksFifosAndOversizedFilesAloneAndSendsTheRest) {
  namespace fs = std::filesystem;
  const std::string outside = dir_.File("outside.txt");
  std::ofstream(outside) << "private";
  fs::create_directories(dir_.Path() + "/Screenshots");
  fs::create_directories(dir_.Path() + "/ScreenshotMetadata");
  fs::create_directories(dir_.Path() + "/UserActions");
  const std::string fifo = dir_.Path() + "/Screenshots/" + testing::ShotName(50);
  const std::string link = dir_.Path() + "/Screenshots/" + testing::ShotName(40);
  const std::string zero = dir_.Path() + "/ScreenshotMetadata/" + testing::MetaName(30);
  const std::string big = dir_.Path() + "/UserActions/" + testing::ActionName(20);
  const std::string logLink = dir_.Path() + "/Logs/Archive/" + testing::LogName(1);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(outside, link);
  fs::create_symlink("/dev/zero", zero);
  { std::ofstream(big) << ""; }
  // One byte over kMaxUploadFileBytes, so the size check skips it.
  fs::resize_file(big, static_cast<uintmax_t>(kMaxUploadFileBytes) + 1);  // sparse: costs nothing
  fs::create_directories(dir_.Path() + "/Logs/Archive");
  fs::create_symlink(outside, logLink);
  const std::string shot = Shot(10, "real");

  Pass();  // a FIFO that were opened for reading would block here for good
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(10)));
  EXPECT_FALSE(Exists(shot));
  for (const auto& p : {fifo, link, zero, big, logLink}) {
    // symlink_status looks at the entry itself and not its target, so each planted entry must
    // still be there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
  // The FIFO, the two symlinks among the outputs and the log symlink make four; the oversized file
  // is the single size skip. No skip counts toward the failure threshold.
  EXPECT_EQ(log_.Count("\"Skipped file that is not a regular file\""), 4);
  EXPECT_EQ(log_.Count("\"Skipped file larger than the upload limit\""), 1);
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 0);
  EXPECT_EQ(log_.Count("Failure threshold reached"), 0);
}

TEST_F(UploaderPass, AFailedFileNeverHoldsTheRestBack) {
  // Three refused files, newest of all and first among the logs: each pass would end on them.
  std::vector<std::string> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(Shot(900 + i, "refused" + std::to_string(i)));
    client_->Fail(testing::ShotName(900 + i));
    Log(i + 1, "refused log" + std::to_string(i));
    client_->Fail(testing::LogName(i + 1));
  }
  auto up = Make();  // what failed is remembered by the uploader, between its passes
  // In the first pass the three refused logs reach the failure threshold in the log part and the
  // three refused shots do the same in the output part, so nothing is sent.
  up->performUpload(base::Context::Background());
  EXPECT_THAT(client_->Uploaded(), IsEmpty());

  std::vector<std::string> others = {Shot(100, "a"), Meta(200, "b"), Action(300, "c"),
                                     Log(10, "log")};
  up->performUpload(base::Context::Background());
  // The new files go first, the log and then the outputs newest first, even though the refused
  // shots (900 ms and later) are newer. The six refused files are tried after them and fail again,
  // giving 12 errors over the two passes.
  EXPECT_THAT(client_->Uploaded(),
              ElementsAre(testing::LogName(10), testing::ActionName(300), testing::MetaName(200),
                          testing::ShotName(100)));
  for (const auto& p : others) EXPECT_FALSE(Exists(p)) << p;
  for (const auto& p : refused) EXPECT_TRUE(Exists(p)) << p;
  // Still retried, after the others, and sent once the service takes them.
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 12);
  for (int i = 0; i < 3; ++i) client_->Succeed(testing::ShotName(900 + i));
  // Once the service accepts the shots, the third pass sends and deletes them.
  up->performUpload(base::Context::Background());
  for (const auto& p : refused) EXPECT_FALSE(Exists(p)) << p;
}


struct ChangeCase {
  std::string title;
  // Done to the file while its upload is in flight.
  std::function<void(const std::string& path)> change;
  std::string line;  // what the pass logs instead of deleting the file
};

TEST_F(UploaderPass, AFileThatChangesWhileItIsSentIsKeptAndSentAgainWhole) {
  auto append = [](const std::string& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << " and more";
  };
  auto touch = [](const std::string& p) {  // rewritten in place: same size, new times
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the access time and moves the modification time one second later, leaving the size
    // unchanged.
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto replace = [](const std::string& p) {
    std::ofstream(p + ".new", std::ios::binary) << "the replacement";
    std::filesystem::rename(p + ".new", p);
  };
  const ChangeCase cases[] = {
      {"another writer appends", append, "File changed during upload, not deleted"},
      {"its times change", touch, "File changed during upload, not deleted"},
      {"another file takes its name", replace, "File replaced during upload, not deleted"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.title);
    client_ = std::make_shared<testing::fakeClient>();
    const std::string path = Action(10, "first rows");
    const int logged = log_.Count(c.line);
    auto up = Make();
    // The fake runs a copy of the hook each time, so the once flag lives behind a shared_ptr; a
    // flag held by value would reset on every call.
    client_->OnUpload([&, once = std::make_shared<bool>(true)](const base::Context&) {
      if (std::exchange(*once, false)) c.change(path);
    });
    up->performUpload(base::Context::Background());
    // ReadAll below needs the file, so a deletion is reported and the case is skipped.
    if (!Exists(path)) {
      ADD_FAILURE() << "deleted although what was sent is no longer what it holds";
      continue;
    }
    const std::string now = ReadAll(path);
    EXPECT_EQ(log_.Count(c.line), logged + 1);

    up->performUpload(base::Context::Background());  // the next pass sends it as it is now
    // The second pass sends the whole current content, not only what was added.
    EXPECT_THAT(client_->Contents(), ElementsAre("first rows", now));
    EXPECT_FALSE(Exists(path));
  }
}

TEST_F(UploaderPass, AHardLinkIsNeitherSentNorRemovedAndItsOtherNameIsUntouched) {
  const std::string outside = dir_.File("outside.txt");
  std::ofstream(outside) << "private";
  std::filesystem::create_directories(dir_.Path() + "/Screenshots");
  std::filesystem::create_directories(dir_.Path() + "/Logs/Archive");
  const std::string shot = dir_.Path() + "/Screenshots/" + testing::ShotName(20);
  const std::string log = dir_.Path() + "/Logs/Archive/" + testing::LogName(1);
  std::filesystem::create_hard_link(outside, shot);
  std::filesystem::create_hard_link(outside, log);
  const std::string real = Shot(10, "real");

  auto up = Make();
  up->performUpload(base::Context::Background());
  // With the same instance, the second pass skips both names again without sending either.
  up->performUpload(base::Context::Background());  // not taken on a second look either
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(10)));
  EXPECT_FALSE(Exists(real));
  // Neither name is removed and the shared content is unchanged.
  for (const auto& p : {shot, log, outside}) EXPECT_EQ(ReadAll(p), "private") << p;
  EXPECT_EQ(log_.Count("\"Skipped file with more than one link\""), 2);  // once per run
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 0);
}

TEST_F(UploaderPass, AFileCaughtWithTwoNamesWaitsForAPassAfterItsSecondNameIsGone) {
  // A writer on a file system without atomic no-replace renames links, then unlinks.
  const std::string final = dir_.Path() + "/Screenshots/" + testing::ShotName(10);
  const std::string tmp =
      Put(dir_.Path(), "Screenshots", testing::ShotName(10) + ".Ab3dE9.tmp", "jpeg");
  std::filesystem::create_hard_link(tmp, final);
  auto up = Make();
  // While the tmp name remains, the final name has two links and is skipped; the tmp name itself
  // is not a match.
  up->performUpload(base::Context::Background());
  EXPECT_THAT(client_->Uploaded(), IsEmpty());
  EXPECT_EQ(log_.Count("\"Skipped file with more than one link\""), 1);

  std::filesystem::remove(tmp);
  // With one link left, the next pass of the same uploader sends and deletes it.
  up->performUpload(base::Context::Background());
  EXPECT_THAT(client_->Uploaded(), ElementsAre(testing::ShotName(10)));
  EXPECT_FALSE(Exists(final));
}

// Entries that would be skipped are left out before the newest 250 are chosen: however many are
// planted, and however new, they never take the place of a real file, and each is reported once.
TEST_F(UploaderPass, SkippedEntriesNeverHoldTheUploadWindowAndAreReportedOnce) {
  namespace fs = std::filesystem;
  const std::string outside = dir_.File("outside.txt");
  std::ofstream(outside) << "private";
  fs::create_directories(dir_.Path() + "/Screenshots");
  int notRegular = 0, linked = 0;
  // By i % 3, index 0 makes a symlink, 1 a FIFO and 2 a hard link. Over 250 entries that is 84
  // symlinks, 83 FIFOs and 83 links, so notRegular is 167. All of them are newer than the real
  // files at 10 to 30 ms.
  for (int i = 0; i < 250; ++i) {
    const std::string p = dir_.Path() + "/Screenshots/" + testing::ShotName(1000 + i);
    if (i % 3 == 2) {
      fs::create_hard_link(outside, p);
      ++linked;
      continue;
    }
    if (i % 3 == 0) {
      fs::create_symlink(outside, p);
    } else {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
    ++notRegular;
  }
  auto up = Make();
  for (int pass = 0; pass < 3; ++pass) {
    const std::string tag = std::to_string(pass);
    Shot(10, "a" + tag);
    Meta(20, "b" + tag);
    Action(30, "c" + tag);
    up->performUpload(base::Context::Background());
  }
  // Each of the three passes sends its three fresh files, so the planted entries never fill the
  // 250 window.
  EXPECT_EQ(client_->Uploaded().size(), 9u) << "every real file, on every pass";
  EXPECT_EQ(log_.Count("\"Skipped file that is not a regular file\""), notRegular);
  EXPECT_EQ(log_.Count("\"Skipped file with more than one link\""), linked);
  EXPECT_EQ(log_.Count("\"Error uploading file\""), 0);
}

// A crash between setting a sent file aside and removing it leaves it under a private name: the
// next pass puts it back, and it is sent again rather than lost.
TEST_F(UploaderPass, AFileLeftSetAsideByAnInterruptedDeletionIsSentAgain) {
  const std::string name = testing::ShotName(10);
  // The .sent name is restored to the plain name before listing, so the file is sent under that
  // name and nothing remains under either.
  const std::string aside = Put(dir_.Path(), "Screenshots", name + ".Xy12Zw.sent", "jpeg");
  const std::string both = Put(dir_.Path(), "UserActions", testing::ActionName(5), "rows");
  // With both names on one file, the set-aside name is dropped and the file is sent under its
  // plain name.
  std::filesystem::create_hard_link(both, both + ".Ab34Cd.sent");  // within a link-and-unlink
  Pass();
  // Newest first: the shot at 10 ms goes before the action at 5 ms.
  EXPECT_THAT(client_->Uploaded(), ElementsAre(name, testing::ActionName(5)));
  EXPECT_THAT(client_->Contents(), ElementsAre("jpeg", "rows"));
  EXPECT_FALSE(Exists(aside));
  EXPECT_FALSE(Exists(dir_.Path() + "/Screenshots/" + name));
  EXPECT_FALSE(Exists(both));
  EXPECT_FALSE(Exists(both + ".Ab34Cd.sent"));
}

// The first pass runs at start: it puts set-aside files back even when it can go no further (signed
// out, service unreachable), so they wait under their own names.
TEST_F(UploaderPass, SetAsideFilesArePutBackEvenWhenThePassCannotReachTheService) {
  struct Case {
    const char* name;
    bool healthy;
    base::Error err;
  };
  // Restoring comes before the health check, so even a pass that stops there leaves the files
  // under their own names.
  for (const Case& c : {Case{"unhealthy", false, {}},
                        Case{"unreachable", false, base::Error::New("connection refused")}}) {
    SCOPED_TRACE(c.name);
    const std::string name = testing::ShotName(10);
    const std::string aside = Put(dir_.Path(), "Screenshots", name + ".Xy12Zw.sent", "jpeg");
    const std::string log =
        Put(dir_.Path(), "Logs/Archive", "AppLog_20240305T091502Z.txt.Ab12Cd.sent", "log");
    client_->SetHealthy(c.healthy, c.err);
    Pass();
    EXPECT_TRUE(client_->Uploaded().empty());
    EXPECT_FALSE(Exists(aside));
    EXPECT_TRUE(Exists(dir_.Path() + "/Screenshots/" + name));
    EXPECT_FALSE(Exists(log));
    EXPECT_TRUE(Exists(dir_.Path() + "/Logs/Archive/AppLog_20240305T091502Z.txt"));
    std::filesystem::remove(dir_.Path() + "/Screenshots/" + name);
    std::filesystem::remove(dir_.Path() + "/Logs/Archive/AppLog_20240305T091502Z.txt");
  }
}

// The uploader over the real client, talking to service (and to extra_resolve's host, if any).
std::shared_ptr<cloudSync> UploaderFor(const testing::LoopbackHttpsServer& service,
                                       const std::string& base, const testing::LogLines& log,
                                       const std::string& extra_resolve = "") {
  // Resolve points the service's names at the loopback server; the extra entry can send one more
  // host and port elsewhere.
  HttpClientOptions options = ::ovel::testing::LoopbackClientOptions(service);
  if (!extra_resolve.empty()) options.Resolve.push_back(extra_resolve);
  auto http = std::make_shared<HttpClient>(std::make_shared<testing::FixedToken>(), options);
  return NewCloudSync(log.Logger(), std::make_shared<testing::fakeDomain>(service.Domain()),
                      std::make_shared<testing::fakeApps>(),
                      ClientViewOf<Client>(NewClient(log.Logger(), http)), base,
                      std::chrono::seconds(60));
}

TEST(UploaderOverHttps, SendsTheFileAsTheFilePartAndDeletesIt) {
  testing::TempDir dir;
  testing::LoopbackHttpsServer service(dir.Path());
  testing::LogLines log;
  auto up = UploaderFor(service, dir.Path() + "/out", log);
  std::string shot = Put(dir.Path() + "/out", "Screenshots", testing::ShotName(1), "jpeg bytes");
  up->performUpload(base::Context::Background());

  EXPECT_FALSE(Exists(shot));
  bool sent = false;
  for (const auto& r : service.Requests()) {
    // Health and apps requests are GETs; only the PUT carries the file.
    if (r.Method != "PUT") continue;
    EXPECT_EQ(r.Path, "/v1/files");
    EXPECT_EQ(r.Authorization, "Bearer id-token");
    ASSERT_EQ(r.Parts.size(), 1u);
    EXPECT_EQ(r.Parts[0].Name, "file");
    EXPECT_EQ(r.Parts[0].FileName, testing::ShotName(1));
    EXPECT_EQ(r.Parts[0].Content, "jpeg bytes");
    sent = true;
  }
  EXPECT_TRUE(sent);
}

TEST(UploaderOverHttps, ARedirectedUploadKeepsTheFileAndReachesNoOtherServer) {
  testing::TempDir dir;
  testing::LoopbackHttpsServer service(dir.Path());
  // Both would accept the upload: only following the redirect could reach them.
  testing::LoopbackHttpsServer elsewhere(service.Certificate());
  testing::LoopbackHttpServer plain;
  testing::LogLines log;
  // The extra entry maps the proxy host at elsewhere's port to that server, so a followed redirect
  // would reach it.
  auto up = UploaderFor(service, dir.Path() + "/out", log,
                        "proxy.ovel.test:" + std::to_string(elsewhere.Port()) + ":127.0.0.1");
  for (const std::string& target :
       {"https://proxy.ovel.test:" + std::to_string(elsewhere.Port()) + "/v1/files",
        "http://127.0.0.1:" + std::to_string(plain.Port()) + "/v1/files"}) {
    SCOPED_TRACE(target);
    service.SetResponder([target](const testing::RecordedRequest& r) {
      // GETs succeed, so the pass reaches the upload; only the PUT is redirected, with a 307 that
      // would keep the method.
      if (r.Method != "PUT") return testing::Reply{200, "[]"};
      return testing::Reply{307, "", "text/plain", {{"Location", target}}};
    });
    std::string shot = Put(dir.Path() + "/out", "Screenshots", testing::ShotName(1), "jpeg");
    up->performUpload(base::Context::Background());
    // The 307 counts as a refusal, so the file stays and neither target sees a request.
    EXPECT_TRUE(Exists(shot));
  }
  EXPECT_EQ(log.Count("upload failed with status 307"), 2);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(plain.Requests(), 0);
}

TEST(Uploader, StopWhenStoppedIsSilentSuccess) {
  testing::LogLines log;
  auto up = NewCloudSync(log.Logger(), nullptr, nullptr, std::make_shared<testing::fakeClient>(),
                         "/nonexistent", std::chrono::seconds(60));
  // Stop alone needs no domain provider, apps manager or existing folder.
  EXPECT_TRUE(up->Stop().ok());
  EXPECT_EQ(log.Count("Cloud uploader stopped"), 0);
}

}  // namespace
}  // namespace ovel::sync

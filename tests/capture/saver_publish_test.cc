// The saver's publishing on file systems as they come: what a crash left is removed when the saver
// is made, and where neither no-replace renames nor hard links exist, screenshots are still saved,
// with one warning that names the cause. The program's own renameat2 and link stand in for such a
// file system when asked to.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "capture/buffer_pool.h"
#include "capture/log_recorder.h"
#include "capture/saver.h"
#include "support/temp_dir.h"

namespace {

std::atomic<bool> withoutAtomicCalls{false};

std::mutex syncedMu;
std::vector<std::string> synced;  // guarded by syncedMu: what fsync was called on, in order

std::string pathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard lock(syncedMu);
    synced.push_back(pathOf(fd));
  }
  using fn = int (*)(int);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  if (withoutAtomicCalls) {
    errno = EINVAL;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, unsigned int);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int link(const char* oldpath, const char* newpath) {
  if (withoutAtomicCalls) {
    errno = EPERM;
    return -1;
  }
  using fn = int (*)(const char*, const char*);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "link"));
  return real(oldpath, newpath);
}

namespace ovel::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class SaverPublishTest : public ::testing::Test {
 protected:
  SaverPublishTest() { EXPECT_FALSE(base::MakeDirs(dir_ / "Screenshots", 0700)); }
  ~SaverPublishTest() override { withoutAtomicCalls = false; }

  ScreenshotSaver Make() {
    return ScreenshotSaver(SaverOptions{dir_.Path(), 90, &clock_, nullptr}, log_.Logger(), encoder_,
                           nullptr);
  }
  saveJob Job(int ms) {
    saveJob job;
    job.image = base::RgbaImage::Allocate(base::Rect{0, 0, 32, 24}, &pool_);
    job.image.Fill(job.image.Bounds(), 10, 20, 30);
    job.timestamp = base::WallTime{} + std::chrono::seconds(1709630102) + std::chrono::milliseconds(ms);
    return job;
  }
  std::string shots(const std::string& name) const { return dir_.Path() + "/Screenshots/" + name; }

  ::ovel::testing::TempDir dir_;
  base::ManualClock clock_;
  testing::LogRecorder log_;
  TurboJPEGFrameEncoder encoder_;
  RGBABufferPool pool_;
};

TEST_F(SaverPublishTest, AnEarlierRunsUnfinishedFilesAndSecondNamesAreRemovedAtStart) {
  const std::string done = shots(ScreenshotName(Job(1).timestamp));
  std::ofstream(done) << "whole";
  fs::create_hard_link(done, done + ".Qw12Er.tmp");  // a crash inside link-and-unlink
  std::ofstream(shots(ScreenshotName(Job(2).timestamp) + ".As34Df.tmp")) << "half";
  std::ofstream(shots(RawScreenshotName(Job(3).timestamp) + ".Zx56Cv.tmp")) << "half";
  std::ofstream(shots("notes.txt.Ab12Cd.tmp")) << "not ours";

  ScreenshotSaver saver = Make();
  EXPECT_THAT(dir_.List("Screenshots"),
              ::testing::UnorderedElementsAre(fs::path(done).filename().string(),
                                              "notes.txt.Ab12Cd.tmp"));
  EXPECT_EQ(fs::hard_link_count(done), 1u);
}

TEST_F(SaverPublishTest, WithoutNoReplaceRenamesAndHardLinksScreenshotsAreStillSaved) {
  withoutAtomicCalls = true;
  ScreenshotSaver saver = Make();
  saver.handleSave(Job(1));
  saver.handleSave(Job(1));  // the same millisecond: the second takes the next one, no replace
  withoutAtomicCalls = false;

  const std::string first = shots(ScreenshotName(Job(1).timestamp));
  const std::string second = shots(ScreenshotName(Job(2).timestamp));
  EXPECT_THAT(dir_.List("Screenshots"),
              ::testing::UnorderedElementsAre(fs::path(first).filename().string(),
                                              fs::path(second).filename().string()));
  EXPECT_EQ(fs::hard_link_count(first), 1u);
  EXPECT_EQ(log_.WithMessage("Screenshot saved").size(), 2u);
  auto warned = log_.WithMessage("Screenshots published by plain rename");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0].value("error", ""), HasSubstr("neither no-replace renames"));
  EXPECT_TRUE(log_.WithMessage(
                      "Screenshot not saved (I/O issue). Consider cleaning disk space. Future: "
                      "consider retention pruner.")
                  .empty());
}

// A power loss after the save never leaves a partial screenshot under its final name. The
// folder's sync is left to the one before the metadata segment that names the file
// (CsvAggregatorTest.TheScreenshotsFolderIsSyncedBeforeTheRowsThatNameItsFiles).
TEST_F(SaverPublishTest, AScreenshotIsSyncedBeforeItsRenameAndItsFolderIsLeftToTheRows) {
  ScreenshotSaver saver = Make();
  {
    std::lock_guard lock(syncedMu);
    synced.clear();
  }
  saver.handleSave(Job(1));
  std::lock_guard lock(syncedMu);
  const std::string final = shots(ScreenshotName(Job(1).timestamp));
  ASSERT_EQ(synced.size(), 1u) << ::testing::PrintToString(synced);
  EXPECT_EQ(synced[0].rfind(final + ".", 0), 0u) << synced[0];
}

}  // namespace
}  // namespace ovel::capture

// Publishing a segment: what is published is on disk (its bytes are synced before its final
// rename, and its folder after it, so a power loss never leaves a partial file under a final
// name), and what a crash left is removed. The program's own fsync and renameat2 record the order
// in which the writer calls them.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "capture/log_recorder.h"
#include "capture/output/csv_aggregator.h"
#include "support/temp_dir.h"

namespace {

std::mutex eventsMu;
std::vector<std::string> events;  // guarded by eventsMu: "sync <path>", "rename <from> <to>"

void record(std::string e) {
  std::lock_guard lock(eventsMu);
  events.push_back(std::move(e));
}

std::string pathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  record("sync " + pathOf(fd));
  using fn = int (*)(int);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  record(std::string("rename ") + oldpath + " " + newpath);
  using fn = int (*)(int, const char*, int, const char*, unsigned int);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace ovel::capture::output {
namespace {

TEST(PublishDurability, ASegmentIsSyncedBeforeItsRenameAndItsFolderAfter) {
  ::ovel::testing::TempDir dir;
  testing::LogRecorder log;
  base::ManualClock clock;
  CsvAggregator agg(CsvAggregatorOptions{dir.Path(), std::chrono::seconds(600), log.Logger(), &clock});
  agg.AppendUserAction(base::WallTime{} + std::chrono::seconds(1709630102), "MouseUp,a");
  {
    std::lock_guard lock(eventsMu);
    events.clear();
  }
  agg.Flush();

  std::vector<std::string> seen;
  {
    std::lock_guard lock(eventsMu);
    seen = events;
  }
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  const std::string folder = dir.Path() + "/UserActions";
  const std::string rename = seen[1];
  ASSERT_EQ(rename.rfind("rename " + folder + "/UserActions_", 0), 0u) << rename;
  const std::string tmp = rename.substr(7, rename.find(' ', 7) - 7);
  EXPECT_EQ(seen[0], "sync " + tmp) << "the bytes before the rename";
  EXPECT_EQ(seen[2], "sync " + folder) << "the folder after it";
}

TEST(PublishLeftovers, AnEarlierRunsUnfinishedSegmentsAreRemovedWhenTheAggregatorIsMade) {
  ::ovel::testing::TempDir dir;
  const std::string actions = dir.Path() + "/UserActions", meta = dir.Path() + "/ScreenshotMetadata";
  ASSERT_FALSE(base::MakeDirs(actions, 0700));
  ASSERT_FALSE(base::MakeDirs(meta, 0700));
  const std::string whole = actions + "/UserActions_20240305T100001500Z-20240305T100005000Z.csv";
  std::ofstream(whole) << "rows";
  std::filesystem::create_hard_link(whole, whole + ".Qw12Er.tmp");
  std::ofstream(meta + "/ScreenshotMetadata_20240305T100001500Z-20240305T100005000Z.csv.As34Df.tmp")
      << "half";
  std::ofstream(meta + "/notes.csv.Zx56Cv.tmp") << "not ours";

  testing::LogRecorder log;
  CsvAggregator agg(CsvAggregatorOptions{dir.Path(), std::chrono::seconds(600), log.Logger()});
  EXPECT_EQ(dir.List("UserActions"), std::vector<std::string>{std::filesystem::path(whole).filename()});
  EXPECT_EQ(std::filesystem::hard_link_count(whole), 1u);
  EXPECT_EQ(dir.List("ScreenshotMetadata"), std::vector<std::string>{"notes.csv.Zx56Cv.tmp"});
}

}  // namespace
}  // namespace ovel::capture::output

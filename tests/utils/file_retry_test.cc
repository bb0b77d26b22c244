/*
 * Tests ReadFileWithRetry and WriteFileWithRetry in a fresh temporary folder for each test, with
 * every wait recorded instead of slept. Failures are retried for three attempts with two 100 ms
 * waits, except a read of a missing file, which reports at once. A hook run during a wait can
 * repair the file system, so later attempts succeed. Writes keep the mode of an existing file,
 * apply the umask to a new one and leave no stray files after failing.
 */
#include "utils/file_retry.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace ovel::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// SetUp gives each test its own folder, and TearDown removes it with everything inside.
class FileRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the created folder's real name
    // afterwards.
    char tmpl[] = "/tmp/file_retry_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Records every wait instead of sleeping; `onSleep` may repair the file system in between.
  RetryOptions recording(std::function<void()> onSleep = {}) {
    // Only sleep is replaced. Attempt count and delay keep their defaults, which the tests below
    // see as three attempts 100 ms apart.
    RetryOptions o;
    o.sleep = [this, onSleep](base::Duration d) {
      sleeps_.push_back(d);
      if (onSleep) onSleep();
    };
    return o;
  }

  // Masking with 07777 drops the file-type bits, so a regular file stat'd as 0100644 yields 0644.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::vector<base::Duration> sleeps_;
};

TEST_F(FileRetryTest, ReadReturnsWholeContentWithoutWaiting) {
  // The content holds an embedded NUL in its eight bytes, so the read must return bytes past it.
  ASSERT_FALSE(base::WriteFileAtomic(path("a.json"), std::string("[1,2]\n\0x", 8)));
  auto got = ReadFileWithRetry(path("a.json"), recording());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, std::string("[1,2]\n\0x", 8));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(FileRetryTest, ReadOfMissingFileReportsAtOnce) {
  auto got = ReadFileWithRetry(path("missing.json"), recording());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Errno(), ENOENT);
  EXPECT_NE(got.error().Message().find(path("missing.json")), std::string::npos);
  EXPECT_TRUE(sleeps_.empty());
}

// A folder fails with EISDIR on every attempt. Three attempts mean two waits, and the error of the
// last one comes back naming the path.
TEST_F(FileRetryTest, ReadOfDirectoryFailsThreeTimesAndReturnsLastError) {
  auto got = ReadFileWithRetry(dir_, recording());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Errno(), EISDIR);
  EXPECT_NE(got.error().Message().find(dir_), std::string::npos);
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{milliseconds(100), milliseconds(100)}));
}

TEST_F(FileRetryTest, ReadThatRecoversAfterOneWaitSucceeds) {
  // A folder stands where the file should be until the first wait replaces it with the file.
  const std::string p = path("apps.json");
  ASSERT_TRUE(fs::create_directory(p));
  // The hook runs during the first wait, so the second attempt finds the file.
  auto got = ReadFileWithRetry(p, recording([&] {
                                 fs::remove(p);
                                 ASSERT_FALSE(base::WriteFileAtomic(p, "ok"));
                               }));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "ok");
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(FileRetryTest, WriteCreatesFileWithGivenModeReducedByUmask) {
  // Umask 022 reduces the requested 0666 to 0644. The old mask is restored right after the write
  // so other tests see it unchanged.
  const mode_t old = ::umask(022);
  const std::string p = path("apps.json");
  ASSERT_FALSE(WriteFileWithRetry(p, "[]", 0666, recording()));
  ::umask(old);
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(*base::ReadFile(p), "[]");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(FileRetryTest, WriteKeepsModeOfExistingFile) {
  const std::string p = path("apps.json");
  ASSERT_FALSE(base::WriteFileAtomic(p, "old content", {.mode = 0640}));
  // The requested 0600 is ignored because the file already exists with 0640.
  ASSERT_FALSE(WriteFileWithRetry(p, "new", 0600, recording()));
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(*base::ReadFile(p), "new");
}

TEST_F(FileRetryTest, WriteOfEmptyBytesEmptiesExistingFile) {
  const std::string p = path("apps.json");
  ASSERT_FALSE(base::WriteFileAtomic(p, "old content"));
  ASSERT_FALSE(WriteFileWithRetry(p, "", 0644, recording()));
  EXPECT_EQ(*base::ReadFile(p), "");
}

// The missing parent folder gives ENOENT on each of three attempts, and no part of the path is
// created.
TEST_F(FileRetryTest, WriteIntoMissingFolderFailsThreeTimesAndCreatesNothing) {
  const std::string p = path("no/such/apps.json");
  base::Error err = WriteFileWithRetry(p, "[]", 0644, recording());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_NE(err.Message().find(p), std::string::npos);
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{milliseconds(100), milliseconds(100)}));
  EXPECT_FALSE(fs::exists(path("no")));
}

TEST_F(FileRetryTest, WriteThatFailsOnceSucceedsAfterOneWait) {
  const std::string p = path("later/apps.json");
  // Creating the folder during the first wait lets the second attempt succeed after exactly one
  // recorded wait.
  ASSERT_FALSE(WriteFileWithRetry(p, "[1]", 0644, recording([&] {
                                    fs::create_directory(path("later"));
                                  })));
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>{milliseconds(100)}));
  EXPECT_EQ(*base::ReadFile(p), "[1]");
}

TEST_F(FileRetryTest, FailedWriteLeavesNoTemporaryFilesBehind) {
  // A folder in the target's place makes every rename fail after the temporary was written.
  const std::string p = path("apps.json");
  ASSERT_TRUE(fs::create_directories(p + "/keep"));
  base::Error err = WriteFileWithRetry(p, "new", 0644, recording());
  ASSERT_TRUE(err);
  EXPECT_EQ(sleeps_.size(), 2u);
  std::vector<std::string> names;
  // Only the target's name may remain in the folder, so no temporary written beside it is left
  // after the failed renames.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"apps.json"});
}

}  // namespace
}  // namespace ovel::utils

/*
 * Tests the file helpers. WriteFileAtomic replaces content and sets or keeps a mode, leaving no
 * temporary even when it fails. ReadFile reports the errno and the path, MakeDirs creates parents
 * and accepts an existing directory, and ClassifyErrno maps errnos to broad failure kinds. Each
 * test gets its own directory, named from the process id and the test name, so runs and tests do
 * not collide.
 */
#include "base/files.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace ovel::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovel_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run that had the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Counts direct entries only, which is how the tests prove no temporary was left beside the
  // target.
  size_t entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  fs::path dir_;
};

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits, because the type bits would spoil comparisons such as against
  // 0600; the stat result is not checked, so a missing file reads as 0.
  return st.st_mode & 0777;
}

TEST_F(FilesTest, AtomicWriteReplacesContentWithTheGivenMode) {
  const std::string p = path("a.txt");
  ASSERT_FALSE(WriteFileAtomic(p, "first", {.mode = 0600}));
  ASSERT_FALSE(WriteFileAtomic(p, "second", {.mode = 0600}));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
}

TEST_F(FilesTest, AtomicWriteCanKeepTheExistingMode) {
  const std::string p = path("apps.json");
  ASSERT_FALSE(WriteFileAtomic(p, "x", {.mode = 0640}));
  // keep_existing_mode overrides the given 0600, so the file keeps the 0640 from the first write;
  // empty content is also accepted.
  ASSERT_FALSE(WriteFileAtomic(p, "", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(*ReadFile(p), "");
}

TEST_F(FilesTest, FailedAtomicWriteLeavesNothingAndClassifiesTheCause) {
  const std::string p = path("missing/dir/file.txt");
  Error err = WriteFileAtomic(p, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
  // ClassifyError looks through any wrapping to reach the errno.
  EXPECT_EQ(ClassifyError(err), IoFailure::kMissingPath);
  EXPECT_EQ(entries(), 0u);
  // A rename onto a directory fails after the temporary was written: it must be removed.
  fs::create_directories(path("target"));
  fs::create_directories(path("target/child"));
  // The target is a non-empty directory, so the final rename fails; the single entry left is that
  // directory, which shows the temporary was removed.
  err = WriteFileAtomic(path("target"), "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, ReadFileReportsMissingFileWithErrno) {
  auto r = ReadFile(path("nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), ENOENT);
  EXPECT_NE(r.error().Message().find("nope"), std::string::npos);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  ASSERT_FALSE(MakeDirs(path("a/b/c"), 0700));
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  EXPECT_FALSE(MakeDirs(path("a/b/c"), 0700));
  ASSERT_FALSE(WriteFileAtomic(path("f"), "x"));
  // A regular file in the middle of the path makes MakeDirs fail.
  EXPECT_TRUE(MakeDirs(path("f/g"), 0700));
}

TEST(ClassifyErrnoTest, MapsExpectedConditions) {
  EXPECT_EQ(ClassifyErrno(ENOENT), IoFailure::kMissingPath);
  EXPECT_EQ(ClassifyErrno(EACCES), IoFailure::kPermission);
  EXPECT_EQ(ClassifyErrno(EPERM), IoFailure::kPermission);
  EXPECT_EQ(ClassifyErrno(ENOSPC), IoFailure::kDiskFull);
  EXPECT_EQ(ClassifyErrno(EDQUOT), IoFailure::kDiskFull);
  EXPECT_EQ(ClassifyErrno(EIO), IoFailure::kOther);
  EXPECT_TRUE(IsExpectedIoFailure(Error::FromErrno(ENOSPC, "write x").Wrap("failed to save")));
  // Without an errno, a message that merely reads like ENOSPC is not classified, because
  // classification goes by the errno and not the text.
  EXPECT_FALSE(IsExpectedIoFailure(Error::New("no space left on device")));
}

}  // namespace
}  // namespace ovel::base

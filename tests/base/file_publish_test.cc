/*
 * Tests publishing a temporary file under its final name without replacing an existing one, on
 * file systems that lack no-replace renames, hard links, or both. renameat2 and link are redefined
 * here: each either fails with the errno held in its atomic or forwards to the next definition
 * found through dlsym. MoveNoReplace must report the method it used, refuse an existing target
 * with EEXIST, and pass other failures through unchanged. RemoveTempLeftovers must delete only a
 * writer's temporaries of the expected shape.
 */
#include "base/file_publish.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace {

// What the file system under test lacks; the real calls otherwise.
std::atomic<int> renameat2Errno{0};  // 0: the real call
// Same as renameat2Errno, but for link: 0 forwards to the real call, and any other value makes it
// fail with that errno.
std::atomic<int> linkErrno{0};

}  // namespace

// The program's own definitions come first for the library under test.
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  // A nonzero errno simulates a file system without this call, and the real call is skipped
  // entirely.
  if (int e = renameat2Errno.load()) {
    errno = e;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, unsigned int);
  // Resolved once on first use; RTLD_NEXT finds the next definition after this one in lookup
  // order.
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

// Overridden the same way, so the link-then-unlink method can also be made unavailable.
extern "C" int link(const char* oldpath, const char* newpath) {
  if (int e = linkErrno.load()) {
    errno = e;
    return -1;
  }
  using fn = int (*)(const char*, const char*);
  static fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "link"));
  return real(oldpath, newpath);
}

namespace ovel::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::ovel::testing::ReadAll;


struct fileSystemCase {
  std::string title;
  // Errnos forced on renameat2 and on link; 0 leaves that call real.
  int renameErr, linkErr;
  MoveMethod want;
};

// Whatever the file system offers, the file ends under its final name with one name, and an
// existing file is never replaced.
TEST(MoveNoReplace, PublishesUnderOneNameOnEveryFileSystemAndNeverReplaces) {
  // The four cases walk the fallback order: renameat2 works; renameat2 gives EINVAL but link
  // works; both are refused (EINVAL, EPERM); both are unsupported (ENOSYS, EOPNOTSUPP).
  const fileSystemCase cases[] = {
      {"no-replace renames", 0, 0, MoveMethod::kNoReplaceRename},
      {"hard links only", EINVAL, 0, MoveMethod::kLinkThenUnlink},
      {"neither (FAT)", EINVAL, EPERM, MoveMethod::kPlainRename},
      {"neither (FUSE)", ENOSYS, EOPNOTSUPP, MoveMethod::kPlainRename},
  };
  for (const fileSystemCase& c : cases) {
    SCOPED_TRACE(c.title);
    ::ovel::testing::TempDir dir;
    const std::string from = dir.File("shot.jpeg.Ab12Cd.tmp"), to = dir.File("shot.jpeg");
    std::ofstream(from) << "new";
    renameat2Errno = c.renameErr;
    linkErrno = c.linkErr;
    MoveOutcome how;
    Error err = MoveNoReplace(from, to, &how);
    // A second publish onto the now existing target, still under the same simulated file system,
    // must be refused.
    const Error refused = [&] {
      std::ofstream(from) << "other";
      return MoveNoReplace(from, to);
    }();
    // Reset before any ASSERT can return early, so a failing case does not leave the overrides
    // active for later cases and tests.
    renameat2Errno = 0;
    linkErrno = 0;

    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(how.Method, c.want);
    EXPECT_EQ(ReadAll(to), "new");
    // A link count of one shows that no extra name was left behind, whichever method was used.
    EXPECT_EQ(fs::hard_link_count(to), 1u);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.Errno(), EEXIST);
    EXPECT_EQ(ReadAll(to), "new");
    // The refused source stays in place with its own content.
    EXPECT_EQ(ReadAll(from), "other");
    if (c.want == MoveMethod::kPlainRename) {
      // The real cause, for the warning: not a full disk, not a permission.
      EXPECT_THAT(how.Fallback.Message(), HasSubstr("neither no-replace renames"));
      // The fallback message carries the strerror text of the link errno, for example that of
      // EPERM in the FAT case.
      EXPECT_THAT(how.Fallback.Message(), HasSubstr(::strerror(c.linkErr)));
    }
  }
}

TEST(MoveNoReplace, AnotherFailureIsReportedAsItIs) {
  ::ovel::testing::TempDir dir;
  // A missing source is not a sign of an unsupported call, so its ENOENT comes back unchanged.
  Error err = MoveNoReplace(dir.File("missing.tmp"), dir.File("final"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
}

TEST(RemoveTempLeftovers, RemovesOnlyTheWritersTemporariesAndRecoversADoubleName) {
  ::ovel::testing::TempDir dir;
  const std::string shot = "RedactedScreenshot_20240305T091502042Z.jpeg";
  std::ofstream(dir.File(shot + ".Ab12Cd.tmp")) << "half";  // unfinished
  std::ofstream(dir.File("RedactedScreenshot_20240305T091503042Z.jpeg")) << "whole";
  // A crash between the link and the unlink of a publication.
  fs::create_hard_link(dir.File("RedactedScreenshot_20240305T091503042Z.jpeg"),
                       dir.File("RedactedScreenshot_20240305T091503042Z.jpeg.x9Y8z7.tmp"));
  // Names close to a temporary's that must survive: another prefix, a five-character random part,
  // a non-alphanumeric character, or no random part at all.
  const char* kept[] = {"RedactedScreenshot_20240305T091504042Z.jpeg",
                        "Raw_20240305T091502042Z.jpeg.Ab12Cd.tmp",       // another prefix
                        "RedactedScreenshot_x.jpeg.Ab12C.tmp",           // five, not six
                        "RedactedScreenshot_x.jpeg.Ab1-Cd.tmp",          // not a letter or digit
                        "RedactedScreenshot_x.jpeg.tmp"};
  for (const char* k : kept) std::ofstream(dir.File(k)) << "keep";

  // Two removals are expected: the unfinished temporary, and the second name of the half-published
  // file, whose content lives on under its final name.
  Result<int> removed = RemoveTempLeftovers(dir.Path(), "RedactedScreenshot_");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fs::exists(dir.File(shot + ".Ab12Cd.tmp")));
  // Removing the extra name leaves the final file with a single link.
  EXPECT_EQ(fs::hard_link_count(dir.File("RedactedScreenshot_20240305T091503042Z.jpeg")), 1u);
  for (const char* k : kept) EXPECT_EQ(ReadAll(dir.File(k)), "keep") << k;
  // A missing directory yields zero removals, not an error.
  EXPECT_EQ(*RemoveTempLeftovers(dir.File("missing"), "RedactedScreenshot_"), 0);
}

}  // namespace
}  // namespace ovel::base

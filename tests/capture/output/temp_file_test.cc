/*
 * Checks that MoveNoReplace publishes a temporary file under its final name with a single link and
 * no source left, and that it refuses an existing target with EEXIST, leaving both files as they
 * were.
 */
#include "capture/output/temp_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace ovel::capture::output {
namespace {

// Reads a whole file into a string; a missing file gives "".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The uploader refuses files with a second name, so a published file must never have one.
TEST(MoveNoReplace, PublishesUnderOneNameAndNeverReplaces) {
  ::ovel::testing::TempDir dir;
  const std::string from = dir.File("shot.jpeg.Ab12Cd.tmp");
  const std::string to = dir.File("shot.jpeg");
  std::ofstream(from) << "new";

  ASSERT_FALSE(MoveNoReplace(from, to));
  struct stat st {};
  ASSERT_EQ(::lstat(to.c_str(), &st), 0);
  // One link means the file was moved, not hard-linked under a second name.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(ReadAll(to), "new");

  std::ofstream(from) << "other";
  base::Error err = MoveNoReplace(from, to);
  ASSERT_TRUE(err);
  // The existing target keeps "new" and the source keeps "other".
  EXPECT_EQ(err.Errno(), EEXIST);
  EXPECT_EQ(ReadAll(to), "new");
  EXPECT_EQ(ReadAll(from), "other");
}

}  // namespace
}  // namespace ovel::capture::output

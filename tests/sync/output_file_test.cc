#include "sync/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace ovel::sync {
namespace {

namespace fs = std::filesystem;
using Kind = OutputFile::Kind;

struct PlantCase {
  std::string title;
  std::function<void(const std::string& path, const std::string& outside)> plant;
  Kind want;
};

TEST(ReadOutputFile, ReadsRegularFilesOnlyAndNeverMoreThanTheCap) {
  ::ovel::testing::TempDir dir;
  const std::string outside = dir.File("outside.txt");
  std::ofstream(outside) << "not for upload";
  auto write = [](const std::string& content) {
    return [content](const std::string& p, const std::string&) { std::ofstream(p) << content; };
  };
  const PlantCase cases[] = {
      {"regular file", write("0123456789"), Kind::kRead},
      {"empty file", write(""), Kind::kRead},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Kind::kNotRegular},
      {"link to a file outside",
       [](const std::string& p, const std::string& o) { fs::create_symlink(o, p); },
       Kind::kNotRegular},
      {"link to /dev/zero",
       [](const std::string& p, const std::string&) { fs::create_symlink("/dev/zero", p); },
       Kind::kNotRegular},
      {"folder", [](const std::string& p, const std::string&) { fs::create_directory(p); },
       Kind::kNotRegular},
      {"one byte over the cap", write("0123456789a"), Kind::kTooLarge},
      {"missing", [](const std::string&, const std::string&) {}, Kind::kFailed},
  };
  int n = 0;
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string path = dir.File("planted" + std::to_string(n++));
    c.plant(path, outside);
    OutputFile f = ReadOutputFile(path, 10);
    EXPECT_EQ(f.Outcome, c.want);
    if (c.want != Kind::kRead) {
      EXPECT_TRUE(f.Content.empty());
    }
    if (c.want == Kind::kTooLarge) {
      EXPECT_EQ(f.Size, 11);
    }
    if (c.want == Kind::kFailed) {
      EXPECT_TRUE(f.Error);
    }
  }
  OutputFile regular = ReadOutputFile(dir.File("planted0"), 10);
  EXPECT_EQ(regular.Content, "0123456789");
  EXPECT_EQ(std::ifstream(outside).get(), 'n');  // the link's target is untouched
}

TEST(ReadOutputFile, DeletionIdentityFollowsTheFileNotTheName) {
  ::ovel::testing::TempDir dir;
  const std::string path = dir.File("a.csv");
  std::ofstream(path) << "first";
  OutputFile f = ReadOutputFile(path);
  ASSERT_EQ(f.Outcome, Kind::kRead);
  EXPECT_TRUE(StillSameFile(path, f.Identity));

  // Another file renamed over the name is not the one that was read.
  std::ofstream(dir.File("b.csv")) << "second";
  fs::rename(dir.File("b.csv"), path);
  EXPECT_FALSE(StillSameFile(path, f.Identity));
  fs::remove(path);
  EXPECT_FALSE(StillSameFile(path, f.Identity));
}

}  // namespace
}  // namespace ovel::sync

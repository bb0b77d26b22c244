#include "sync/output_file.h"

#include <fcntl.h>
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
      {"hard link to a file outside",
       [](const std::string& p, const std::string& o) { fs::create_hard_link(o, p); },
       Kind::kLinked},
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

struct NameCase {
  std::string title;
  std::function<void(const std::string& path, const ::ovel::testing::TempDir& dir)> after;
  NameCheck want;
};

TEST(CheckName, OnlyTheFileAsItWasReadMayGo) {
  auto append = [](const std::string& p, const auto&) {
    std::ofstream(p, std::ios::app) << "!";
  };
  const NameCase cases[] = {
      {"left alone", [](const std::string&, const auto&) {}, NameCheck::kAsRead},
      {"appended to", append, NameCheck::kChanged},
      {"truncated",
       [](const std::string& p, const auto&) { fs::resize_file(p, 2); },
       NameCheck::kChanged},
      {"rewritten in place: same size, new times",
       [](const std::string& p, const auto&) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       NameCheck::kChanged},
      {"given a second name",
       [](const std::string& p, const auto& d) { fs::create_hard_link(p, d.File("other")); },
       NameCheck::kChanged},
      {"another file renamed over it",
       [](const std::string& p, const auto& d) {
         std::ofstream(d.File("b.csv")) << "second";
         fs::rename(d.File("b.csv"), p);
       },
       NameCheck::kReplaced},
      {"removed", [](const std::string& p, const auto&) { fs::remove(p); }, NameCheck::kReplaced},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.title);
    ::ovel::testing::TempDir dir;
    const std::string path = dir.File("a.csv");
    std::ofstream(path) << "first";
    OutputFile f = ReadOutputFile(path);
    ASSERT_EQ(f.Outcome, Kind::kRead);
    EXPECT_EQ(f.Version.Size, 5);
    c.after(path, dir);
    EXPECT_EQ(CheckName(path, f.Version), c.want);
  }
}

}  // namespace
}  // namespace ovel::sync

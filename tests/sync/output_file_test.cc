/*
 * Tests ReadOutputFile, CheckName, RemoveSentFile and RecoverPrivateNames on real entries in
 * temporary folders. ReadOutputFile returns an OutputFile whose Outcome, Content and Version
 * record what was read. CheckName and RemoveSentFile then compare the name against that Version,
 * and RemoveSentFile also compares it against the content that was sent. OutputFileSeams hooks run
 * a test's change at a fixed point between two steps inside these functions, so each case can swap
 * or alter the entry mid-operation and check that only the file that was read is ever removed. The
 * list from swaps() is shared by the read and removal tests.
 */
#include "sync/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ovel::sync {
namespace {

namespace fs = std::filesystem;
using Kind = OutputFile::Kind;
using ::ovel::testing::ReadAll;

struct PlantCase {
  std::string title;
  std::function<void(const std::string& path, const std::string& outside)> plant;
  Kind want;
};

TEST(ReadOutputFile, ReadsRegularFilesOnlyAndNeverMoreThanTheCap) {
  ::ovel::testing::TempDir dir;
  // The link cases point at this file, and its first byte is checked at the end to show it was
  // left alone.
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
  // n gives each case its own name, planted0, planted1 and so on; the first case, the regular
  // file, is planted0.
  int n = 0;
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string path = dir.File("planted" + std::to_string(n++));
    c.plant(path, outside);
    // With a cap of 10, the 10-byte file is read, the empty one is read too, and the 11-byte one
    // is kTooLarge.
    OutputFile f = ReadOutputFile(path, 10);
    EXPECT_EQ(f.Outcome, c.want);
    if (c.want != Kind::kRead) {
      EXPECT_TRUE(f.Content.empty());
    }
    // A too-large file still reports its size, 11, but no content.
    if (c.want == Kind::kTooLarge) {
      EXPECT_EQ(f.Size, 11);
    }
    if (c.want == Kind::kFailed) {
      EXPECT_TRUE(f.Error);
    }
  }
  // planted0 is read again here because the loop checked only its Outcome, not its content.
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
         // Moves the modification time one second forward without touching size or content, so
         // only the times show the change.
         const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       NameCheck::kChanged},
      {"given a second name",
       [](const std::string& p, const auto& d) { fs::create_hard_link(p, d.File("other")); },
       NameCheck::kChanged},
      {"another file renamed over it",
       [](const std::string& p, const auto& d) {
         // The name now holds a different file, so the result is kReplaced rather than kChanged.
         std::ofstream(d.File("b.csv")) << "second";
         fs::rename(d.File("b.csv"), p);
       },
       NameCheck::kReplaced},
      {"removed", [](const std::string& p, const auto&) { fs::remove(p); }, NameCheck::kReplaced},
  };
  // Each case gets a fresh folder, so the "other" and "b.csv" names made by one case never meet
  // the next.
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.title);
    ::ovel::testing::TempDir dir;
    const std::string path = dir.File("a.csv");
    std::ofstream(path) << "first";
    OutputFile f = ReadOutputFile(path);
    ASSERT_EQ(f.Outcome, Kind::kRead);
    // Size 5 is the length of "first".
    EXPECT_EQ(f.Version.Size, 5);
    c.after(path, dir);
    EXPECT_EQ(CheckName(path, f.Version), c.want);
  }
}

}  // namespace
}  // namespace ovel::sync

namespace ovel::sync {
namespace {

// Swaps done to a folder entry while a read or a removal is between two of its steps.
struct swapCase {
  std::string title;
  std::function<void(const std::string& path, const ::ovel::testing::TempDir& dir)> swap;
};

// Four ways of putting a different entry at the name: a regular file, a symlink and a FIFO, each
// renamed over it, and a folder made after removal.
std::vector<swapCase> swaps() {
  auto replaceWith = [](std::function<void(const std::string&)> make) {
    return [make](const std::string& p, const ::ovel::testing::TempDir& d) {
      const std::string side = d.File("side");
      make(side);
      // Each entry is built under the side name and then renamed, so the name changes to the new
      // entry in one step.
      fs::rename(side, p);
    };
  };
  return {
      {"another file renamed over it",
       replaceWith([](const std::string& s) { std::ofstream(s) << "other"; })},
      {"a link renamed over it",
       replaceWith([](const std::string& s) { fs::create_symlink("/etc/hostname", s); })},
      {"a FIFO renamed over it",
       replaceWith([](const std::string& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); })},
      {"an empty folder in its place",
       [](const std::string& p, const auto&) {
         // The name is removed first, since the folder is made directly at the name rather than
         // renamed over it.
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
}

// Between lstat and open another entry may take the name: whatever it is, it is not read, and a
// FIFO cannot block the read.
TEST(ReadOutputFile, AnEntrySwappedInAfterLstatIsNeverRead) {
  for (const swapCase& c : swaps()) {
    SCOPED_TRACE(c.title);
    ::ovel::testing::TempDir dir;
    const std::string path = dir.File("a.csv");
    std::ofstream(path) << "first";
    // AfterLstat runs the swap after the name's lstat and before its open, so the entry opened
    // differs from the one looked at.
    OutputFileSeams seams{.AfterLstat = [&] { c.swap(path, dir); }};
    OutputFile f = ReadOutputFile(path, kMaxUploadFileBytes, &seams);
    // Every swap, even a plain regular file, must come out as kNotRegular with no content.
    EXPECT_EQ(f.Outcome, Kind::kNotRegular);
    EXPECT_TRUE(f.Content.empty());
  }
}

// A second name given after lstat is seen by the fstat the read relies on.
TEST(ReadOutputFile, ASecondNameGivenAfterLstatIsRefusedAfterFstat) {
  ::ovel::testing::TempDir dir;
  const std::string path = dir.File("a.csv");
  std::ofstream(path) << "first";
  // The hard link is made between lstat and open, so only a check on the opened file can see the
  // link count of 2.
  OutputFileSeams seams{.AfterLstat = [&] { fs::create_hard_link(path, dir.File("elsewhere")); }};
  OutputFile f = ReadOutputFile(path, kMaxUploadFileBytes, &seams);
  EXPECT_EQ(f.Outcome, Kind::kLinked);
  EXPECT_EQ(f.Links, 2u);
  EXPECT_TRUE(f.Content.empty());
}

// Writes "first" to a.csv and reads it in the constructor, so each removal test starts with a
// Version and the sent content of a file still in place.
struct removalFixture {
  ::ovel::testing::TempDir dir;
  std::string path = dir.File("a.csv");
  OutputFile read;

  removalFixture() {
    std::ofstream(path) << "first";
    read = ReadOutputFile(path);
  }
  const std::string& sent() const { return read.Content; }
  // What the folder holds besides the name: a private name left behind would show here.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      // Compares full paths, so only the tested name itself is left out of the list.
      if (e.path() != path) out.push_back(e.path().filename());
    }
    return out;
  }
};


TEST(RemoveSentFile, RemovesTheFileThatWasSentAndNothingElse) {
  removalFixture f;
  ASSERT_EQ(f.read.Outcome, Kind::kRead);
  // Given the name, the Version that was read and the content that was sent, the file goes and no
  // other entry remains.
  RemovalResult r = RemoveSentFile(f.path, f.read.Version, f.sent());
  EXPECT_EQ(r.Outcome, Removal::kRemoved) << r.Error.Message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.path)));
  EXPECT_TRUE(f.others().empty());
}

struct changeCase {
  std::string title;
  std::function<void(const std::string& path)> change;
};

// Writes landing between the first look and the move: the file keeps its name, changed.
TEST(RemoveSentFile, AFileWrittenJustBeforeTheMoveIsKeptForALaterPass) {
  const changeCase cases[] = {
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }},
      {"truncated", [](const std::string& p) { fs::resize_file(p, 2); }},
      {"rewritten, same size", [](const std::string& p) { std::ofstream(p) << "fresh"; }},
      {"given a second name", [](const std::string& p) { fs::create_hard_link(p, p + ".other"); }},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.title);
    removalFixture f;
    // BeforeMove fires after the first look and just before the file is moved to its private name.
    OutputFileSeams seams{.BeforeMove = [&] { c.change(f.path); }};
    RemovalResult r = RemoveSentFile(f.path, f.read.Version, f.sent(), &seams);
    EXPECT_EQ(r.Outcome, Removal::kChanged) << r.Error.Message();
    ASSERT_TRUE(fs::is_regular_file(f.path));
    // Only the second-name case leaves another entry, a.csv.other, which that case made itself.
    for (const std::string& o : f.others()) EXPECT_EQ(o, "a.csv.other");
  }
}

// Another entry taking the name just before the move is moved aside, found out and put back: it is
// never removed, whatever it is.
TEST(RemoveSentFile, AnEntrySwappedInJustBeforeTheMoveIsPutBackUntouched) {
  for (const swapCase& c : swaps()) {
    SCOPED_TRACE(c.title);
    removalFixture f;
    // The entry swapped in just before the move must be recognised as not the file that was read.
    OutputFileSeams seams{.BeforeMove = [&] { c.swap(f.path, f.dir); }};
    RemovalResult r = RemoveSentFile(f.path, f.read.Version, f.sent(), &seams);
    EXPECT_EQ(r.Outcome, Removal::kReplaced) << r.Error.Message();
    const fs::file_status now = fs::symlink_status(f.path);
    ASSERT_TRUE(fs::exists(now)) << "the swapped-in entry was removed";
    // Content is compared only for a regular file; the link, FIFO and folder cases are checked
    // only for still being there.
    if (now.type() == fs::file_type::regular) {
      EXPECT_EQ(ReadAll(f.path), "other");
    }
    EXPECT_TRUE(f.others().empty());
  }
}

// Once the file is under its private name, changes made through its name reach a new entry,
// which stays; only the file that was checked goes.
TEST(RemoveSentFile, WhatTakesTheNameAfterTheCheckIsNeverRemoved) {
  std::vector<swapCase> cases = swaps();
  // After the check the file is under its private name, so appending through the name creates a
  // new file.
  cases.push_back({"appended to (a new file)",
                   [](const std::string& p, const auto&) { std::ofstream(p, std::ios::app) << "!"; }});
  for (const swapCase& c : cases) {
    SCOPED_TRACE(c.title);
    removalFixture f;
    OutputFileSeams seams{.AfterCheck = [&] { c.swap(f.path, f.dir); }};
    RemovalResult r = RemoveSentFile(f.path, f.read.Version, f.sent(), &seams);
    // kRemoved means the checked file went; the entry at the name must still exist.
    EXPECT_EQ(r.Outcome, Removal::kRemoved) << r.Error.Message();
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.path))) << "what took the name was removed";
    EXPECT_TRUE(f.others().empty());
  }
}

// On a clock with whole seconds a same-size rewrite within the second leaves size and times as
// they were: only the content tells, and the file stays.
TEST(RemoveSentFile, ASameSizeRewriteThatTheTimesCannotShowIsFoundByItsContent) {
  removalFixture f;
  // Both times are set to one fixed second with zero nanoseconds, as a whole-second clock would
  // record them.
  const timespec whole[2] = {{1709630102, 0}, {1709630102, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), whole, 0), 0);
  // Read again so the Version holds these times.
  f.read = ReadOutputFile(f.path);
  // Opening with in and out does not truncate, so the file keeps its five bytes with different
  // content.
  std::ofstream(f.path, std::ios::in | std::ios::out) << "FIRST";  // same size, in place
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), whole, 0), 0);
  // The change time moved with the rewrite; on such a clock it would not have.
  struct stat st {};
  ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
  // The real change time is copied into the Version, so the times match as they would on such a
  // clock.
  f.read.Version.Changed = st.st_ctim;
  ASSERT_EQ(CheckName(f.path, f.read.Version), NameCheck::kAsRead) << "the times cannot tell";

  RemovalResult r = RemoveSentFile(f.path, f.read.Version, f.sent());
  // Only the comparison of "FIRST" with the sent "first" finds the change, and the file keeps its
  // name.
  EXPECT_EQ(r.Outcome, Removal::kChanged) << r.Error.Message();
  EXPECT_EQ(ReadAll(f.path), "FIRST");
  EXPECT_TRUE(f.others().empty());
}

TEST(RecoverPrivateNames, PutsSetAsideFilesBackAndDropsOnlyASecondName) {
  ::ovel::testing::TempDir dir;
  // A private name with nothing at the original name: it is renamed back to alone.csv.
  std::ofstream(dir.File("alone.csv.Ab12Cd.sent")) << "alone";
  std::ofstream(dir.File("both.csv")) << "both";
  // The same file under both names: the private name is dropped, leaving one link.
  fs::create_hard_link(dir.File("both.csv"), dir.File("both.csv.Ef34Gh.sent"));
  std::ofstream(dir.File("taken.csv")) << "new";
  // The name and the private name hold different files, so both stay.
  std::ofstream(dir.File("taken.csv.Ij56Kl.sent")) << "old";
  // This entry's name is not taken as one of the function's private names and is left in place.
  std::ofstream(dir.File("other.csv.notmine.sent")) << "other";

  base::Result<int> n = RecoverPrivateNames(dir.Path());
  ASSERT_TRUE(n.ok());
  // Two entries are counted: alone restored and both's second name dropped. The taken and other
  // entries are not counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ReadAll(dir.File("alone.csv")), "alone");
  EXPECT_FALSE(fs::exists(dir.File("alone.csv.Ab12Cd.sent")));
  EXPECT_EQ(fs::hard_link_count(dir.File("both.csv")), 1u);
  EXPECT_FALSE(fs::exists(dir.File("both.csv.Ef34Gh.sent")));
  EXPECT_EQ(ReadAll(dir.File("taken.csv")), "new");  // two different files: both stay
  EXPECT_EQ(ReadAll(dir.File("taken.csv.Ij56Kl.sent")), "old");
  EXPECT_EQ(ReadAll(dir.File("other.csv.notmine.sent")), "other");
}

}  // namespace
}  // namespace ovel::sync

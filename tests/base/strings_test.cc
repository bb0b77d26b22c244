/*
 * Tests string and path helpers: UTF-8 aware truncation, lowercase hex, lexical path cleaning and
 * splitting, trimming, and ASCII case folding.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

TEST(StringsTest, TruncateUtf8NeverSplitsACharacter) {
  const std::string s = "ab\xC3\xA9" "c\xE2\x82\xAC";  // "abéc€": 2 + 2 + 1 + 3 bytes
  struct Case {
    size_t max;
    size_t want;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 5}, {6, 5}, {7, 5}, {8, 8}, {100, 8}};
  // A limit that lands inside a character backs off to that character's start: 3 falls inside the
  // two-byte é, giving 2, and 6 or 7 fall inside the three-byte euro sign, giving 5.
  for (const auto& c : cases) EXPECT_EQ(TruncateUtf8(s, c.max).size(), c.want) << c.max;
}

TEST(StringsTest, LowerHexGivesTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(LowerHex(bytes), "000fa5ff");
  EXPECT_EQ(LowerHex({}), "");
}

TEST(StringsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"../a", "../a"},   {"/../a", "/a"},    {"a/..", "."},     {"/Users/a//Library/", "/Users/a/Library"},
  };
  // Cleaning is purely lexical: a .. above the root stays at the root, a leading .. in a relative
  // path is kept, and an empty path becomes the current directory.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath("/home/u/", "Library", "Application Support", "Ovel"),
            "/home/u/Library/Application Support/Ovel");
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(DirName("/a/b/c.txt"), "/a/b");
}

TEST(StringsTest, TrimAndFold) {
  EXPECT_EQ(TrimSpace("  \t OFF \n"), "OFF");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(AsciiToLower("FullScreen"), "fullscreen");
  EXPECT_TRUE(EqualFoldAscii("Com.Apple.Safari", "com.apple.safari"));
  // Strings of different lengths never match.
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
}

}  // namespace
}  // namespace ovel::base

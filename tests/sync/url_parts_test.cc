#include "sync/url_parts.h"

#include <gtest/gtest.h>

namespace ovel::sync {
namespace {

struct ParseCase {
  const char* input;
  const char* host;
  const char* path;
};

class ExtractHostAndPathTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ExtractHostAndPathTest, GivesFoldedHostWithPortAndDecodedPath) {
  const ParseCase& c = GetParam();
  base::Result<HostAndPath> got = extractHostAndPath(c.input);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Host, c.host);
  EXPECT_EQ(got->Path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ExtractHostAndPathTest,
    ::testing::Values(
        ParseCase{"docs.google.com", "docs.google.com", ""},
        ParseCase{"https://Docs.Google.com/Document/D/X?q=1#frag", "docs.google.com",
                  "/document/d/x"},
        ParseCase{"http://example.com:8080/a", "example.com:8080", "/a"},
        ParseCase{"example.com:/a", "example.com:", "/a"},
        ParseCase{"user:pw@example.com/x", "example.com", "/x"},
        ParseCase{"example.com/A%20B%2Fc", "example.com", "/a b/c"},
        ParseCase{"example.com/%C3%9Cber", "example.com", "/\xC3\xBC" "ber"},
        ParseCase{"[::1]:9000/x", "[::1]:9000", "/x"},
        // A scheme in capitals is not recognised, so it becomes the host.
        ParseCase{"HTTPS://example.com/a", "https:", "//example.com/a"},
        // What follows "#" or "?" is never part of the host, whatever it holds.
        ParseCase{"evil.com#@allowed.com", "evil.com", ""},
        ParseCase{"evil.com?x=@allowed.com", "evil.com", ""}));

class ExtractHostAndPathErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtractHostAndPathErrorTest, RejectsMalformedInput) {
  EXPECT_FALSE(extractHostAndPath(GetParam()).ok()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExtractHostAndPathErrorTest,
                         ::testing::Values("example.com:80a/x",       // port not digits
                                           "example.com:8:0",         // two colons
                                           "example.com/%zz",         // bad escape
                                           "example.com/%4",          // short escape
                                           "example.com/a#%g1",       // bad escape in fragment
                                           "exa\tmple.com",           // control character
                                           "example.com/a\x7f",       // DEL
                                           "example.com/\n",          // line feed in path
                                           "exa mple.com",            // space in host
                                           "evil.com\\@allowed.com",  // backslash in host
                                           "ex%41mple.com",           // escaped ASCII in host
                                           "[::1/x",                  // unclosed literal
                                           "/path/only",              // empty host
                                           "http://"));

}  // namespace
}  // namespace ovel::sync

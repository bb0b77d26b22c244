/*
 * Checks ReplyExcerpt, which turns a reply body into at most 256 bytes of one printable line.
 * Control bytes and invalid UTF-8 are dropped, and runs of line breaks and tabs become one space.
 * Each given secret is replaced by ***, including a copy split by a control byte or cut off at the
 * end. Each case is reported under its title.
 */
#include "sync/reply_excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovel::sync {
namespace {

struct ExcerptCase {
  std::string title;
  std::string body;
  std::string want;
};

TEST(ReplyExcerpt, OneShortPrintableLineWithSecretsMasked) {
  const std::string token = "eyJhbGciOi.eyJkb21haW4i.c2lnbmF0dXJl";
  const std::string key = "0123456789abcdef0123456789abcdef";
  // 255 bytes of x plus the two-byte é make 257 bytes, so the whole character is dropped rather
  // than split, leaving 255 bytes.
  const ExcerptCase cases[] = {
      {"plain text", "file too large", "file too large"},
      {"line breaks become spaces", "a\r\nb\n\nc\td", "a b c d"},
      {"escape sequences lose their control bytes", "\x1b[2J\x07red\x7f", "[2Jred"},
      {"C1 controls go, other characters stay", "a\xc2\x9b" "b \xc3\xa9", "ab \xc3\xa9"},
      {"invalid UTF-8 goes", "a\xff\xfe" "b", "ab"},
      {"token and key masked", "Bearer " + token + " X-Api-Key: " + key,
       "Bearer *** X-Api-Key: ***"},
      {"token interleaved with controls still masked", "t=" + token.substr(0, 5) + "\x01" +
                                                            token.substr(5),
       "t=***"},
      {"token cut off at the end of what was read", "echo " + token.substr(0, 12), "echo ***"},
      {"short fragments are ordinary text", "eyJ", "eyJ"},
      {"long text cut at 256 bytes", std::string(5000, 'x'), std::string(256, 'x')},
      {"never inside a character", std::string(255, 'x') + "\xc3\xa9", std::string(255, 'x')},
  };
  for (const ExcerptCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ReplyExcerpt(c.body, {token, key}), c.want);
  }
}

TEST(ReplyExcerpt, SecretFarIntoALongReplyCannotReachTheExcerpt) {
  const std::string token = "tokentokentoken-1234";
  // The first copy starts at byte 251 of the raw body, so a 256-byte cut could hold only its first
  // five bytes; no eight-byte prefix may reach the excerpt either way.
  std::string body = std::string(250, ' ') + "x" + token + std::string(3000, 'y') + token;
  const std::string got = ReplyExcerpt(body, {token});
  EXPECT_LE(got.size(), kReplyExcerptBytes);
  EXPECT_EQ(got.find("tokentok"), std::string::npos) << got;
}

TEST(ReplyExcerpt, ShortOrEmptySecretsAreIgnored) {
  // A one-byte secret such as "1" would otherwise mask every digit of the reply, and an empty one
  // would match everywhere.
  EXPECT_EQ(ReplyExcerpt("status 1 of 1", {"", "1"}), "status 1 of 1");
}

}  // namespace
}  // namespace ovel::sync

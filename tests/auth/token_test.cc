/*
 * Tests how a token is written to and read from JSON, and how the RFC 3339 time text inside it is
 * parsed and formatted. Encoding is checked by round trips and by exact text, showing which empty
 * members are left out. Decoding is checked against case-insensitive names, unknown and null
 * members, wrong member types and broken text. The time tests cover zone offsets, fractions, leap
 * days, refused formats, and formatting that trims trailing zeros yet still parses back to the
 * same instant.
 */
#include "auth/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace ovel::auth {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2024-03-05T09:15:02Z
constexpr int64_t kSeconds = 1709630102;
// Builds a WallTime from whole seconds and extra nanoseconds since the epoch, so expected values
// stay plain integers; at(kSeconds, 500000000) is half a second past kSeconds.
base::WallTime at(int64_t seconds, int64_t nanos = 0) {
  return base::WallTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(TokenJsonTest, FullRecordRoundTrips) {
  // A nonzero nanosecond part in the expiry shows that the fraction survives the trip through text
  // and back.
  Token t{"header.payload.sig", "Bearer", "refresh-1", at(kSeconds, 123456789), 3600};
  base::Result<std::string> text = EncodeToken(t);
  ASSERT_TRUE(text.ok());
  base::Result<Token> back = DecodeToken(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, t);
}

TEST(TokenJsonTest, EmptyOptionalMembersAreLeftOutAndZeroExpiryIsYearOne) {
  // Empty token type, empty refresh token and a zero count are all left out, but a zero expiry is
  // still written, as year one; decoding that text gives back a time that IsZeroTime accepts.
  base::Result<std::string> text = EncodeToken(Token{"abc", "", "", base::WallTime{}, 0});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"access_token":"abc","expiry":"0001-01-01T00:00:00Z"})");
  base::Result<Token> back = DecodeToken(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(IsZeroTime(back->Expiry));
}

TEST(TokenJsonTest, EmptyAccessTokenIsStillWritten) {
  // A default Token still writes access_token, even though its value is empty.
  base::Result<std::string> text = EncodeToken(Token{});
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"("access_token":"")"));
}

TEST(TokenJsonTest, ReadingIgnoresCaseUnknownAndNullMembers) {
  // Names match in any case, "scope" is ignored and a null refresh_token leaves the field empty;
  // 10:15:02.5+01:00 is 09:15:02.5Z, which is kSeconds plus 500000000 ns.
  base::Result<Token> t = DecodeToken(
      R"({"ACCESS_TOKEN":"a","Token_Type":"Bearer","refresh_token":null,"scope":"x",
          "Expiry":"2024-03-05T10:15:02.5+01:00","expires_in":0})");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "a");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->RefreshToken, "");
  EXPECT_EQ(t->Expiry, at(kSeconds, 500000000));
}

TEST(TokenJsonTest, MissingMembersLeaveFieldsEmpty) {
  // An empty object decodes to a Token equal to a default one.
  base::Result<Token> t = DecodeToken("{}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Token{});
}

TEST(TokenJsonTest, WrongTypesAndBadTextFail) {
  // Each must fail: a number where a string belongs, a string or fraction for expires_in, a
  // numeric expiry, an unreadable time, expires_in at the unsigned 64-bit maximum, an array in
  // place of an object, truncated text, and empty text.
  for (const char* text : {R"({"access_token":5})", R"({"expires_in":"60"})",
                           R"({"expires_in":1.5})", R"({"expiry":12})",
                           R"({"expiry":"yesterday"})", R"({"expires_in":18446744073709551615})",
                           "[]", "{", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeToken(text).ok());
  }
}

// One parse case: the RFC 3339 text and the instant it must read as, in seconds and nanoseconds
// since the epoch.
struct timeCase {
  const char* text;
  int64_t seconds;
  int64_t nanos;
};

TEST(Rfc3339Test, ParsesOffsetsAndFractions) {
  // +01:00 and -05:30 both bring their local times to the same 09:15:02Z; nine fraction digits
  // reach 1 ns, ".25" reads as 250000000 ns, and the 2024 leap day is accepted.
  for (const timeCase& c : {timeCase{"2024-03-05T09:15:02Z", kSeconds, 0},
                            timeCase{"2024-03-05T10:15:02+01:00", kSeconds, 0},
                            timeCase{"2024-03-05T03:45:02-05:30", kSeconds, 0},
                            timeCase{"2024-03-05T09:15:02.000000001Z", kSeconds, 1},
                            timeCase{"2024-03-05T09:15:02.25Z", kSeconds, 250000000},
                            timeCase{"2024-02-29T00:00:00Z", 1709164800, 0}}) {
    SCOPED_TRACE(c.text);
    base::Result<base::WallTime> t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, at(c.seconds, c.nanos));
  }
}

TEST(Rfc3339Test, RefusesMalformedText) {
  // Refused: a space in place of T, no zone, February 30, hour 24, a dot with no digits, ten
  // fraction digits, an offset without a colon, trailing text, year 9999, and empty text.
  for (const char* text :
       {"2024-03-05 09:15:02Z", "2024-03-05T09:15:02", "2024-02-30T00:00:00Z",
        "2024-03-05T24:00:00Z", "2024-03-05T09:15:02.Z", "2024-03-05T09:15:02.1234567890Z",
        "2024-03-05T09:15:02+0100", "2024-03-05T09:15:02Zjunk", "9999-01-01T00:00:00Z", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRfc3339(text).ok());
  }
}

TEST(Rfc3339Test, FormatDropsTrailingZerosAndReadsBack) {
  for (int64_t nanos : {int64_t{0}, int64_t{500000000}, int64_t{120000}, int64_t{1}}) {
    base::WallTime t = at(kSeconds, nanos);
    std::string text = FormatRfc3339Nano(t);
    SCOPED_TRACE(text);
    // A dot appears only when there is a fraction, so whole seconds print with no ".0".
    EXPECT_EQ(text.find('.') == std::string::npos, nanos == 0);
    if (nanos != 0) {
      // The search starts at index 20, past the date's hyphens and the seconds, so it finds the
      // zone sign; the digit just before it must not be '0'. For example, 500000000 ns prints as
      // ".5" and 120000 ns as ".00012".
      EXPECT_NE(text[text.find_first_of("Z+-", 20) - 1], '0');
    }
    base::Result<base::WallTime> back = ParseRfc3339(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace ovel::auth

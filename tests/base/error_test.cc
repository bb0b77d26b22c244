/*
 * Checks Error chains: Wrap prepends text joined by ": ", Is matches the identity of a wrapped
 * sentinel rather than its message, errno survives wrapping, and an absent Error stays absent;
 * Result holds either a value or an error.
 */
#include "base/error.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace ovel::base {
namespace {

TEST(ErrorTest, WrapChainsMessagesAndKeepsIdentityAndErrno) {
  const Error sentinel = Error::New("writer is nil");
  Error e = sentinel.Wrap("failed to write").Wrap("failed to flush");
  EXPECT_EQ(e.Message(), "failed to flush: failed to write: writer is nil");
  EXPECT_TRUE(e.Is(sentinel));
  // Same text but a different identity, so a fresh Error with an equal message does not match.
  EXPECT_FALSE(e.Is(Error::New("writer is nil")));
  EXPECT_EQ(e.Cause().Message(), "failed to write: writer is nil");

  Error io = Error::FromErrno(ENOENT, "open /x").Wrap("failed to read apps file");
  EXPECT_EQ(io.Errno(), ENOENT);
  // The strerror text for ENOENT is appended after the operation, and the wraps go in front of it.
  EXPECT_EQ(io.Message(), "failed to read apps file: open /x: No such file or directory");
}

TEST(ErrorTest, WithCauseKeepsTheCauseBehindAFreeText) {
  const Error timeout = Error::New("url detect timeout");
  Error e = Error::WithCause("url detect timeout after 225ms", timeout);
  EXPECT_EQ(e.Message(), "url detect timeout after 225ms");
  EXPECT_TRUE(e.Is(timeout));
}

TEST(ErrorTest, AbsentErrorStaysAbsent) {
  Error none;
  EXPECT_FALSE(none);
  // Wrapping an absent error yields an absent error, so a wrap may be applied without first
  // checking for failure.
  EXPECT_FALSE(none.Wrap("step"));
  EXPECT_EQ(none.Message(), "");
  EXPECT_EQ(none.Errno(), 0);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace ovel::base

// The identity-token record: what the keychain holds (as JSON) and what the authenticator hands to
// the upload HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace ovel::auth {

struct Token {
  std::string AccessToken;   // the identity token (a JWT)
  std::string TokenType;     // "Bearer" whenever the authenticator builds a record
  std::string RefreshToken;
  base::WallTime Expiry{};   // WallTime{} is the zero time: the record never expires
  int64_t ExpiresIn = 0;     // seconds; kept only for the stored form

  friend bool operator==(const Token&, const Token&) = default;
};

// True for the zero expiry.
inline bool IsZeroTime(base::WallTime t) { return t == base::WallTime{}; }

// The stored JSON form: "access_token" and "expiry" always, "token_type", "refresh_token" and
// "expires_in" only when set; the expiry is RFC 3339 in local time with up to nine fractional
// digits, the zero time as "0001-01-01T00:00:00Z".
base::Result<std::string> EncodeToken(const Token& token);

// Reads the stored form. Member names match ignoring ASCII case, other members are ignored,
// missing or null members leave their field empty; a value of the wrong type or an expiry that is
// not RFC 3339 fails the whole decode.
base::Result<Token> DecodeToken(std::string_view json);

// RFC 3339 in local time, fraction with trailing zeros dropped ("2024-03-05T10:15:02.5+01:00").
std::string FormatRfc3339Nano(base::WallTime t);
// Parses RFC 3339 with any offset and up to nine fractional digits.
base::Result<base::WallTime> ParseRfc3339(std::string_view text);

}  // namespace ovel::auth

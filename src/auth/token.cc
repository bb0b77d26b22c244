/*
 * Converts the token record to and from its stored JSON text and formats and parses the RFC 3339
 * times used for its expiry. EncodeToken builds an ordered JSON object and writes the expiry
 * through FormatRfc3339Nano. DecodeToken walks the parsed members, matches their names ignoring
 * case, and passes the expiry text through ParseRfc3339. The zero WallTime maps to and from one
 * fixed text in both directions, so a record that never expires round-trips. Failures come back as
 * base::Error values; a JSON serialization exception is caught and converted.
 */
#include "auth/token.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time_format.h"

namespace ovel::auth {

namespace {

using json = nlohmann::ordered_json;

// Both the formatter and the parser check for this text before any other work, so the zero time
// round-trips even though year 1 lies outside the range the parser accepts.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Fixed-width decimal field at text[pos, pos+n); nullopt unless all digits.
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  // Checking bounds first lets callers probe fields past the end of a short string and simply get
  // nullopt. No caller reads more than nine digits, so v fits in an int.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Error badTime(std::string_view text) {
  return base::Error::New("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid");
}

}  // namespace

std::string FormatRfc3339Nano(base::WallTime t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  // Flooring rather than truncating keeps the fraction non-negative before the epoch: 1.5 s before
  // it floors to -2 s, leaving 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string whole = base::Rfc3339Local(base::WallTime(secs));
  if (nanos == 0) return whole;
  std::string frac = std::to_string(nanos);
  // Pads to nine digits before stripping zeros, so 5000000 ns becomes "005000000" and then "005",
  // which reads as 0.005 s.
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters; the offset follows.
  whole.insert(19, "." + frac);
  return whole;
}

base::Result<base::WallTime> ParseRfc3339(std::string_view text) {
  // Compared before the field checks, because year 1 would otherwise fail the range test below.
  if (text == kZeroTimeText) return base::WallTime{};
  // A nonempty `second` proves the text has at least 19 characters, so the separator indexes in
  // the next check stay in range once all six fields parse.
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return badTime(text);
  }
  // A second of 60 is rejected, so leap seconds do not parse.
  if (*hour > 23 || *minute > 59 || *second > 59) return badTime(text);
  // The nanosecond clock spans 1678 to 2262.
  if (*year < 1678 || *year > 2261) {
    return base::Error::New("parsing time \"" + std::string(text) + "\": year out of range");
  }
  std::chrono::year_month_day ymd{std::chrono::year{*year},
                                  std::chrono::month{static_cast<unsigned>(*month)},
                                  std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() rejects calendar dates that do not exist, such as month 13, day 0 or February 30.
  if (!ymd.ok()) return badTime(text);

  size_t pos = 19;
  int64_t nanos = 0;
  // One to nine fraction digits are scaled up to nanoseconds: ".5" gives 5 and then 500000000.
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return badTime(text);
    // The scan above has just found n digits, so this field cannot be empty.
    nanos = *digits(text, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    // The offset must be exactly "+HH:MM" or "-HH:MM". A nonempty `om` proves six characters
    // follow pos, so text[pos + 3] is in range.
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return badTime(text);
    }
    // For example, "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    offset_seconds = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return badTime(text);
  }
  // Trailing characters after the offset fail the parse instead of being ignored.
  if (pos != text.size()) return badTime(text);

  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) +
               std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // Subtracting the offset moves local time to UTC: 10:15 at +01:00 becomes 09:15.
  auto utc = local - std::chrono::seconds(offset_seconds);
  return base::WallTime(std::chrono::duration_cast<base::Duration>(utc.time_since_epoch()) +
                        std::chrono::nanoseconds(nanos));
}

base::Result<std::string> EncodeToken(const Token& token) {
  // ordered_json keeps members in insertion order, so the output always lists them in the order
  // written here.
  json j = json::object();
  j["access_token"] = token.AccessToken;
  if (!token.TokenType.empty()) j["token_type"] = token.TokenType;
  if (!token.RefreshToken.empty()) j["refresh_token"] = token.RefreshToken;
  j["expiry"] = FormatRfc3339Nano(token.Expiry);
  if (token.ExpiresIn != 0) j["expires_in"] = token.ExpiresIn;
  try {
    return j.dump();
  } catch (const json::exception& e) {  // invalid UTF-8 in a field
    return base::Error::New(std::string("json: ") + e.what());
  }
}

base::Result<Token> DecodeToken(std::string_view text) {
  // Parsing without exceptions reports malformed input as a discarded value instead of throwing.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid JSON in token record");
  // A bare JSON null decodes to an empty record rather than an error.
  if (j.is_null()) return Token{};
  if (!j.is_object()) {
    return base::Error::New("json: cannot unmarshal " + std::string(j.type_name()) +
                            " into token record");
  }
  Token token;
  auto wrongType = [](const std::string& key, const json& v) {
    return base::Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                            " into token field " + key);
  };
  // Names that differ only in case all match the same field, and the one seen last in iteration
  // order wins.
  for (const auto& [key, value] : j.items()) {
    // A null member is skipped, so its field keeps its default value.
    if (value.is_null()) continue;
    std::string name = base::AsciiToLower(key);
    std::string* text_field = nullptr;
    if (name == "access_token") text_field = &token.AccessToken;
    if (name == "token_type") text_field = &token.TokenType;
    if (name == "refresh_token") text_field = &token.RefreshToken;
    if (text_field) {
      if (!value.is_string()) return wrongType(key, value);
      *text_field = value.get<std::string>();
    } else if (name == "expiry") {
      if (!value.is_string()) return wrongType(key, value);
      base::Result<base::WallTime> t = ParseRfc3339(value.get_ref<const std::string&>());
      // The parse error is passed on unchanged, so it names the offending text.
      if (!t) return t.error();
      token.Expiry = *t;
    } else if (name == "expires_in") {
      // Floats and unsigned values above INT64_MAX are refused, because get<int64_t> would
      // otherwise convert them silently.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
        return wrongType(key, value);
      }
      token.ExpiresIn = value.get<int64_t>();
    }
  }
  return token;
}

}  // namespace ovel::auth

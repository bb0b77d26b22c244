// Small text helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovel::base {

std::string AsciiToLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// The longest prefix of s of at most max_bytes that does not end inside a UTF-8 character.
std::string_view TruncateUtf8(std::string_view s, size_t max_bytes);
// Two lower-case hexadecimal digits per byte.
std::string LowerHex(std::span<const uint8_t> bytes);
// Lexical path cleaning: no doubled separators, no "." parts, ".." resolved where possible, no
// trailing separator (except the root). "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the parts with "/" and cleans the result; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);
// The last element of a path ("." for an empty path).
std::string BaseName(std::string_view p);
// Everything but the last element, cleaned.
std::string DirName(std::string_view p);

}  // namespace ovel::base

// The team's application rules as the server sends them and "apps.json" stores them, and the
// rule that every lookup answers. Plain values with no behaviour, so other packages (the redactor,
// the capture side) may use them without linking the rules manager.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovel::sync {

// A rule's access: "ALLOW" and "DENY" are the values the system tests, always compared whole and
// case-sensitively; any other value neither allows nor denies.
using AccessType = std::string;
inline constexpr const char* kAccessAllow = "ALLOW";
inline constexpr const char* kAccessDeny = "DENY";

// A list that the server may leave out or send as null, kept apart from an empty list.
using OptionalStrings = std::optional<std::vector<std::string>>;

// One entry of the team's application list.
struct TeamApplication {
  int64_t TeamId = 0;
  int64_t AppId = 0;
  std::string Name;
  std::string Description;
  OptionalStrings Process;  // process names the entry covers
  OptionalStrings Bundle;   // bundle identifiers the entry covers
  std::string Metadata;     // web-address pattern: host, optional path, optional http(s) scheme
  AccessType Access;

  friend bool operator==(const TeamApplication&, const TeamApplication&) = default;
  friend auto operator<=>(const TeamApplication&, const TeamApplication&) = default;
};

// The answer of a rule lookup: a new record each time.
struct Rule {
  int64_t Id = 0;  // the matched entry's AppId
  AccessType Access;
  OptionalStrings BundleIds;

  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace ovel::sync

// The host and path of a web address as rules compare them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovel::sync {

struct HostAndPath {
  std::string Host;  // case-folded, with ":port" when a port is written; no user information
  std::string Path;  // percent-decoded, case-folded; query and fragment excluded
};

// Parses text as an http(s) URL (a missing "http://" or "https://" is assumed to be "http://";
// any other scheme, capitals included, ends up inside the host) by the generic syntax of
// RFC 3986. Malformed percent-escapes, non-digit ports, control characters, characters that a
// host may not hold and an empty host are errors.
base::Result<HostAndPath> extractHostAndPath(std::string_view text);

}  // namespace ovel::sync

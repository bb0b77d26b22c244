// The "apps.json" form of a team-application list. Kept apart from the rules manager so the JSON
// library stays out of every header that others include.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/team_application.h"

namespace ovel::sync {

// Decodes a JSON array of entries (JSON null reads as an empty list). Keys match fields ignoring
// case, unknown keys are ignored, ids must be JSON integers; any value of the wrong type fails.
base::Result<std::vector<TeamApplication>> DecodeTeamApplications(std::string_view bytes);

// Two-space indented array, keys in field order, absent lists as null, no trailing newline.
base::Result<std::string> EncodeTeamApplications(const std::vector<TeamApplication>& apps);

}  // namespace ovel::sync

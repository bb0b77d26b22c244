// Small fixtures for the rules-manager tests: a temporary folder, a log sink and entry builders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "sync/team_application.h"

namespace ovel::sync::testing {

using ::ovel::testing::LogLines;
using ::ovel::testing::TempDir;

inline TeamApplication App(int64_t team, int64_t id, std::string access = "ALLOW",
                           std::string metadata = "", OptionalStrings bundle = std::nullopt,
                           OptionalStrings process = std::nullopt) {
  TeamApplication a;
  a.TeamId = team;
  a.AppId = id;
  a.Name = "app " + std::to_string(id);
  a.Metadata = std::move(metadata);
  a.Access = std::move(access);
  a.Bundle = std::move(bundle);
  a.Process = std::move(process);
  return a;
}

}  // namespace ovel::sync::testing

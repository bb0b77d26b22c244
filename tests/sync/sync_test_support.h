// Small fixtures for the sync tests: a temporary folder, a log sink, entry builders and a fixed
// token source.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "sync/http_client.h"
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

// A token source that always answers the same token.
class FixedToken final : public TokenSource {
 public:
  explicit FixedToken(std::string token = "id-token") : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  std::string token_;
};

}  // namespace ovel::sync::testing

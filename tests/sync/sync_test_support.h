// Small fixtures for the rules-manager tests: a temporary folder, a log sink and entry builders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "sync/team_application.h"

namespace ovel::sync::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovel-sync-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Keeps every JSON line a logger writes.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<sink>()) {}
  base::Logger Logger() const {
    return base::Logger(std::vector<base::LogOutput>{{base::LogFormat::kJson, sink_}});
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines whose text holds needle.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const std::string& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  struct sink final : base::LogWriter {
    base::Error Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<sink> sink_;
};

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

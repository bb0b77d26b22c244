// Keeps every JSON line a logger writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace ovel::testing {

class LogLines {
 public:
  // A logger writing JSON lines here.
  base::Logger Logger() const {
    return base::Logger(std::vector<base::LogOutput>{{base::LogFormat::kJson, sink_}});
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Lines whose text holds needle.
  int Count(const std::string& needle) const {
    std::lock_guard lock(sink_->mu);
    int n = 0;
    for (const std::string& l : sink_->lines) n += l.find(needle) != std::string::npos ? 1 : 0;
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
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
};

}  // namespace ovel::testing

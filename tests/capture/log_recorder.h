// Collects the JSON log lines of a Logger so tests can check messages and fields.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace ovel::capture::testing {

class LogRecorder {
 public:
  explicit LogRecorder(base::Clock* clock = &base::SystemClock())
      : sink_(std::make_shared<sink>()),
        logger_(std::vector<base::LogOutput>{{base::LogFormat::kJson, sink_}}, clock) {}

  const base::Logger& Logger() const { return logger_; }

  // Every line written so far, parsed.
  std::vector<nlohmann::json> Lines() const {
    std::lock_guard lock(sink_->mu);
    std::vector<nlohmann::json> out;
    for (const std::string& l : sink_->lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The lines with this message.
  std::vector<nlohmann::json> WithMessage(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("message", "") == message) out.push_back(l);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines.size();
  }

 private:
  struct sink final : base::LogWriter {
    base::Error Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return base::Error();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<sink> sink_;
  base::Logger logger_;
};

}  // namespace ovel::capture::testing

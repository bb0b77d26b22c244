// Captures a logger's JSON lines so tests can read back what was logged, and wait for a line
// written by another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace ovel::testing {

class LogCapture final : public base::LogWriter {
 public:
  static std::shared_ptr<LogCapture> Make() { return std::make_shared<LogCapture>(); }

  // A logger writing JSON lines here, with one context field (component) when given.
  static base::Logger LoggerFor(const std::shared_ptr<LogCapture>& capture,
                                std::string component = "") {
    base::Logger logger({base::LogOutput{base::LogFormat::kJson, capture}});
    return component.empty() ? logger : logger.With("component", std::move(component));
  }

  base::Error Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    }
    cv_.notify_all();
    return {};
  }

  std::vector<nlohmann::json> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.value("message", ""));
    return out;
  }

  // The lines with this message, in order.
  std::vector<nlohmann::json> With(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : Lines())
      if (l.value("message", "") == message) out.push_back(l);
    return out;
  }

  // Waits (real time, generous) until at least n lines carry message.
  bool WaitFor(std::string_view message, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.value("message", "") == message ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;  // guarded by mu_
};

// Replaces the process-wide logger for one test.
class ScopedGlobalLog {
 public:
  explicit ScopedGlobalLog(base::Logger logger) : saved_(base::Log()) { base::SetLog(std::move(logger)); }
  ~ScopedGlobalLog() { base::SetLog(saved_); }
  ScopedGlobalLog(const ScopedGlobalLog&) = delete;
  ScopedGlobalLog& operator=(const ScopedGlobalLog&) = delete;

 private:
  base::Logger saved_;
};

}  // namespace ovel::testing

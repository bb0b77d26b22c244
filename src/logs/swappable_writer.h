// The file half of the log output: a log sink whose target can be replaced while other threads
// write through it, so log rotation can move every logger to a new file at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace ovel::logs {

class SwappableWriter : public base::LogWriter {
 public:
  // Replaces the target (null for none). Waits for writes in progress; once it returns, no write
  // reaches the old target. Any thread.
  virtual void Swap(std::shared_ptr<base::LogWriter> target) = 0;
  // Hands the line to the current target; "writer is nil" when there is none. Any thread.
  base::Error Write(std::string_view line) override = 0;
};

// A writer whose first target is the process's standard output.
std::shared_ptr<SwappableWriter> NewSwappableWriter();

class swappableWriter final : public SwappableWriter {
 public:
  explicit swappableWriter(std::shared_ptr<base::LogWriter> target) : writer_(std::move(target)) {}
  void Swap(std::shared_ptr<base::LogWriter> target) override;
  base::Error Write(std::string_view line) override;

 private:
  std::shared_mutex mu_;  // writers share it; Swap takes it alone
  std::shared_ptr<base::LogWriter> writer_;  // guarded by mu_
};

}  // namespace ovel::logs

// A log writer that keeps everything written to it as one string.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace ovel::testing {

class TextLogWriter : public base::LogWriter {
 public:
  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return base::Error();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace ovel::testing

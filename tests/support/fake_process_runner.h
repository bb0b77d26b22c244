// A process runner that records every command line and answers one settable result.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process_runner.h"

namespace ovel::testing {

class FakeRunner final : public base::ProcessRunner {
 public:
  base::Result<base::ProcessResult> Run(const std::vector<std::string>& argv,
                                        const base::Context&) override {
    calls.push_back(argv);
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  base::Result<base::ProcessResult> result = base::ProcessResult{};
};

}  // namespace ovel::testing

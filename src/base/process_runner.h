// Runs a child program with an argument vector (posix_spawnp, never a shell).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ovel::base {

struct ProcessResult {
  int exit_status = 0;      // the child's exit status, or 128 + signal when a signal ended it
  std::string stdout_text;  // everything the child wrote to standard output
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (searched in PATH) with argv, standard input from /dev/null, standard error
  // inherited. Cancelling ctx terminates the child; with ctx already cancelled no child is
  // started and the answer is ctx's error. An error only when the child could not be started or
  // waited for; a non-zero exit is a result.
  virtual Result<ProcessResult> Run(const std::vector<std::string>& argv,
                                    const Context& ctx = Context::Background()) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const std::vector<std::string>& argv,
                            const Context& ctx = Context::Background()) override;
};

}  // namespace ovel::base

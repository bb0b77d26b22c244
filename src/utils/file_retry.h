// Whole-file reads and writes that ride out short-lived file-system hiccups by retrying.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace ovel::utils {

inline constexpr int kFileRetryAttempts = 3;
inline constexpr base::Duration kFileRetryDelay = std::chrono::milliseconds(100);

struct RetryOptions {
  // Waits between two attempts; empty means a real sleep on the system clock.
  std::function<void(base::Duration)> sleep;
};

// Replaces the file's whole content with bytes: a temporary file in the same folder is written,
// synced and renamed over path, so readers never see a short file. An existing file keeps its
// mode; a new one gets mode reduced by the file-creation mask. Up to 3 attempts 100 ms apart;
// returns the last attempt's error (naming the step and the path). Blocks the calling thread.
base::Error WriteFileWithRetry(const std::string& path, std::string_view bytes, mode_t mode,
                               const RetryOptions& options = {});

// The file's whole content. A missing file is reported at once; any other failure is retried up
// to 3 attempts 100 ms apart and the last error returned. Blocks the calling thread.
base::Result<std::string> ReadFileWithRetry(const std::string& path,
                                            const RetryOptions& options = {});

}  // namespace ovel::utils

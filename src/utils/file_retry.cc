/*
 * Wraps the base atomic write and whole-file read in loops of kFileRetryAttempts tries with
 * kFileRetryDelay between them. The wait goes through pause, which uses the caller's sleep hook
 * when one is set, so tests need not wait in real time. Writes apply the process umask, read from
 * /proc, to the requested mode.
 */
#include "utils/file_retry.h"

#include <errno.h>
#include <sys/stat.h>

#include <charconv>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"

namespace ovel::utils {

namespace {

void pause(const RetryOptions& options, base::Duration d) {
  if (options.sleep) {
    options.sleep(d);
  } else {
    base::SleepFor(base::Context::Background(), base::SystemClock(), d);
  }
}

// The process's file-creation mask, read without changing it (umask(2) would have to set it,
// racing every other thread that creates files). 022 when the kernel does not report it.
mode_t currentUmask() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status.ok()) return 022;
  const std::string_view text = *status;
  const size_t at = text.find("Umask:");
  if (at == std::string_view::npos) return 022;
  std::string_view rest = base::TrimSpace(text.substr(at + 6, 16));
  unsigned value = 0;
  // Parsed as octal, so a field such as 0022 gives 022; the mask to 0777 drops any higher bits.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 8);
  if (ec != std::errc() || end == rest.data()) return 022;
  return static_cast<mode_t>(value & 0777);
}

}  // namespace

base::Error WriteFileWithRetry(const std::string& path, std::string_view bytes, mode_t mode,
                               const RetryOptions& options) {
  base::AtomicWriteOptions write;
  // An explicit mode is not masked by the kernel, so the mask is applied here: 0666 with umask 022
  // gives 0644.
  write.mode = mode & ~currentUmask();
  write.keep_existing_mode = true;
  write.sync = true;
  base::Error err;
  for (int attempt = 1; attempt <= kFileRetryAttempts; ++attempt) {
    err = base::WriteFileAtomic(path, bytes, write);
    if (!err) return err;
    // There is no pause after the last attempt, so three failures cost two delays, 200 ms in all.
    if (attempt < kFileRetryAttempts) pause(options, kFileRetryDelay);
  }
  return err;
}

base::Result<std::string> ReadFileWithRetry(const std::string& path, const RetryOptions& options) {
  base::Error err;
  for (int attempt = 1; attempt <= kFileRetryAttempts; ++attempt) {
    auto content = base::ReadFile(path);
    if (content.ok()) return content;
    err = content.error();
    if (err.Errno() == ENOENT) return err;
    if (attempt < kFileRetryAttempts) pause(options, kFileRetryDelay);
  }
  return err;
}

}  // namespace ovel::utils

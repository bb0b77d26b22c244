// Whole-file reads, atomic whole-file writes and the classification of I/O failures.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovel::base {

// How an I/O failure is reported: the first three are expected conditions (warnings), the
// rest are faults (errors).
enum class IoFailure { kNone, kMissingPath, kPermission, kDiskFull, kOther };

// ENOENT/ENOTDIR: missing path; EACCES/EPERM/EROFS: permission; ENOSPC/EDQUOT: full disk.
IoFailure ClassifyErrno(int err);
// By the error's errno (or its causes'); an error without one is kOther.
IoFailure ClassifyError(const Error& err);
// The cause for a log line: "missing path", "permission denied", "disk full" or "other".
const char* IoFailureCause(IoFailure f);
inline bool IsExpectedIoFailure(const Error& err) {
  IoFailure f = ClassifyError(err);
  return f == IoFailure::kMissingPath || f == IoFailure::kPermission || f == IoFailure::kDiskFull;
}

struct AtomicWriteOptions {
  // Mode of a new file (applied exactly, not reduced by the umask).
  mode_t mode = 0644;
  // When the target exists, give the new content the target's current mode instead.
  bool keep_existing_mode = false;
  // Flush the data to disk before the rename.
  bool sync = true;
};

// Writes bytes to a unique temporary file in the target's folder ("<path>.XXXXXX.tmp", created
// with its final mode), then renames it over path. On any failure the temporary is removed and
// the target is untouched. Errors name the step and the path and carry the errno.
Error WriteFileAtomic(const std::string& path, std::string_view bytes,
                      const AtomicWriteOptions& options = {});
// The whole file. Errors name the path and carry the errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);
// Creates path and missing parents with mode (existing folders are left as they are).
Error MakeDirs(const std::string& path, mode_t mode);
// Whether path names something; a symlink is followed.
bool PathExists(const std::string& path);

}  // namespace ovel::base

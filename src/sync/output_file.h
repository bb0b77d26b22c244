// Reading an output file for upload: plain files with a single name only, never through a link,
// never larger than a cap, so a FIFO, a device, a symbolic or hard link planted in an output
// folder can neither block a pass nor leak what lies outside the folders. What the read saw is
// kept, so that only the file as it was sent is ever deleted.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ovel::sync {

// No real output file comes near this: screenshots, CSV segments and logs are far smaller.
inline constexpr int64_t kMaxUploadFileBytes = int64_t{256} << 20;

// Which file was read.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The file as the read found it: a write, a truncation or a new link since then changes the
// size or one of the times.
struct FileVersion {
  FileIdentity Identity;
  int64_t Size = 0;
  timespec Modified{};  // content last written
  timespec Changed{};   // content, mode or links last changed
};

struct OutputFile {
  enum class Kind {
    kRead,        // Content holds the whole file
    kNotRegular,  // a symbolic link, FIFO, socket, device or folder: not opened or not read
    kLinked,      // a regular file with more than one name: not read; Links and Version say more
    kTooLarge,    // Size is over the cap: not read
    kFailed,      // Error says why
  };
  Kind Outcome = Kind::kFailed;
  std::string Content;
  int64_t Size = 0;
  nlink_t Links = 0;
  FileVersion Version;  // for kRead and kLinked: from the fstat the read relied on
  base::Error Error;
};

// lstat, then open with O_NOFOLLOW | O_NONBLOCK, then fstat to confirm a regular file that is the
// one lstat saw and that has no second name (the agent's writers publish by an atomic rename, so
// their files never have one); reads it whole only then and only when it is at most max_bytes
// long. Only the bytes fstat counted are read: what is appended meanwhile waits for a later read.
OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes = kMaxUploadFileBytes);

// How the name stands now against a version that was read from it.
enum class NameCheck {
  kAsRead,    // the same file, unchanged: it may go
  kChanged,   // the same file, written or linked since
  kReplaced,  // gone, or another file (or no regular file) under the name
};
NameCheck CheckName(const std::string& path, const FileVersion& read);

}  // namespace ovel::sync

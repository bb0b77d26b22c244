// Reading an output file for upload: regular files only, never through a link, never larger than
// a cap, so a FIFO, a device or a link planted in an output folder can neither block a pass nor
// leak what lies outside the folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ovel::sync {

// No real output file comes near this: screenshots, CSV segments and logs are far smaller.
inline constexpr int64_t kMaxUploadFileBytes = int64_t{256} << 20;

// Which file was read, to make sure the one deleted later is that same file.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

struct OutputFile {
  enum class Kind {
    kRead,        // Content holds the whole file
    kNotRegular,  // a link, FIFO, socket, device or folder: not opened or not read
    kTooLarge,    // Size is over the cap: not read
    kFailed,      // Error says why
  };
  Kind Outcome = Kind::kFailed;
  std::string Content;
  int64_t Size = 0;
  FileIdentity Identity;
  base::Error Error;
};

// lstat, then open with O_NOFOLLOW | O_NONBLOCK, then fstat to confirm a regular file that is the
// one lstat saw; reads it whole only then and only when it is at most max_bytes long.
OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes = kMaxUploadFileBytes);

// True when path (not followed) still names the file identified by id.
bool StillSameFile(const std::string& path, const FileIdentity& id);

}  // namespace ovel::sync

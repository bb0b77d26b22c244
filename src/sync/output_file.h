// Reading an output file for upload: plain files with a single name only, never through a link,
// never larger than a cap, so a FIFO, a device, a symbolic or hard link planted in an output
// folder can neither block a pass nor leak what lies outside the folders. What the read saw is
// kept, so that only the file as it was sent is ever deleted, and the deletion is tied to the
// check: the name is first moved to a private one, so nothing can take its place in between.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// Test seams: each runs, when set, at a point where another writer's change must not be missed.
struct OutputFileSeams {
  std::function<void()> AfterLstat;  // ReadOutputFile: between lstat and open
  std::function<void()> BeforeMove;  // RemoveSentFile: between the first look and the move
  std::function<void()> AfterCheck;  // RemoveSentFile: between the last check and the unlink
};

// lstat, then open with O_NOFOLLOW | O_NONBLOCK, then fstat to confirm a regular file that is the
// one lstat saw and that has no second name (the agent's writers publish by an atomic rename, so
// their files never have one); reads it whole only then and only when it is at most max_bytes
// long. Only the bytes fstat counted are read: what is appended meanwhile waits for a later read.
OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes = kMaxUploadFileBytes,
                          const OutputFileSeams* seams = nullptr);

// What lstat says of a folder entry before anything is read: the refusals of ReadOutputFile
// (kNotRegular, kLinked, kTooLarge, with Size and Links), kRead for a candidate (nothing read),
// kFailed when lstat fails.
OutputFile ClassifyOutputFile(const std::string& path, int64_t max_bytes = kMaxUploadFileBytes);

// How the name stands now against a version that was read from it.
enum class NameCheck {
  kAsRead,    // the same file, unchanged: it may go
  kChanged,   // the same file, written or linked since
  kReplaced,  // gone, or another file (or no regular file) under the name
};
NameCheck CheckName(const std::string& path, const FileVersion& read);

enum class Removal {
  kRemoved,   // the file that was sent is gone; nothing else was touched
  kChanged,   // the same file, but written, truncated or linked since: left under its name
  kReplaced,  // another entry (or none) under the name: left as it is
  kFailed,    // Error says why; the file is still under its name, or under a private name that
              // RecoverPrivateNames puts back
};
struct RemovalResult {
  Removal Outcome = Removal::kFailed;
  base::Error Error;
};

// Deletes path only while it is the regular file read as `read`, holding the bytes `sent`: the
// name is moved to a private one in the same folder (never replacing anything), the moved entry is
// checked through a descriptor (same file, one name, same size and modification time, and, since
// a clock with whole seconds can hide a same-size rewrite, the same bytes), then unlinked. An
// entry that fails the check goes back under its name for a later pass. Never removes an entry
// that is not the file that was read.
RemovalResult RemoveSentFile(const std::string& path, const FileVersion& read,
                             std::string_view sent, const OutputFileSeams* seams = nullptr);

// True for a private name RemoveSentFile uses for a file named `name`.
bool IsPrivateNameOf(std::string_view private_name, std::string_view name);
// Puts back every file of folder that a removal left under a private name (a crash between its
// move and its unlink): under its own name when that is free; when the name holds the same file
// (a crash inside a link-and-unlink move), the private name is dropped. Answers how many were
// recovered; a missing folder has none.
base::Result<int> RecoverPrivateNames(const std::string& folder);

// The lowercase hex SHA-256 digest of bytes; empty when the digest cannot be had.
std::string Sha256Hex(std::string_view bytes);

}  // namespace ovel::sync

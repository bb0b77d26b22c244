// Files that appear under their final name only once complete: the content goes to a unique
// temporary beside the target ("<target>.XXXXXX.tmp", a name the uploader never picks up) and is
// then renamed or linked into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_publish.h"

namespace ovel::capture::output {

class TempFile {
 public:
  // Creates a new temporary beside `target` carrying `mode` from the start (not reduced by the
  // umask). Errors name the target and carry the errno.
  static base::Result<TempFile> Create(const std::string& target, mode_t mode);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the descriptor and removes the temporary unless it was Published().
  ~TempFile();

  const std::string& Path() const { return path_; }
  // Appends every byte. Errors carry the errno.
  base::Error Write(std::string_view bytes);
  // Flushes the content to disk, then closes the descriptor (idempotent), so that what is later
  // published under the final name is whole even after a power loss. A late write failure is
  // reported here.
  base::Error Close();
  // The temporary now lives on under its final name: the destructor leaves the path alone.
  void Published() { published_ = true; }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void destroy();

  int fd_ = -1;
  std::string path_;
  bool published_ = false;
};

// Moves `from` onto `to` unless `to` exists: fails with EEXIST then, and `from` stays. Errors
// carry the errno. See base::MoveNoReplace for the fallbacks; outcome says which one was used.
base::Error MoveNoReplace(const std::string& from, const std::string& to,
                          base::MoveOutcome* outcome = nullptr);
// Makes a move into path's folder durable (fsync of the folder).
base::Error SyncFolderOf(const std::string& path);
// Removes the temporaries an earlier run left in folder for files named "<prefix>...": unfinished
// files, and second names a crash left between link and unlink. Call before writing there.
base::Result<int> RemoveLeftovers(const std::string& folder, std::string_view prefix);

}  // namespace ovel::capture::output

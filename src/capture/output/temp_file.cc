#include "capture/output/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace ovel::capture::output {

base::Result<TempFile> TempFile::Create(const std::string& target, mode_t mode) {
  const std::string pattern = target + ".XXXXXX.tmp";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemps creates the file 0600, so the content is never readable by others, not even
  // before the fchmod below settles the exact mode.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "create " + target + " temporary");
  TempFile file(fd, std::string(name.data()));
  if (::fchmod(fd, mode) != 0) return base::Error::FromErrno(errno, "chmod " + file.path_);
  return file;
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      published_(std::exchange(o.published_, true)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    destroy();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    published_ = std::exchange(o.published_, true);
  }
  return *this;
}

TempFile::~TempFile() { destroy(); }

void TempFile::destroy() {
  (void)Close();
  if (!published_ && !path_.empty()) ::unlink(path_.c_str());
  published_ = true;
}

base::Error TempFile::Write(std::string_view bytes) {
  if (fd_ < 0) return base::Error::FromErrno(EBADF, "write " + path_);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + path_);
    }
    off += static_cast<size_t>(n);
  }
  return base::Error();
}

base::Error TempFile::Close() {
  if (fd_ < 0) return base::Error();
  const int fd = std::exchange(fd_, -1);
  base::Error err;
  if (::fsync(fd) != 0) err = base::Error::FromErrno(errno, "sync " + path_);
  if (::close(fd) != 0 && errno != EINTR && !err) err = base::Error::FromErrno(errno, "close " + path_);
  return err;
}

base::Error MoveNoReplace(const std::string& from, const std::string& to,
                          base::MoveOutcome* outcome) {
  return base::MoveNoReplace(from, to, outcome);
}

base::Error SyncFolderOf(const std::string& path) { return base::SyncFolder(base::FolderOf(path)); }

base::Result<int> RemoveLeftovers(const std::string& folder, std::string_view prefix) {
  return base::RemoveTempLeftovers(folder, prefix);
}

}  // namespace ovel::capture::output

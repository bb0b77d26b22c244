#include "sync/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovel::sync {

namespace {

// Closes the descriptor however the read ends.
struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

OutputFile failed(int err, const std::string& what) {
  OutputFile f;
  f.Outcome = OutputFile::Kind::kFailed;
  f.Error = base::Error::FromErrno(err, what);
  return f;
}

OutputFile refused(OutputFile::Kind kind, int64_t size = 0) {
  OutputFile f;
  f.Outcome = kind;
  f.Size = size;
  return f;
}

}  // namespace

OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return failed(errno, "lstat " + path);
  if (!S_ISREG(before.st_mode)) return refused(OutputFile::Kind::kNotRegular);
  if (before.st_size > max_bytes) return refused(OutputFile::Kind::kTooLarge, before.st_size);

  // O_NONBLOCK: should a FIFO take the file's place after lstat, opening it does not wait for a
  // writer. O_NOFOLLOW: nor does a link that takes its place lead anywhere.
  fdGuard fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ELOOP) return refused(OutputFile::Kind::kNotRegular);
    return failed(errno, "open " + path);
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0) return failed(errno, "fstat " + path);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return refused(OutputFile::Kind::kNotRegular);
  }
  if (opened.st_size > max_bytes) return refused(OutputFile::Kind::kTooLarge, opened.st_size);

  OutputFile f;
  f.Identity = {opened.st_dev, opened.st_ino};
  f.Content.resize(static_cast<size_t>(opened.st_size));
  size_t got = 0;
  while (got < f.Content.size()) {
    ssize_t n = ::read(fd.fd, f.Content.data() + got, f.Content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "read " + path);
    }
    if (n == 0) break;  // shorter than fstat said: what is there is the file
    got += static_cast<size_t>(n);
  }
  f.Content.resize(got);
  f.Size = static_cast<int64_t>(got);
  f.Outcome = OutputFile::Kind::kRead;
  return f;
}

bool StillSameFile(const std::string& path, const FileIdentity& id) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == id.Device &&
         now.st_ino == id.Inode;
}

}  // namespace ovel::sync

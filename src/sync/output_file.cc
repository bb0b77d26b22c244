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

FileVersion versionOf(const struct stat& st) {
  return {{st.st_dev, st.st_ino}, static_cast<int64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

OutputFile linked(const struct stat& st) {
  OutputFile f = refused(OutputFile::Kind::kLinked, st.st_size);
  f.Links = st.st_nlink;
  f.Version = versionOf(st);
  return f;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return failed(errno, "lstat " + path);
  if (!S_ISREG(before.st_mode)) return refused(OutputFile::Kind::kNotRegular);
  // A second name may lie outside the output folders: such a file is not opened at all.
  if (before.st_nlink > 1) return linked(before);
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
  if (opened.st_nlink > 1) return linked(opened);
  if (opened.st_size > max_bytes) return refused(OutputFile::Kind::kTooLarge, opened.st_size);

  OutputFile f;
  f.Links = opened.st_nlink;
  f.Version = versionOf(opened);
  f.Content.resize(static_cast<size_t>(opened.st_size));
  size_t got = 0;
  while (got < f.Content.size()) {
    ssize_t n = ::read(fd.fd, f.Content.data() + got, f.Content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "read " + path);
    }
    // Shorter than fstat said: the file shrank while it was read, which its version shows.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  f.Content.resize(got);
  f.Size = static_cast<int64_t>(got);
  f.Outcome = OutputFile::Kind::kRead;
  return f;
}

NameCheck CheckName(const std::string& path, const FileVersion& read) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return NameCheck::kReplaced;
  const FileVersion v = versionOf(now);
  if (v.Identity != read.Identity) return NameCheck::kReplaced;
  if (v.Size != read.Size || !sameTime(v.Modified, read.Modified) ||
      !sameTime(v.Changed, read.Changed)) {
    return NameCheck::kChanged;
  }
  return NameCheck::kAsRead;
}

}  // namespace ovel::sync

/*
 * Groups errno values into IoFailure kinds and implements whole-file I/O on POSIX descriptors. Fd
 * owns one descriptor and closes it unless ownership is released. The write and read loops retry
 * EINTR and continue after partial transfers. WriteFileAtomic writes a mkostemps temporary beside
 * the target and renames it over the target, removing the temporary on every failure path.
 * MakeDirs creates each prefix of the cleaned path in turn, then checks that the end is a folder.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/strings.h"

namespace ovel::base {

IoFailure ClassifyErrno(int err) {
  switch (err) {
    case 0:
      return IoFailure::kNone;
    case ENOENT:
    case ENOTDIR:
      return IoFailure::kMissingPath;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoFailure::kPermission;
    case ENOSPC:
    case EDQUOT:
      return IoFailure::kDiskFull;
    default:
      return IoFailure::kOther;
  }
}

// Errno searches the causes as well. An error with no errno anywhere is kOther, so only the absent
// error gives kNone.
IoFailure ClassifyError(const Error& err) {
  if (!err) return IoFailure::kNone;
  int e = err.Errno();
  return e == 0 ? IoFailure::kOther : ClassifyErrno(e);
}

const char* IoFailureCause(IoFailure f) {
  switch (f) {
    case IoFailure::kNone:
      return "none";
    case IoFailure::kMissingPath:
      return "missing path";
    case IoFailure::kPermission:
      return "permission denied";
    case IoFailure::kDiskFull:
      return "disk full";
    case IoFailure::kOther:
      break;
  }
  return "other";
}

namespace {
// Non-copyable so each descriptor is closed once. release() hands ownership to the caller, and the
// destructor then skips the close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}
}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view bytes,
                      const AtomicWriteOptions& options) {
  // A failed stat, such as for a missing target, keeps options.mode. The 07777 mask keeps the
  // permission, setuid, setgid and sticky bits and drops the file-type bits.
  mode_t mode = options.mode;
  if (options.keep_existing_mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  // mkostemps replaces the six X's in place and is told the last 4 characters, ".tmp", are a
  // suffix, so it needs a writable, NUL-terminated copy.
  std::string tmpl = path + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno(errno, "open " + path);
  const std::string tmp(name.data());
  // The target is changed only by the final rename, so removing the temporary leaves everything as
  // it was before.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  // fchmod is not reduced by the umask, so the file gets exactly this mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::FromErrno(errno, "chmod " + tmp));
  if (Error e = writeAll(fd.get(), bytes, tmp)) return fail(e);
  if (options.sync && ::fsync(fd.get()) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  // release() comes first so the Fd destructor does not close the descriptor a second time, and a
  // failed close still removes the temporary.
  if (::close(fd.release()) != 0) return fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::FromErrno(errno, "rename " + tmp + " " + path));
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno(errno, "open " + path);
  std::string out;
  struct stat st{};
  // The size only reserves space. The loop reads until read returns 0, so files whose stat size is
  // 0 are still read in full.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Example: "a/b/c" runs mkdir on "a", then "a/b", then "a/b/c". For "/x" the first piece is empty
// (the root) and is skipped. EEXIST is accepted for every piece, and only the final stat rejects a
// last component that is not a folder.
Error MakeDirs(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  std::string partial;
  size_t i = 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    partial = clean.substr(0, j);
    i = j + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + partial);
    }
  }
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + clean);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + clean);
  return Error();
}

// Any stat failure, including a denied search permission, answers false.
bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ovel::base

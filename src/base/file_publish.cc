#include "base/file_publish.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

namespace ovel::base {

namespace {

// The file system has no such call (or refuses the flag).
bool unsupportedRename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The file system keeps no second name for a file (FAT, exFAT, some network and FUSE mounts).
bool unsupportedLink(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

std::string errnoText(int err) { return ::strerror(err); }

}  // namespace

Error MoveNoReplace(const std::string& from, const std::string& to, MoveOutcome* outcome) {
  MoveOutcome local;
  MoveOutcome& out = outcome ? *outcome : local;
  out = MoveOutcome{};
  const std::string what = "rename " + from + " " + to;

  // One atomic step, so the file never has two names: the uploader refuses files that do.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int renameErr = errno;
  if (!unsupportedRename(renameErr)) return Error::FromErrno(renameErr, what);

  // Link, then unlink: the file has two names for a moment, which delays its upload by a pass.
  out.Method = MoveMethod::kLinkThenUnlink;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  const int linkErr = errno;
  if (!unsupportedLink(linkErr)) return Error::FromErrno(linkErr, "link " + from + " " + to);

  out.Method = MoveMethod::kPlainRename;
  out.Fallback = Error::New("the file system supports neither no-replace renames (" +
                            errnoText(renameErr) + ") nor hard links (" + errnoText(linkErr) +
                            ")");
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return Error::FromErrno(EEXIST, what);
  if (errno != ENOENT) return Error::FromErrno(errno, "lstat " + to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::WithCause(what + ": " + out.Fallback.Message() + "; plain rename: " +
                                errnoText(errno),
                            Error::FromErrno(errno, what));
  }
  return {};
}

Error SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + folder);
  Error err;
  // EINVAL: a file system that cannot sync folders has nothing more to write.
  if (::fsync(fd) != 0 && errno != EINVAL) err = Error::FromErrno(errno, "sync " + folder);
  ::close(fd);
  return err;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsTempNameOf(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kEnd = ".tmp";
  constexpr size_t kRandom = 6;
  if (name.size() < prefix.size() + 1 + kRandom + kEnd.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - kEnd.size()) != kEnd) return false;
  const size_t random = name.size() - kEnd.size() - kRandom;
  if (name[random - 1] != '.') return false;
  for (size_t i = random; i < random + kRandom; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

Result<int> RemoveTempLeftovers(const std::string& folder, std::string_view prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return 0;
    return Error::FromErrno(errno, "open " + folder);
  }
  int removed = 0;
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (IsTempNameOf(e->d_name, prefix) && ::unlinkat(::dirfd(dir.get()), e->d_name, 0) == 0) {
      ++removed;
    }
    errno = 0;
  }
  if (errno != 0) return Error::FromErrno(errno, "read " + folder);
  return removed;
}

}  // namespace ovel::base

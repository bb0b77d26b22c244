#include "sync/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <random>

#include "base/file_publish.h"
#include "base/strings.h"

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

OutputFile ClassifyOutputFile(const std::string& path, int64_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(errno, "lstat " + path);
  if (!S_ISREG(st.st_mode)) return refused(OutputFile::Kind::kNotRegular);
  if (st.st_nlink > 1) return linked(st);
  if (st.st_size > max_bytes) return refused(OutputFile::Kind::kTooLarge, st.st_size);
  OutputFile f = refused(OutputFile::Kind::kRead, st.st_size);
  f.Links = st.st_nlink;
  return f;
}

OutputFile ReadOutputFile(const std::string& path, int64_t max_bytes,
                          const OutputFileSeams* seams) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return failed(errno, "lstat " + path);
  if (!S_ISREG(before.st_mode)) return refused(OutputFile::Kind::kNotRegular);
  // A second name may lie outside the output folders: such a file is not opened at all.
  if (before.st_nlink > 1) return linked(before);
  if (before.st_size > max_bytes) return refused(OutputFile::Kind::kTooLarge, before.st_size);
  if (seams && seams->AfterLstat) seams->AfterLstat();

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

namespace {

constexpr std::string_view kPrivateEnd = ".sent";
constexpr size_t kPrivateRandom = 6;

std::string privateNameFor(const std::string& path) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string name = path + ".";
  for (size_t i = 0; i < kPrivateRandom; ++i) name.push_back(kChars[pick(rd)]);
  name += kPrivateEnd;
  return name;
}

// Whether fd holds exactly the bytes of sent. Compared piece by piece: the bytes are those the
// service was given, so this is at least as strict as comparing their digests, at a fraction of
// the cost.
bool holdsExactly(int fd, std::string_view sent) {
  constexpr size_t kPiece = 64u << 10;
  std::string piece(kPiece, '\0');
  size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == sent.size();
    const size_t got = static_cast<size_t>(n);
    if (at + got > sent.size() || sent.compare(at, got, piece.data(), got) != 0) return false;
    at += got;
  }
}

// How the entry under the private name stands against what was read.
Removal checkMoved(const std::string& moved, const FileVersion& read, std::string_view sent) {
  fdGuard fd{::open(moved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return Removal::kReplaced;  // a link, or gone
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Removal::kReplaced;
  const FileVersion now = versionOf(st);
  if (now.Identity != read.Identity) return Removal::kReplaced;
  // The move itself sets the change time, so only the modification time can be compared now.
  if (st.st_nlink != 1 || now.Size != read.Size || !sameTime(now.Modified, read.Modified)) {
    return Removal::kChanged;
  }
  if (!holdsExactly(fd.fd, sent)) return Removal::kChanged;
  return Removal::kRemoved;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  return base::LowerHex({md, n});
}

RemovalResult RemoveSentFile(const std::string& path, const FileVersion& read,
                             std::string_view sent, const OutputFileSeams* seams) {
  // A first look: most changes show here, and leave the name alone.
  switch (CheckName(path, read)) {
    case NameCheck::kAsRead: break;
    case NameCheck::kChanged: return {Removal::kChanged, {}};
    case NameCheck::kReplaced: return {Removal::kReplaced, {}};
  }
  if (seams && seams->BeforeMove) seams->BeforeMove();

  // Under the private name nothing else can write, truncate, link or replace by the file's name.
  const std::string moved = privateNameFor(path);
  if (base::Error err = base::MoveNoReplace(path, moved)) {
    if (err.Errno() == ENOENT) return {Removal::kReplaced, {}};
    return {Removal::kFailed, err.Wrap("failed to set the file aside")};
  }
  const Removal verdict = checkMoved(moved, read, sent);
  if (verdict != Removal::kRemoved) {
    // Whatever it is, it was not what was sent: it goes back for a later pass.
    if (base::Error err = base::MoveNoReplace(moved, path)) {
      return {Removal::kFailed, err.Wrap("failed to put back a file that changed during upload")};
    }
    return {verdict, {}};
  }
  if (seams && seams->AfterCheck) seams->AfterCheck();
  if (::unlink(moved.c_str()) != 0) {
    base::Error err = base::Error::FromErrno(errno, "remove " + moved);
    if (base::Error back = base::MoveNoReplace(moved, path)) return {Removal::kFailed, back};
    return {Removal::kFailed, err};
  }
  return {Removal::kRemoved, {}};
}

bool IsPrivateNameOf(std::string_view private_name, std::string_view name) {
  const size_t want = name.size() + 1 + kPrivateRandom + kPrivateEnd.size();
  if (private_name.size() != want || private_name.substr(0, name.size()) != name) return false;
  if (private_name[name.size()] != '.') return false;
  for (size_t i = name.size() + 1; i < name.size() + 1 + kPrivateRandom; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(private_name[i]))) return false;
  }
  return private_name.substr(want - kPrivateEnd.size()) == kPrivateEnd;
}

base::Result<int> RecoverPrivateNames(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return 0;
    return base::Error::FromErrno(errno, "open " + folder);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) names.emplace_back(e->d_name);
  dir.reset();
  const size_t tail = 1 + kPrivateRandom + kPrivateEnd.size();
  int recovered = 0;
  for (const std::string& n : names) {
    if (n.size() <= tail) continue;
    const std::string original = n.substr(0, n.size() - tail);
    if (!IsPrivateNameOf(n, original)) continue;
    const std::string from = base::JoinPath(folder, n), to = base::JoinPath(folder, original);
    base::Error err = base::MoveNoReplace(from, to);
    if (err && err.Errno() == EEXIST) {
      // Both names on one file: drop the private one. Two different files: keep both, unsent.
      struct stat a {}, b {};
      if (::lstat(from.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino && ::unlink(from.c_str()) == 0) {
        ++recovered;
      }
      continue;
    }
    if (!err) ++recovered;
  }
  return recovered;
}

}  // namespace ovel::sync

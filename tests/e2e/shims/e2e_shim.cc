// Loaded into the agent with LD_PRELOAD by some end-to-end cases, to give it a network or a file
// system the test machine does not have. Switched by the environment:
//   OVEL_SHIM_HANG_LOOKUPS=<suffix>  name lookups of hosts ending in suffix never answer, as with a
//                                    resolver that is gone; the first one creates the file named by
//                                    OVEL_SHIM_HANG_MARK, so the test knows a lookup is waiting.
//   OVEL_SHIM_NO_ATOMIC_PUBLISH=1    renameat2 fails with EINVAL and link/linkat with EPERM, as on a
//                                    FAT volume: neither no-replace renames nor hard links exist.
//   OVEL_SHIM_SLOW_FOLDER_SYNC_MS=<n>  every fsync of a folder takes n ms more, as on a slow disk.
//   OVEL_SHIM_FULL_DISK_DIR=<dir>,   while the file named by OVEL_SHIM_FULL_DISK_FLAG exists, the
//   OVEL_SHIM_FULL_DISK_FLAG=<file>  disk under dir is full: a write to a file there stores only
//                                    half of its bytes, and fails with ENOSPC when that is none, so
//                                    every write that is not retried to the end is cut short.
//   OVEL_SHIM_UNSYNCED_REPORT=<file> a log archive given its final name ("…/Archive/AppLog_….txt")
//                                    while bytes written to it were not yet synced is named in
//                                    file, one line each.
// Everything else goes to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool noAtomicPublish() {
  const char* v = ::getenv("OVEL_SHIM_NO_ATOMIC_PUBLISH");
  return v != nullptr && v[0] == '1';
}

bool hangs(const char* node) {
  const char* suffix = ::getenv("OVEL_SHIM_HANG_LOOKUPS");
  if (suffix == nullptr || *suffix == '\0' || node == nullptr) return false;
  const size_t n = ::strlen(node), s = ::strlen(suffix);
  return n >= s && ::strcmp(node + n - s, suffix) == 0;
}

// Whether fd is a file under OVEL_SHIM_FULL_DISK_DIR while the disk is to be full.
bool onFullDisk(int fd) {
  const char* dir = ::getenv("OVEL_SHIM_FULL_DISK_DIR");
  const char* flag = ::getenv("OVEL_SHIM_FULL_DISK_FLAG");
  if (dir == nullptr || flag == nullptr || *dir == '\0' || ::access(flag, F_OK) != 0) return false;
  char link[64], target[4096];
  ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const size_t d = ::strlen(dir);
  return ::strncmp(target, dir, d) == 0 && target[d] == '/';
}

// Regular files written since their last fsync, while OVEL_SHIM_UNSYNCED_REPORT is set.
struct fileId {
  dev_t dev;
  ino_t ino;
};
pthread_mutex_t g_unsyncedMu = PTHREAD_MUTEX_INITIALIZER;
fileId g_unsynced[1024];  // guarded by g_unsyncedMu
int g_unsyncedCount = 0;  // guarded by g_unsyncedMu

const char* unsyncedReport() {
  const char* v = ::getenv("OVEL_SHIM_UNSYNCED_REPORT");
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Index of the file in g_unsynced, or -1; needs g_unsyncedMu.
int unsyncedAt(const struct stat& st) {
  for (int i = 0; i < g_unsyncedCount; ++i) {
    if (g_unsynced[i].dev == st.st_dev && g_unsynced[i].ino == st.st_ino) return i;
  }
  return -1;
}

void markWritten(int fd) {
  struct stat st;
  if (unsyncedReport() == nullptr || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  pthread_mutex_lock(&g_unsyncedMu);
  if (unsyncedAt(st) < 0 && g_unsyncedCount < 1024) {
    g_unsynced[g_unsyncedCount++] = {st.st_dev, st.st_ino};
  }
  pthread_mutex_unlock(&g_unsyncedMu);
}

void markSynced(int fd) {
  struct stat st;
  if (unsyncedReport() == nullptr || ::fstat(fd, &st) != 0) return;
  pthread_mutex_lock(&g_unsyncedMu);
  const int at = unsyncedAt(st);
  if (at >= 0) g_unsynced[at] = g_unsynced[--g_unsyncedCount];
  pthread_mutex_unlock(&g_unsyncedMu);
}

// Reports `to` when it is a log archive's final name and `from` holds bytes not yet synced.
void checkPublished(const char* from, const char* to) {
  const char* report = unsyncedReport();
  if (report == nullptr || from == nullptr || to == nullptr) return;
  const char* name = ::strstr(to, "/Archive/AppLog_");
  const size_t n = ::strlen(to);
  if (name == nullptr || n < 4 || ::strcmp(to + n - 4, ".txt") != 0) return;
  struct stat st;
  if (::lstat(from, &st) != 0) return;
  pthread_mutex_lock(&g_unsyncedMu);
  const bool unsynced = unsyncedAt(st) >= 0;
  pthread_mutex_unlock(&g_unsyncedMu);
  if (!unsynced) return;
  using fn = ssize_t (*)(int, const void*, size_t);
  static fn realWrite = next<fn>("write");
  const int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  realWrite(fd, to, n);
  realWrite(fd, "\n", 1);
  ::close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using fn = ssize_t (*)(int, const void*, size_t);
  static fn real = next<fn>("write");
  if (count > 0 && onFullDisk(fd)) {
    if (count / 2 == 0) {
      errno = ENOSPC;
      return -1;
    }
    return real(fd, buf, count / 2);
  }
  const ssize_t written = real(fd, buf, count);
  if (written > 0) markWritten(fd);
  return written;
}

extern "C" int fsync(int fd) {
  using fn = int (*)(int);
  static fn real = next<fn>("fsync");
  const char* slow = ::getenv("OVEL_SHIM_SLOW_FOLDER_SYNC_MS");
  struct stat st;
  if (slow != nullptr && *slow != '\0' && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::usleep(static_cast<useconds_t>(::atoi(slow)) * 1000);
  }
  const int result = real(fd);
  if (result == 0) markSynced(fd);
  return result;
}

extern "C" int rename(const char* oldpath, const char* newpath) {
  checkPublished(oldpath, newpath);
  using fn = int (*)(const char*, const char*);
  static fn real = next<fn>("rename");
  return real(oldpath, newpath);
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (hangs(node)) {
    if (const char* mark = ::getenv("OVEL_SHIM_HANG_MARK")) {
      const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    for (;;) ::sleep(1000);
  }
  using fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static fn real = next<fn>("getaddrinfo");
  return real(node, service, hints, res);
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  checkPublished(oldpath, newpath);
  if (noAtomicPublish()) {
    errno = EINVAL;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, unsigned int);
  static fn real = next<fn>("renameat2");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int link(const char* oldpath, const char* newpath) {
  checkPublished(oldpath, newpath);
  if (noAtomicPublish()) {
    errno = EPERM;
    return -1;
  }
  using fn = int (*)(const char*, const char*);
  static fn real = next<fn>("link");
  return real(oldpath, newpath);
}

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                      int flags) {
  checkPublished(oldpath, newpath);
  if (noAtomicPublish()) {
    errno = EPERM;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, int);
  static fn real = next<fn>("linkat");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

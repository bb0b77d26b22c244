// Loaded into the agent with LD_PRELOAD by some end-to-end cases, to give it a network or a file
// system the test machine does not have. Switched by the environment:
//   OVEL_SHIM_HANG_LOOKUPS=<suffix>  name lookups of hosts ending in suffix never answer, as with a
//                                    resolver that is gone; the first one creates the file named by
//                                    OVEL_SHIM_HANG_MARK, so the test knows a lookup is waiting.
//   OVEL_SHIM_NO_ATOMIC_PUBLISH=1    renameat2 fails with EINVAL and link/linkat with EPERM, as on a
//                                    FAT volume: neither no-replace renames nor hard links exist.
// Everything else goes to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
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

}  // namespace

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
  if (noAtomicPublish()) {
    errno = EINVAL;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, unsigned int);
  static fn real = next<fn>("renameat2");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int link(const char* oldpath, const char* newpath) {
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
  if (noAtomicPublish()) {
    errno = EPERM;
    return -1;
  }
  using fn = int (*)(int, const char*, int, const char*, int);
  static fn real = next<fn>("linkat");
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

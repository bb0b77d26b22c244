/*
 * Collects the host facts for a log header into a SystemInfo. OS and architecture names are fixed
 * at compile time. User and domain come through a getenv callback that tests can replace. Disk,
 * processor and heap figures are read from the system, and sizes are turned into text by
 * formatBytes.
 */
#include "logs/system_info.h"

#include <malloc.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace ovel::logs {

namespace {

// Short names in the style the archives have always carried ("darwin amd64" on a Mac).
constexpr const char* kOsName =
#if defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr const char* kArchName =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

std::string hostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a final zero byte, even when a long name is
  // cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  // Block size times block count could pass 2^64 on a huge volume. It then reads as UINT64_MAX
  // rather than wrapping to a small size.
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

int64_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    // The affinity mask counts only the CPUs this process may run on. The online count is the
    // fallback, then 1.
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Bytes the allocator holds for live objects: small chunks in the arenas plus mmapped ones.
uint64_t heapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

}  // namespace

std::string formatBytes(uint64_t b) {
  constexpr uint64_t kUnit = 1024;
  char buf[32];
  if (b < kUnit) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
    return buf;
  }
  uint64_t div = kUnit;
  int exp = 0;
  // Each pass moves up one unit. For 3145728, n starts at 3072, so one pass gives div 1048576 and
  // exp 1, which prints "3.00 MB".
  for (uint64_t n = b / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  std::snprintf(buf, sizeof buf, "%.2f %cB", static_cast<double>(b) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return buf;
}

SystemInfo GetSystemInfo() {
  return GetSystemInfo([](const std::string& key) {
    const char* v = std::getenv(key.c_str());
    return std::string(v ? v : "");
  });
}

SystemInfo GetSystemInfo(const GetenvFunc& getenv) {
  SystemInfo info;
  info.OSDescription = std::string(kOsName) + " " + kArchName;
  info.Architecture = kArchName;
  info.Machine = hostName();
  info.User = getenv("USER");
  // USERNAME is used when USER is unset or empty.
  if (info.User.empty()) info.User = getenv("USERNAME");
  info.Domain = getenv("USERDOMAIN");
  struct statvfs fs{};
  if (::statvfs("/", &fs) == 0) {
    info.StorageAvailable = formatBytes(saturatingProduct(fs.f_frsize, fs.f_bavail));
    info.TotalStorage = formatBytes(saturatingProduct(fs.f_frsize, fs.f_blocks));
  }
  info.ProcessorCount = usableProcessors();
  info.ProcessMemoryUsage = formatBytes(heapInUse());
  return info;
}

}  // namespace ovel::logs

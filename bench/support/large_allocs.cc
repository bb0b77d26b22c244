#include "large_allocs.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>

// The program's own malloc, calloc and realloc wrap glibc's, so operator new and the libraries'
// allocations pass through them too.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
constexpr size_t kLargeAlloc = size_t{1} << 20;
std::atomic<long> largeAllocs{0};
inline void note(size_t n) {
  if (n >= kLargeAlloc) largeAllocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  note(n * m);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}

namespace ovel::bench {

long LargeAllocs() { return largeAllocs.load(std::memory_order_relaxed); }

}  // namespace ovel::bench

// Counts the process's heap allocations of 1 MiB or more (TurboJPEG's and libc's included): a
// program linked with ovel_bench_large_allocs sees every malloc, calloc and realloc of that size.
#pragma once

namespace ovel::bench {

// Allocations of at least 1 MiB since the program started.
long LargeAllocs();

}  // namespace ovel::bench

#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a plain build (tests, agent, benchmarks),
# the tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer. Any failure or sanitizer report fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

jobs="${OVEL_JOBS:-$(nproc)}"
# An end-to-end case mostly waits on the agent it runs (a few per cent of a core), so many run at
# once.
e2e_jobs="${OVEL_E2E_JOBS:-$(( jobs * 4 ))}"
ctest_run() {
  local dir="$1" parallel="$2"; shift 2
  (cd "$dir" && ctest --output-on-failure --parallel "$parallel" "$@")
}

echo "== plain build"
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest_run "$root/build/test" "$jobs" -LE e2e
ctest_run "$root/build/test" "$e2e_jobs" -L e2e

echo "== address + undefined sanitizers"
bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug \
  -DOVEL_SANITIZE="address;undefined" -DOVEL_BUILD_BENCH=OFF -DOVEL_BUILD_AGENT=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest_run "$root/build/asan" "$jobs" -LE e2e

echo "== thread sanitizer (concurrency tests)"
bash "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DOVEL_SANITIZE=thread -DOVEL_BUILD_BENCH=OFF -DOVEL_BUILD_AGENT=OFF -DOVEL_CONCURRENCY_TESTS_ONLY=ON
# Newer kernels randomise mappings beyond what this ThreadSanitizer expects; run without ASLR.
tsan_prefix=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${tsan_prefix[@]}" bash -c "cd '$root/build/tsan' && ctest --output-on-failure --parallel $jobs -L concurrency"

echo "== all test suites passed"

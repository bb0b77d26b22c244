#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a plain build (tests, agent, benchmarks),
# the tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer. Any failure or sanitizer report fails the run.
#
# The work overlaps where the processor would otherwise wait: the browser installs while the plain
# variant builds, and the sanitized variants build (at the lowest priority, one after the other)
# while the plain variant's tests run. End-to-end cases mostly wait on the agents they run, and the
# scheduler gives those agents the processor first; the cases are written to hold under such load.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" build

jobs="${OVEL_JOBS:-$(nproc)}"
# An end-to-end case mostly waits on the agent it runs (a few per cent of a core), so many run at
# once.
e2e_jobs="${OVEL_E2E_JOBS:-$(( jobs * 4 ))}"
logs="$root/build/logs"
mkdir -p "$logs"

# Background steps run in sessions of their own, so that leaving early (a failure, an interrupt)
# stops them with everything they started.
background=()
stop_background() {
  local pid
  for pid in "${background[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
}
trap stop_background EXIT

# step_start <name> <command...>: runs the command in the background; its output goes to
# build/logs/<name>.log and its exit status to build/logs/<name>.status.
step_start() {
  local name="$1"; shift
  rm -f "$logs/$name.status"
  setsid bash -c '"$@" >"$0.log" 2>&1; echo $? >"$0.status"' "$logs/$name" "$@" &
  background+=("$!")
}
# step_wait <name> [<enclosing step>]: waits for a background step (or for the step that runs it to
# end, at most two hours), shows what it printed besides build progress (warnings, errors), and fails
# the run if the step failed.
step_wait() {
  local name="$1" owner="${2:-$1}" waited=0
  while [ ! -s "$logs/$name.status" ] && [ ! -s "$logs/$owner.status" ] && [ "$waited" -lt 7200 ]; do
    sleep 1; waited=$((waited + 1))
  done
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$logs/$name.log" || true
  if [ "$(cat "$logs/$name.status" 2>/dev/null)" != 0 ]; then
    echo "error: step '$name' failed (log: $logs/$name.log)" >&2
    exit 1
  fi
}

ctest_run() {
  local dir="$1" parallel="$2"; shift 2
  (cd "$dir" && ctest --output-on-failure --parallel "$parallel" "$@")
}

# Only the sign-in end-to-end cases need the browser.
step_start browser-setup bash "$root/scripts/setup.sh" browser

echo "== plain build"
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo

sanitized_builds() {
  bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug \
    -DOVEL_SANITIZE="address;undefined" -DOVEL_BUILD_BENCH=OFF -DOVEL_BUILD_AGENT=OFF \
    >"$logs/asan-build.log" 2>&1 || { echo 1 >"$logs/asan-build.status"; return 1; }
  echo 0 >"$logs/asan-build.status"
  bash "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug \
    -DOVEL_SANITIZE=thread -DOVEL_BUILD_BENCH=OFF -DOVEL_BUILD_AGENT=OFF \
    -DOVEL_CONCURRENCY_TESTS_ONLY=ON
}
export -f sanitized_builds
export root logs
rm -f "$logs/asan-build.status"
step_start tsan-build nice -n 19 bash -c sanitized_builds

echo "== plain tests"
ctest_run "$root/build/test" "$jobs" -LE e2e
step_wait browser-setup
ctest_run "$root/build/test" "$e2e_jobs" -L e2e

echo "== address + undefined sanitizers"
step_wait asan-build tsan-build
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest_run "$root/build/asan" "$jobs" -LE e2e

echo "== thread sanitizer (concurrency tests)"
step_wait tsan-build
# Newer kernels randomise mappings beyond what this ThreadSanitizer expects; run without ASLR.
tsan_prefix=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_prefix=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${tsan_prefix[@]}" bash -c "cd '$root/build/tsan' && ctest --output-on-failure --parallel $jobs -L concurrency"

echo "== all test suites passed"

#!/usr/bin/env bash
# Builds the plain variant as the test command does (RelWithDebInfo) and runs every benchmark in
# build/test/bench/; each comparison is the counter "ratio" of its line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" build
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
for program in "$root"/build/test/bench/*/*_bench; do
  echo "== ${program#"$root"/}"
  "$program" --benchmark_counters_tabular=false 2>/dev/null
done

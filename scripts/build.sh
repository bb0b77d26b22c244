#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds one variant with Ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Another clone of the tree hits the same cache entries (paths below it are hashed relative to
  # it, and the debug information's build folder is left out of the hash).
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
jobs="${OVEL_JOBS:-$(nproc)}"
cmake --build "$dir" --parallel "$jobs"

#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds one variant with Ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The test programs include a precompiled header: ccache caches such compiles only when told
  # that the header's definitions and time macros need not be hashed.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
jobs="${OVEL_JOBS:-$(nproc)}"
cmake --build "$dir" --parallel "$jobs"

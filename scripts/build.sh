#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures (once) and builds one variant with Ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
jobs="${OVEL_JOBS:-$(nproc)}"
cmake --build "$dir" --parallel "$jobs"

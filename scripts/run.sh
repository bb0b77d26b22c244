#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs it (arguments and environment are passed on).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" build
bash "$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOVEL_BUILD_TESTS=OFF -DOVEL_BUILD_BENCH=OFF
exec "$root/build/release/src/app/ovel-agent" "$@"
